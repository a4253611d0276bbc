#include "shell/window.hpp"

#include <csignal>
#include <cstdlib>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quillot::shell {
namespace {

gboolean QuitOnSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool InitDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

Status RunWindow(const WindowSettings& settings, const std::string& url, bool devtools) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return Fail("cannot create the window");
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  GdkGeometry hints{};
  hints.min_width = settings.minWidth;
  hints.min_height = settings.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  GtkWidget* view = webkit_web_view_new();
  if (view == nullptr) {
    gtk_widget_destroy(window);
    return Fail("cannot create the web view");
  }
  WebKitSettings* web = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(web, devtools ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }),
                   nullptr);
  // The stop signals are blocked in every other thread; let this one take
  // them so that they end the window like a close would.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  guint intSource = g_unix_signal_add(SIGINT, QuitOnSignal, nullptr);
  guint termSource = g_unix_signal_add(SIGTERM, QuitOnSignal, nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  if (devtools) {
    webkit_web_inspector_show(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(view)));
  }
  gtk_main();

  g_source_remove(intSource);
  g_source_remove(termSource);
  return Ok();
}

}  // namespace quillot::shell
