// Looks at the program's window from outside, as a user would:
//   window_probe wait  TITLE SECONDS   until a top-level window TITLE exists; prints WxH
//   window_probe shot  TITLE OUT.png   saves the window's pixels; fails if they, or the
//                                      side panel's labels, are blank
//   window_probe hints TITLE           prints the minimum size the window asks for, WxH
//   window_probe close TITLE           asks the window to close, like its close button
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace {

// Windows come and go while the tree is walked; a vanished one is no error.
int IgnoreXErrors(Display*, XErrorEvent*) {
  return 0;
}

// Only a mapped window counts: toolkits also keep hidden helper windows that
// may carry the same name.
Window FindWindow(Display* display, Window parent, const char* title) {
  char* name = nullptr;
  if (XFetchName(display, parent, &name) && name != nullptr) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes attrs;
    if (match && XGetWindowAttributes(display, parent, &attrs) && attrs.map_state == IsViewable) {
      return parent;
    }
  }
  Window root = 0, up = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    found = FindWindow(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// Distinct colours in a part of the picture, sampling every other pixel.
std::size_t Colours(GdkPixbuf* pixels, const Box& part) {
  std::set<unsigned> colours;
  const int channels = gdk_pixbuf_get_n_channels(pixels);
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* data = gdk_pixbuf_get_pixels(pixels);
  for (int y = part.y; y < part.y + part.height; y += 2) {
    for (int x = part.x; x < part.x + part.width; x += 2) {
      const guchar* p = data + y * stride + x * channels;
      colours.insert(unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2]);
    }
  }
  return colours.size();
}

bool Geometry(Display* display, Window window, Box& box) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable) {
    return false;
  }
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &box.x, &box.y, &child);
  box.width = attrs.width;
  box.height = attrs.height;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: window_probe wait|shot|close TITLE [ARG]\n");
    return 2;
  }
  if (!gdk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "window_probe: no display\n");
    return 2;
  }
  const std::string command = argv[1];
  const char* title = argv[2];
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XSetErrorHandler(IgnoreXErrors);
  const Window root = DefaultRootWindow(display);

  if (command == "wait") {
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
    for (int i = 0; i < seconds * 10; ++i) {
      Window window = FindWindow(display, root, title);
      Box box;
      if (window != 0 && Geometry(display, window, box)) {
        std::printf("%dx%d\n", box.width, box.height);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 1;
  }

  Window window = FindWindow(display, root, title);
  if (window == 0) {
    std::fprintf(stderr, "window_probe: no window named %s\n", title);
    return 1;
  }

  if (command == "shot") {
    Box box;
    if (argc < 4 || !Geometry(display, window, box)) return 2;
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), box.x, box.y,
                                                   box.width, box.height);
    if (pixels == nullptr) return 1;
    const std::size_t whole = Colours(pixels, {0, 0, box.width, box.height});
    // The form's labels sit in the left column, below the title bar.
    const Box labels{0, 60, std::min(box.width, 360), std::max(0, box.height - 120)};
    const std::size_t side = Colours(pixels, labels);
    gdk_pixbuf_save(pixels, argv[3], "png", nullptr, nullptr);
    g_object_unref(pixels);
    std::printf("%zu colours, %zu in the labels column\n", whole, side);
    // A blank page or an undrawn view is one or two flat colours; any
    // rendered text brings many anti-aliasing shades.
    return whole >= 8 && side >= 8 ? 0 : 1;
  }

  if (command == "hints") {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display, window, &hints, &supplied) || !(hints.flags & PMinSize)) {
      std::fprintf(stderr, "window_probe: no minimum size set\n");
      return 1;
    }
    std::printf("%dx%d\n", hints.min_width, hints.min_height);
    return 0;
  }

  if (command == "close") {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return 0;
  }
  return 2;
}
