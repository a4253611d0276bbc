// The native window: a GTK window holding one web view pointed at the bridge.
#pragma once

#include <string>

#include "core/error.hpp"

namespace quillot::shell {

struct WindowSettings {
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
};

enum class Display { Absent, Ready };

// Connects to the display. Absent when neither DISPLAY nor WAYLAND_DISPLAY is
// set; an error naming the reason when one is set but no window can be opened
// there. Call once, on the main thread, before RunWindow.
Result<Display> InitDisplay();

// Shows the window with the page at url and returns once it has been closed
// (or SIGINT/SIGTERM arrived). devtools enables and opens the page inspector.
Status RunWindow(const WindowSettings& settings, const std::string& url, bool devtools);

}  // namespace quillot::shell
