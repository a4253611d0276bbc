#include "shell/window.hpp"

#include <dlfcn.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/stop_signals.hpp"

namespace quillot::shell {
namespace {

// The web view and its toolkit are loaded only when a window is wanted: they
// pull in tens of megabytes of libraries that a served-only run never uses.
// The headers give the types; every function comes from the loaded library.
struct Toolkit {
  gboolean (*gtk_init_check)(int*, char***);
  GtkWidget* (*gtk_window_new)(GtkWindowType);
  void (*gtk_window_set_title)(GtkWindow*, const gchar*);
  void (*gtk_window_set_default_size)(GtkWindow*, gint, gint);
  void (*gtk_window_set_resizable)(GtkWindow*, gboolean);
  void (*gtk_window_set_geometry_hints)(GtkWindow*, GtkWidget*, GdkGeometry*, GdkWindowHints);
  void (*gtk_container_add)(GtkContainer*, GtkWidget*);
  void (*gtk_widget_show_all)(GtkWidget*);
  void (*gtk_widget_destroy)(GtkWidget*);
  void (*gtk_main)();
  void (*gtk_main_quit)();
  gulong (*g_signal_connect_data)(gpointer, const gchar*, GCallback, gpointer, GClosureNotify,
                                  GConnectFlags);
  guint (*g_unix_signal_add)(gint, GSourceFunc, gpointer);
  gboolean (*g_source_remove)(guint);
  GtkWidget* (*webkit_web_view_new)();
  WebKitSettings* (*webkit_web_view_get_settings)(WebKitWebView*);
  void (*webkit_settings_set_enable_developer_extras)(WebKitSettings*, gboolean);
  void (*webkit_web_view_load_uri)(WebKitWebView*, const gchar*);
  WebKitWebInspector* (*webkit_web_view_get_inspector)(WebKitWebView*);
  void (*webkit_web_inspector_show)(WebKitWebInspector*);
  // Saving a download (the attempts export) where the user chooses.
  WebKitWebContext* (*webkit_web_view_get_context)(WebKitWebView*);
  void (*webkit_download_set_destination)(WebKitDownload*, const gchar*);
  void (*webkit_download_set_allow_overwrite)(WebKitDownload*, gboolean);
  void (*webkit_download_cancel)(WebKitDownload*);
  GtkFileChooserNative* (*gtk_file_chooser_native_new)(const gchar*, GtkWindow*,
                                                       GtkFileChooserAction, const gchar*,
                                                       const gchar*);
  void (*gtk_file_chooser_set_do_overwrite_confirmation)(GtkFileChooser*, gboolean);
  void (*gtk_file_chooser_set_current_name)(GtkFileChooser*, const gchar*);
  gchar* (*gtk_file_chooser_get_uri)(GtkFileChooser*);
  void (*gtk_native_dialog_show)(GtkNativeDialog*);
  void (*gtk_native_dialog_set_modal)(GtkNativeDialog*, gboolean);
  gboolean (*gtk_file_chooser_set_current_folder)(GtkFileChooser*, const gchar*);
  const gchar* (*g_get_user_special_dir)(GUserDirectory);
  const gchar* (*g_get_home_dir)();
  gpointer (*g_object_ref)(gpointer);
  void (*g_object_unref)(gpointer);
  void (*g_free)(gpointer);
};

Toolkit tk{};

template <class Fn>
bool Resolve(void* library, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(dlsym(library, name));
  return fn != nullptr;
}

constexpr const char* kWebViewLibrary = "libwebkit2gtk-4.1.so.0";

Status LoadToolkit() {
  void* library = dlopen(kWebViewLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return Fail(ErrorCode::kSystem, std::string("cannot load the web view library: ") +
                                        (why != nullptr ? why : kWebViewLibrary));
  }
#define QUILLOT_RESOLVE(name) Resolve(library, tk.name, #name)
  const bool complete =
      QUILLOT_RESOLVE(gtk_init_check) && QUILLOT_RESOLVE(gtk_window_new) &&
      QUILLOT_RESOLVE(gtk_window_set_title) && QUILLOT_RESOLVE(gtk_window_set_default_size) &&
      QUILLOT_RESOLVE(gtk_window_set_resizable) && QUILLOT_RESOLVE(gtk_window_set_geometry_hints) &&
      QUILLOT_RESOLVE(gtk_container_add) && QUILLOT_RESOLVE(gtk_widget_show_all) &&
      QUILLOT_RESOLVE(gtk_widget_destroy) && QUILLOT_RESOLVE(gtk_main) &&
      QUILLOT_RESOLVE(gtk_main_quit) && QUILLOT_RESOLVE(g_signal_connect_data) &&
      QUILLOT_RESOLVE(g_unix_signal_add) && QUILLOT_RESOLVE(g_source_remove) &&
      QUILLOT_RESOLVE(webkit_web_view_new) && QUILLOT_RESOLVE(webkit_web_view_get_settings) &&
      QUILLOT_RESOLVE(webkit_settings_set_enable_developer_extras) &&
      QUILLOT_RESOLVE(webkit_web_view_load_uri) && QUILLOT_RESOLVE(webkit_web_view_get_inspector) &&
      QUILLOT_RESOLVE(webkit_web_inspector_show) && QUILLOT_RESOLVE(webkit_web_view_get_context) &&
      QUILLOT_RESOLVE(webkit_download_set_destination) &&
      QUILLOT_RESOLVE(webkit_download_set_allow_overwrite) &&
      QUILLOT_RESOLVE(webkit_download_cancel) && QUILLOT_RESOLVE(gtk_file_chooser_native_new) &&
      QUILLOT_RESOLVE(gtk_file_chooser_set_do_overwrite_confirmation) &&
      QUILLOT_RESOLVE(gtk_file_chooser_set_current_name) &&
      QUILLOT_RESOLVE(gtk_file_chooser_get_uri) && QUILLOT_RESOLVE(gtk_native_dialog_show) &&
      QUILLOT_RESOLVE(gtk_native_dialog_set_modal) &&
      QUILLOT_RESOLVE(gtk_file_chooser_set_current_folder) &&
      QUILLOT_RESOLVE(g_get_user_special_dir) && QUILLOT_RESOLVE(g_get_home_dir) &&
      QUILLOT_RESOLVE(g_object_ref) && QUILLOT_RESOLVE(g_object_unref) && QUILLOT_RESOLVE(g_free);
#undef QUILLOT_RESOLVE
  if (!complete)
    return Fail(ErrorCode::kSystem,
                std::string("the web view library lacks a function: ") + kWebViewLibrary);
  return Ok();
}

bool IsSet(const char* value) {
  return value != nullptr && *value != '\0';
}

gboolean QuitOnSignal(gpointer) {
  tk.gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

void QuitOnDestroy(GtkWidget*, gpointer) {
  tk.gtk_main_quit();
}

void Connect(gpointer instance, const char* signal, GCallback handler, gpointer data) {
  tk.g_signal_connect_data(instance, signal, handler, data, nullptr, GConnectFlags(0));
}

// The user's answer: the file goes where they chose (they have already agreed
// to replace an existing one), or nowhere.
void OnSaveChosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* download = static_cast<WebKitDownload*>(data);
  gchar* uri = response == GTK_RESPONSE_ACCEPT
                   ? tk.gtk_file_chooser_get_uri(reinterpret_cast<GtkFileChooser*>(dialog))
                   : nullptr;
  if (uri != nullptr) {
    tk.webkit_download_set_allow_overwrite(download, TRUE);
    tk.webkit_download_set_destination(download, uri);
    tk.g_free(uri);
  } else {
    tk.webkit_download_cancel(download);
  }
  tk.g_object_unref(download);
  tk.g_object_unref(dialog);
}

// A page download (the export) asks where to save, with the page's file name
// filled in; the download waits until the user has answered.
gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer window) {
  GtkFileChooserNative* chooser = tk.gtk_file_chooser_native_new(
      "保存", static_cast<GtkWindow*>(window), GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "取消");
  auto* asChooser = reinterpret_cast<GtkFileChooser*>(chooser);
  tk.gtk_file_chooser_set_do_overwrite_confirmation(asChooser, TRUE);
  const gchar* folder = tk.g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (folder == nullptr || !tk.gtk_file_chooser_set_current_folder(asChooser, folder))
    tk.gtk_file_chooser_set_current_folder(asChooser, tk.g_get_home_dir());
  if (suggested != nullptr) tk.gtk_file_chooser_set_current_name(asChooser, suggested);
  (tk.g_object_ref)(download);  // parenthesised: GLib defines a macro of this name
  Connect(chooser, "response", reinterpret_cast<GCallback>(OnSaveChosen), download);
  // Modal: the page cannot start a second export behind the open dialog.
  tk.gtk_native_dialog_set_modal(reinterpret_cast<GtkNativeDialog*>(chooser), TRUE);
  tk.gtk_native_dialog_show(reinterpret_cast<GtkNativeDialog*>(chooser));
  return TRUE;
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer window) {
  Connect(download, "decide-destination", reinterpret_cast<GCallback>(OnDecideDestination), window);
}

}  // namespace

Result<Display> InitDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!IsSet(x11) && !IsSet(wayland)) return Display::Absent;
  // A display was asked for: a window that cannot open there is a failure to
  // report, not a reason to carry on unseen.
  if (auto loaded = LoadToolkit(); !loaded) return std::unexpected(loaded.error());
  if (tk.gtk_init_check(nullptr, nullptr) == FALSE) {
    std::string where;
    if (IsSet(wayland)) where += std::string("WAYLAND_DISPLAY=") + wayland;
    if (IsSet(x11)) where += std::string(where.empty() ? "" : ", ") + "DISPLAY=" + x11;
    return Fail(ErrorCode::kSystem, "cannot open a window: no display server answers at " + where);
  }
  return Display::Ready;
}

Status RunWindow(const WindowSettings& settings, const std::string& url, bool devtools) {
  if (tk.gtk_main == nullptr) return Fail(ErrorCode::kSystem, "the window toolkit is not loaded");
  GtkWidget* window = tk.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return Fail(ErrorCode::kSystem, "cannot create the window");
  auto* asWindow = reinterpret_cast<GtkWindow*>(window);
  tk.gtk_window_set_title(asWindow, settings.title.c_str());
  tk.gtk_window_set_default_size(asWindow, settings.width, settings.height);
  tk.gtk_window_set_resizable(asWindow, TRUE);
  GdkGeometry hints{};
  hints.min_width = settings.minWidth;
  hints.min_height = settings.minHeight;
  tk.gtk_window_set_geometry_hints(asWindow, nullptr, &hints, GDK_HINT_MIN_SIZE);

  GtkWidget* view = tk.webkit_web_view_new();
  if (view == nullptr) {
    tk.gtk_widget_destroy(window);
    return Fail(ErrorCode::kSystem, "cannot create the web view");
  }
  auto* webView = reinterpret_cast<WebKitWebView*>(view);
  tk.webkit_settings_set_enable_developer_extras(tk.webkit_web_view_get_settings(webView),
                                                 devtools ? TRUE : FALSE);
  tk.gtk_container_add(reinterpret_cast<GtkContainer*>(window), view);

  Connect(window, "destroy", reinterpret_cast<GCallback>(QuitOnDestroy), nullptr);
  Connect(tk.webkit_web_view_get_context(webView), "download-started",
          reinterpret_cast<GCallback>(OnDownloadStarted), window);
  // The stop signals are blocked in every other thread; let this one take
  // them so that they end the window like a close would.
  const sigset_t stop = StopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  std::array<guint, kStopSignals.size()> sources{};
  for (std::size_t i = 0; i < kStopSignals.size(); ++i)
    sources[i] = tk.g_unix_signal_add(kStopSignals[i], QuitOnSignal, nullptr);

  tk.webkit_web_view_load_uri(webView, url.c_str());
  tk.gtk_widget_show_all(window);
  if (devtools) tk.webkit_web_inspector_show(tk.webkit_web_view_get_inspector(webView));
  tk.gtk_main();

  for (guint source : sources) tk.g_source_remove(source);
  return Ok();
}

}  // namespace quillot::shell
