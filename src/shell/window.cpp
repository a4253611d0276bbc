#include "shell/window.hpp"

#include <array>
#include <csignal>
#include <cstdlib>
#include <string>

#include <glib-unix.h>

#include "core/stop_signals.hpp"
#include "desktop/web_engine.hpp"

namespace quillot::shell {
namespace {

// The web view and its toolkit are loaded only when a window is wanted: they
// pull in tens of megabytes of libraries that a served-only run never uses.
// The table is the one the login window takes its functions from too.
const desktop::WebEngine* engine = nullptr;

bool IsSet(const char* value) {
  return value != nullptr && *value != '\0';
}

gboolean QuitOnSignal(gpointer) {
  engine->gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

void QuitOnDestroy(GtkWidget*, gpointer) {
  engine->gtk_main_quit();
}

void Connect(gpointer instance, const char* signal, GCallback handler, gpointer data) {
  engine->g_signal_connect_data(instance, signal, handler, data, nullptr, GConnectFlags(0));
}

// The user's answer: the file goes where they chose (they have already agreed
// to replace an existing one), or nowhere.
void OnSaveChosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  const desktop::WebEngine& tk = *engine;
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
  const desktop::WebEngine& tk = *engine;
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
  auto loaded = desktop::LoadWebEngine();
  if (!loaded) return std::unexpected(loaded.error());
  engine = *loaded;
  if (engine->gtk_init_check(nullptr, nullptr) == FALSE) {
    std::string where;
    if (IsSet(wayland)) where += std::string("WAYLAND_DISPLAY=") + wayland;
    if (IsSet(x11)) where += std::string(where.empty() ? "" : ", ") + "DISPLAY=" + x11;
    return Fail(ErrorCode::kSystem, "cannot open a window: no display server answers at " + where);
  }
  return Display::Ready;
}

Status RunWindow(const WindowSettings& settings, const std::string& url, bool devtools) {
  if (engine == nullptr) return Fail(ErrorCode::kSystem, "the window toolkit is not loaded");
  const desktop::WebEngine& tk = *engine;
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
  desktop::ApplyViewSettings(tk, webView, devtools);
  // The page is a form and a few charts: drawn in software it shows seconds
  // sooner than through an OpenGL context, which without a GPU (a bare X
  // server, a virtual machine) is emulated on the CPU and set up first.
  tk.webkit_settings_set_hardware_acceleration_policy(tk.webkit_web_view_get_settings(webView),
                                                      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The bridge gone, or its page missing: say so in the window.
  desktop::ShowLoadFailures(tk, webView, "控制页面");
  // First: the web engine starts its processes with the load, and the rest
  // of the window's set-up runs while they start.
  tk.webkit_web_view_load_uri(webView, url.c_str());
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

  tk.gtk_widget_show_all(window);
  if (devtools) tk.webkit_web_inspector_show(tk.webkit_web_view_get_inspector(webView));
  tk.gtk_main();

  for (guint source : sources) tk.g_source_remove(source);
  return Ok();
}

}  // namespace quillot::shell
