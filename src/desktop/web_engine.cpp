/*
 * Loads the web view library at run time with dlopen and fills a WebEngine table of function
 * pointers with dlsym, once per process. Callers go through that table rather than linking the
 * toolkit. The same table then builds memory-only views, sets their developer extras, and hooks
 * load failures so that LoadFailurePage replaces the failed page. LoadWebEngine must succeed
 * first, since the other functions take the table it returns.
 */
#include "desktop/web_engine.hpp"

#include "desktop/load_failure.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace quillot::desktop {
namespace {

// A fixed versioned soname; when it is absent, dlopen's own reason reaches the error.
constexpr const char* kWebViewLibrary = "libwebkit2gtk-4.1.so.0";

// Fn is deduced from the table member, so the void* from dlsym is cast to that member's exact
// pointer type.
template <class Fn>
bool Resolve(void* library, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(dlsym(library, name));
  return fn != nullptr;
}

// The first function the library lacks, or nullptr when it has them all.
const char* ResolveAll(void* library, WebEngine& e) {
// #name stringizes the member, so each table member must carry exactly the library's symbol name.
// The first symbol that is missing stops the run and names itself.
#define QUILLOT_RESOLVE(name) \
  if (!Resolve(library, e.name, #name)) return #name;
  QUILLOT_RESOLVE(gtk_init_check)
  QUILLOT_RESOLVE(gtk_window_new)
  QUILLOT_RESOLVE(gtk_window_set_title)
  QUILLOT_RESOLVE(gtk_window_set_default_size)
  QUILLOT_RESOLVE(gtk_window_set_resizable)
  QUILLOT_RESOLVE(gtk_window_set_geometry_hints)
  QUILLOT_RESOLVE(gtk_window_present)
  QUILLOT_RESOLVE(gtk_container_add)
  QUILLOT_RESOLVE(gtk_widget_show_all)
  QUILLOT_RESOLVE(gtk_widget_destroy)
  QUILLOT_RESOLVE(gtk_main)
  QUILLOT_RESOLVE(gtk_main_quit)
  QUILLOT_RESOLVE(gtk_file_chooser_native_new)
  QUILLOT_RESOLVE(gtk_file_chooser_set_do_overwrite_confirmation)
  QUILLOT_RESOLVE(gtk_file_chooser_set_current_name)
  QUILLOT_RESOLVE(gtk_file_chooser_get_uri)
  QUILLOT_RESOLVE(gtk_file_chooser_set_current_folder)
  QUILLOT_RESOLVE(gtk_native_dialog_show)
  QUILLOT_RESOLVE(gtk_native_dialog_set_modal)
  QUILLOT_RESOLVE(g_signal_connect_data)
  QUILLOT_RESOLVE(g_unix_signal_add)
  QUILLOT_RESOLVE(g_source_remove)
  QUILLOT_RESOLVE(g_get_user_special_dir)
  QUILLOT_RESOLVE(g_get_home_dir)
  QUILLOT_RESOLVE(g_object_ref)
  QUILLOT_RESOLVE(g_object_unref)
  QUILLOT_RESOLVE(g_free)
  QUILLOT_RESOLVE(webkit_web_view_new)
  QUILLOT_RESOLVE(webkit_web_view_new_with_context)
  QUILLOT_RESOLVE(webkit_web_view_get_settings)
  QUILLOT_RESOLVE(webkit_settings_set_enable_developer_extras)
  QUILLOT_RESOLVE(webkit_settings_set_hardware_acceleration_policy)
  QUILLOT_RESOLVE(webkit_web_view_load_uri)
  QUILLOT_RESOLVE(webkit_web_view_load_alternate_html)
  QUILLOT_RESOLVE(webkit_web_view_get_inspector)
  QUILLOT_RESOLVE(webkit_web_inspector_show)
  QUILLOT_RESOLVE(webkit_web_view_get_context)
  QUILLOT_RESOLVE(webkit_download_set_destination)
  QUILLOT_RESOLVE(webkit_download_set_allow_overwrite)
  QUILLOT_RESOLVE(webkit_download_cancel)
  QUILLOT_RESOLVE(webkit_network_error_quark)
  QUILLOT_RESOLVE(webkit_policy_error_quark)
  QUILLOT_RESOLVE(webkit_website_data_manager_new_ephemeral)
  QUILLOT_RESOLVE(webkit_website_data_manager_get_cookie_manager)
  QUILLOT_RESOLVE(webkit_web_context_new_with_website_data_manager)
  QUILLOT_RESOLVE(webkit_web_context_allow_tls_certificate_for_host)
  QUILLOT_RESOLVE(webkit_cookie_manager_get_cookies)
  QUILLOT_RESOLVE(webkit_cookie_manager_get_cookies_finish)
  QUILLOT_RESOLVE(soup_cookie_get_name)
  QUILLOT_RESOLVE(soup_cookie_get_value)
  QUILLOT_RESOLVE(soup_cookie_free)
#undef QUILLOT_RESOLVE
  return nullptr;
}

Result<WebEngine> Load() {
  // RTLD_NOW resolves every symbol of the library at load, so a missing dependency fails here
  // rather than at a first call. RTLD_GLOBAL makes its symbols visible to libraries loaded later.
  void* library = dlopen(kWebViewLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    // dlerror can return null; the library's name then stands in the message.
    const char* why = dlerror();
    return Fail(ErrorCode::kSystem, std::string("cannot load the web view library: ") +
                                        (why != nullptr ? why : kWebViewLibrary));
  }
  // Value-initialised, so every pointer starts null before ResolveAll fills it.
  WebEngine engine{};
  if (const char* missing = ResolveAll(library, engine))
    return Fail(ErrorCode::kSystem, std::string("the web view library lacks a function: ") +
                                        kWebViewLibrary + " " + missing);
  return engine;
}

// Owned by its signal connection and freed by DeleteHandler when that connection goes. `engine`
// points into LoadWebEngine's static table, which lasts until exit.
struct FailureHandler {
  const WebEngine* engine;
  std::string what;
};

void DeleteHandler(gpointer data, GClosure*) {
  delete static_cast<FailureHandler*>(data);
}

// Returning TRUE stops the engine's own error page; FALSE leaves it in place.
gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error,
                      gpointer data) {
  const auto& handler = *static_cast<FailureHandler*>(data);
  const WebEngine& e = *handler.engine;
  // A load replaced by another is no failure, and one the engine refused by
  // its own rules (a download, a restricted port) keeps the engine's page:
  // the replacement would be refused the same way.
  if (error != nullptr && ((error->domain == e.webkit_network_error_quark() &&
                            error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
                           error->domain == e.webkit_policy_error_quark()))
    return FALSE;
  // The engine's network quark is passed so that Cause can tell its errors from GLib's domains.
  const std::string page = LoadFailurePage(handler.what, uri != nullptr ? uri : "", error,
                                           e.webkit_network_error_quark());
  // Shown in the failed address's place, so that reloading it tries again.
  e.webkit_web_view_load_alternate_html(view, page.c_str(), uri, nullptr);
  return TRUE;
}

}  // namespace

// call_once loads on the first call only. Every later call, from any thread, gets the same
// outcome, including a failure, with no new attempt. The returned pointer is into a static and
// stays valid.
Result<const WebEngine*> LoadWebEngine() {
  static std::once_flag once;
  static Result<WebEngine> loaded = Fail(ErrorCode::kSystem, "not loaded");
  std::call_once(once, [] { loaded = Load(); });
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

// The ephemeral data manager keeps cookies, cache and storage in memory. The caller gets the
// context reference. When the view cannot be made, the context is released and an all-null result
// comes back, which callers test through `view`.
MemoryOnlyView NewMemoryOnlyView(const WebEngine& e) {
  MemoryOnlyView out;
  WebKitWebsiteDataManager* data = e.webkit_website_data_manager_new_ephemeral();
  out.context = e.webkit_web_context_new_with_website_data_manager(data);
  out.cookies = e.webkit_website_data_manager_get_cookie_manager(data);
  e.g_object_unref(data);  // the context holds it
  out.view = e.webkit_web_view_new_with_context(out.context);
  if (out.view == nullptr) {
    e.g_object_unref(out.context);
    return {};
  }
  return out;
}

// Passing false turns developer extras off, so a view's settings are always set explicitly either
// way.
void ApplyViewSettings(const WebEngine& e, WebKitWebView* view, bool devtools) {
  e.webkit_settings_set_enable_developer_extras(e.webkit_web_view_get_settings(view),
                                                devtools ? TRUE : FALSE);
}

// Each call adds one more handler with its own copy of `what`; that copy is freed with the
// connection.
void ShowLoadFailures(const WebEngine& e, WebKitWebView* view, std::string_view what) {
  e.g_signal_connect_data(view, "load-failed", reinterpret_cast<GCallback>(OnLoadFailed),
                          new FailureHandler{&e, std::string(what)}, DeleteHandler,
                          GConnectFlags(0));
}

}  // namespace quillot::desktop
