// Plain-text tables and lines for a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillot::cli {

// Texts from the service or the log reach a terminal: control characters
// (escape sequences included) and every byte that is not well-formed UTF-8
// (a lone 0x9B is an 8-bit CSI to some terminals) become '?', so they cannot
// drive it.
std::string TerminalSafe(std::string_view text);

// Columns a text takes on a terminal: East Asian wide characters count two.
std::size_t DisplayWidth(std::string_view text);

class Table {
 public:
  explicit Table(std::vector<std::string> headers);
  void AddRow(std::vector<std::string> cells);  // missing cells are blank
  bool Empty() const { return rows_.empty(); }
  // Left-aligned columns two spaces apart, a rule under the header.
  std::string Render() const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace quillot::cli
