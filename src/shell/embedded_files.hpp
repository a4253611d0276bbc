// The page files carried inside the program, generated at build time from the
// page's build output (see embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace quillot::shell {

struct EmbeddedFile {
  std::string_view path;  // relative to the web root, '/'-separated, e.g. "assets/app.js"
  std::string_view data;
  std::string_view gzip;  // empty when compressing would not pay
};

std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace quillot::shell
