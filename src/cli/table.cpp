/*
 * Cleans and measures text for a terminal, and lays it out in tables. TerminalSafe and
 * DisplayWidth both walk the text one code point at a time through decode, which steps a single
 * byte over malformed input. Table keeps its cells already cleaned, and Render pads each column to
 * its widest cell by display width.
 */
#include "cli/table.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace quillot::cli {

namespace {

// Above every Unicode code point, so no decoded value can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code point at s[i]; len 1 and kInvalid for a byte that does not start a
// well-formed UTF-8 sequence.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto cp = DecodeUTF8(s, i);
  len = cp ? cp->length : 1;
  return cp ? cp->value : kInvalid;
}

// A fixed list of ranges; anything outside it, kInvalid included, counts one column.
bool wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode(text, i, len);
    // C0 controls, DEL and C1 controls (0x80 to 0x9F) become '?', as does each malformed byte, one
    // by one: "a\x1b[31m" becomes "a?[31m".
    if (c == kInvalid || c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      out.push_back('?');
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    // A malformed byte counts one column, as TerminalSafe's '?' for it would: "中a" is 3.
    width += wide(decode(text, i, len)) ? 2 : 1;
    i += len;
  }
  return width;
}

Table::Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}

void Table::AddRow(std::vector<std::string> cells) {
  // Missing cells become blank, and cells beyond the headers are dropped.
  cells.resize(headers_.size());
  for (auto& c : cells) c = TerminalSafe(c);
  rows_.push_back(std::move(cells));
}

std::string Table::Render() const {
  std::vector<std::size_t> widths(headers_.size());
  for (std::size_t c = 0; c < headers_.size(); ++c) {
    widths[c] = DisplayWidth(headers_[c]);
    for (const auto& row : rows_) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      text += cells[c];
      // The last column gets no padding. With widths[c] = 4, a cell "中" (width 2) gets 4 spaces: 2
      // to fill the column and 2 between columns.
      if (c + 1 < cells.size()) text.append(widths[c] - DisplayWidth(cells[c]) + 2, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  };
  line(headers_);
  std::vector<std::string> rule;
  for (auto w : widths) rule.emplace_back(w, '-');
  line(rule);
  for (const auto& row : rows_) line(row);
  return out;
}

}  // namespace quillot::cli
