// The message texts of the catalogue are built with the one concatenation
// helper; this name stays for the monitor's lines.
#pragma once

#include <string>

#include "core/text.hpp"

namespace quillot::gui {

template <class... Parts>
std::string cat(const Parts&... parts) {
  return Cat(parts...);
}

}  // namespace quillot::gui
