// The web view and its toolkit, loaded at run time, once, for every window
// of the program: the main window and the login window take their functions
// from the same table. A run without a window never maps the library.
#pragma once

#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "core/error.hpp"

namespace quillot::desktop {

// The library's functions the program calls. The headers give the types;
// every function comes from the loaded library.
struct WebEngine {
  // Toolkit.
  gboolean (*gtk_init_check)(int*, char***);
  GtkWidget* (*gtk_window_new)(GtkWindowType);
  void (*gtk_window_set_title)(GtkWindow*, const gchar*);
  void (*gtk_window_set_default_size)(GtkWindow*, gint, gint);
  void (*gtk_window_set_resizable)(GtkWindow*, gboolean);
  void (*gtk_window_set_geometry_hints)(GtkWindow*, GtkWidget*, GdkGeometry*, GdkWindowHints);
  void (*gtk_window_present)(GtkWindow*);
  void (*gtk_container_add)(GtkContainer*, GtkWidget*);
  void (*gtk_widget_show_all)(GtkWidget*);
  void (*gtk_widget_destroy)(GtkWidget*);
  void (*gtk_main)();
  void (*gtk_main_quit)();
  // Saving a download where the user chooses.
  GtkFileChooserNative* (*gtk_file_chooser_native_new)(const gchar*, GtkWindow*,
                                                       GtkFileChooserAction, const gchar*,
                                                       const gchar*);
  void (*gtk_file_chooser_set_do_overwrite_confirmation)(GtkFileChooser*, gboolean);
  void (*gtk_file_chooser_set_current_name)(GtkFileChooser*, const gchar*);
  gchar* (*gtk_file_chooser_get_uri)(GtkFileChooser*);
  gboolean (*gtk_file_chooser_set_current_folder)(GtkFileChooser*, const gchar*);
  void (*gtk_native_dialog_show)(GtkNativeDialog*);
  void (*gtk_native_dialog_set_modal)(GtkNativeDialog*, gboolean);
  // GLib, through the same library, for the shell that links none.
  gulong (*g_signal_connect_data)(gpointer, const gchar*, GCallback, gpointer, GClosureNotify,
                                  GConnectFlags);
  guint (*g_unix_signal_add)(gint, GSourceFunc, gpointer);
  gboolean (*g_source_remove)(guint);
  const gchar* (*g_get_user_special_dir)(GUserDirectory);
  const gchar* (*g_get_home_dir)();
  gpointer (*g_object_ref)(gpointer);
  void (*g_object_unref)(gpointer);
  void (*g_free)(gpointer);
  // The web view.
  GtkWidget* (*webkit_web_view_new)();
  GtkWidget* (*webkit_web_view_new_with_context)(WebKitWebContext*);
  WebKitSettings* (*webkit_web_view_get_settings)(WebKitWebView*);
  void (*webkit_settings_set_enable_developer_extras)(WebKitSettings*, gboolean);
  void (*webkit_settings_set_hardware_acceleration_policy)(WebKitSettings*,
                                                           WebKitHardwareAccelerationPolicy);
  void (*webkit_web_view_load_uri)(WebKitWebView*, const gchar*);
  void (*webkit_web_view_load_alternate_html)(WebKitWebView*, const gchar*, const gchar*,
                                              const gchar*);
  WebKitWebInspector* (*webkit_web_view_get_inspector)(WebKitWebView*);
  void (*webkit_web_inspector_show)(WebKitWebInspector*);
  WebKitWebContext* (*webkit_web_view_get_context)(WebKitWebView*);
  void (*webkit_download_set_destination)(WebKitDownload*, const gchar*);
  void (*webkit_download_set_allow_overwrite)(WebKitDownload*, gboolean);
  void (*webkit_download_cancel)(WebKitDownload*);
  GQuark (*webkit_network_error_quark)();
  GQuark (*webkit_policy_error_quark)();
  // A context whose data stays in memory, and its cookies.
  WebKitWebsiteDataManager* (*webkit_website_data_manager_new_ephemeral)();
  WebKitCookieManager* (*webkit_website_data_manager_get_cookie_manager)(WebKitWebsiteDataManager*);
  WebKitWebContext* (*webkit_web_context_new_with_website_data_manager)(WebKitWebsiteDataManager*);
  void (*webkit_web_context_allow_tls_certificate_for_host)(WebKitWebContext*, GTlsCertificate*,
                                                            const gchar*);
  void (*webkit_cookie_manager_get_cookies)(WebKitCookieManager*, const gchar*, GCancellable*,
                                            GAsyncReadyCallback, gpointer);
  GList* (*webkit_cookie_manager_get_cookies_finish)(WebKitCookieManager*, GAsyncResult*, GError**);
  const char* (*soup_cookie_get_name)(SoupCookie*);
  const char* (*soup_cookie_get_value)(SoupCookie*);
  void (*soup_cookie_free)(SoupCookie*);
};

// The table, loaded on the first call and shared afterwards; an error naming
// the library or the missing function when it cannot be loaded.
Result<const WebEngine*> LoadWebEngine();

// A web view whose cookies, cache and page storage live in memory only and
// vanish with it. The view holds its context; `context` and `cookies` are
// borrowed from it. Null view when the engine cannot make one.
struct MemoryOnlyView {
  GtkWidget* view = nullptr;
  WebKitWebContext* context = nullptr;  // a reference of its own; release with g_object_unref
  WebKitCookieManager* cookies = nullptr;
};
MemoryOnlyView NewMemoryOnlyView(const WebEngine& engine);

// Settings every view of the program shares; `devtools` turns the page
// inspector on.
void ApplyViewSettings(const WebEngine& engine, WebKitWebView* view, bool devtools);

// A page that cannot be loaded shows the cause in Chinese and a 重试 button
// that loads it again, instead of the engine's own English error page.
// `what` names the page ("登录页").
void ShowLoadFailures(const WebEngine& engine, WebKitWebView* view, std::string_view what);

}  // namespace quillot::desktop
