/*
 * Turns an operation's JSON result into terminal text through Table. RenderResult picks a
 * per-operation layout when the result has the shape that layout expects and falls back to generic
 * otherwise. The helpers cell and field read values so that a missing key, a non-object or a null
 * gives an empty cell, and localTime shows creation times in the local zone. EveryAccountFailed
 * judges a per-account array as a whole.
 */
#include "cli/result_view.hpp"

#include <ctime>

#include "cli/table.hpp"
#include "core/time_text.hpp"

namespace quillot::cli {

namespace {

using Json = nlohmann::ordered_json;

// A scalar as a cell; objects and arrays as compact JSON.
std::string cell(const Json& j) {
  // Strings lose their JSON quotes; other scalars and containers are dumped compactly with invalid
  // UTF-8 replaced: 12 gives "12", {"a":1} gives {"a":1}.
  if (j.is_null()) return "";
  if (j.is_string()) return j.get<std::string>();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string field(const Json& j, const char* key) {
  // A field read on a stray array or number gives a blank cell rather than an exception.
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it == j.end() ? std::string() : cell(*it);
}

std::string localTime(const Json& seconds) {
  // Only positive integer seconds are formatted: 0, -5 or "abc" are shown as they are, as is a
  // time FormatTime cannot render.
  if (!seconds.is_number_integer()) return cell(seconds);
  const std::time_t t = seconds.get<std::int64_t>();
  if (t <= 0) return cell(seconds);
  std::string text = FormatTime(t, Zone::kLocal, "%Y-%m-%d %H:%M:%S");
  return text.empty() ? cell(seconds) : text;
}

std::string prizes(const Json& r) {
  // For uid 7 and status 0 the head reads "uid 7: status 0"; msg is added only when it is not
  // empty.
  std::string head = "uid " + field(r, "uid") + ": status " + field(r, "status");
  if (auto msg = field(r, "msg"); !msg.empty()) head += " " + msg;
  Table t({"id", "name", "score", "new_score", "left", "num", "percent", "status"});
  // A missing prizes key iterates an empty array, leaving the table with no rows.
  for (const auto& p : r.value("prizes", Json::array())) {
    t.AddRow({field(p, "id"), field(p, "name"), field(p, "score"), field(p, "new_score"),
              field(p, "left_num"), field(p, "num"), field(p, "percent"), field(p, "status")});
  }
  // The head is not a table cell, so it is made terminal-safe here on its own.
  return TerminalSafe(head) + "\n" + t.Render();
}

std::string points(const Json& r) {
  Table t({"uid", "score", "error"});
  for (const auto& a : r) t.AddRow({field(a, "uid"), field(a, "score"), field(a, "error")});
  return t.Render();
}

std::string records(const Json& r) {
  Table t({"uid", "id", "name", "score", "time", "status", "error"});
  for (const auto& a : r) {
    const auto& list = a.value("records", Json());
    // A missing or non-array records value leaves the name blank, an empty array shows "(none)";
    // either way the error column says why.
    if (!list.is_array() || list.empty()) {
      t.AddRow(
          {field(a, "uid"), "", list.is_array() ? "(none)" : "", "", "", "", field(a, "error")});
      continue;
    }
    for (const auto& rec : list)
      t.AddRow({field(a, "uid"), field(rec, "id"), field(rec, "name"), field(rec, "score"),
                localTime(rec.value("create_time", Json())), field(rec, "status"), ""});
  }
  return t.Render();
}

std::string exchange(const Json& r) {
  Table t({"uid", "status", "msg", "order", "error"});
  for (const auto& a : r) {
    // A missing resp gives an empty object, so status, msg and order stay blank and the error
    // column carries the account's error.
    const auto& resp = a.value("resp", Json::object());
    t.AddRow({field(a, "uid"), field(resp, "status"), field(resp, "msg"), field(resp, "order_id"),
              field(a, "error")});
  }
  return t.Render();
}

std::string monitor(const Json& r) {
  Table t({"uid", "loop", "prize", "order", "msg"});
  for (const auto& g : r.value("grants", Json::array())) {
    const auto& prize = g.value("prize", Json::object());
    const auto& ex = g.value("exchange", Json::object());
    // Prize id and name share one column, joined by a space.
    t.AddRow({field(g, "uid"), field(g, "loop"), field(prize, "id") + " " + field(prize, "name"),
              field(ex, "order_id"), field(ex, "msg")});
  }
  std::string out = t.Render();
  // With 2 grants, attempts 5 and results 9 this reads "granted 2, 5 exchange attempts, 9
  // results".
  out += "granted " + std::to_string(r.value("grants", Json::array()).size()) + ", " +
         field(r, "attempts") + " exchange attempts, " + field(r, "results") + " results";
  // Cut short by stop-after-success: shown apart, not as failures, in the
  // words the page and the log lines use.
  if (r.value("canceled", 0) > 0) out += ", 已取消 " + field(r, "canceled");
  if (r.value("interrupted", false)) out += " (interrupted)";
  return out + "\n";
}

// Any other shape: an array of objects as a table of their scalar fields, an
// object as key/value rows.
std::string generic(const Json& r) {
  // Columns are the union of the rows' keys in first-seen order: [{"a":1},{"b":2,"a":3}] gives
  // columns a, b, with b blank in the first row.
  if (r.is_array() && !r.empty() && r.front().is_object()) {
    std::vector<std::string> keys;
    for (const auto& row : r)
      for (const auto& [k, v] : row.items())
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    Table t(keys);
    for (const auto& row : r) {
      std::vector<std::string> cells;
      for (const auto& k : keys) cells.push_back(field(row, k.c_str()));
      t.AddRow(std::move(cells));
    }
    return t.Render();
  }
  if (r.is_object()) {
    Table t({"key", "value"});
    for (const auto& [k, v] : r.items()) t.AddRow({k, cell(v)});
    return t.Render();
  }
  // A scalar, an empty array or an array of non-objects prints as one line; an empty array prints
  // as [].
  return TerminalSafe(cell(r)) + "\n";
}

}  // namespace

std::string RenderResult(Op op, const Json& result) {
  switch (op) {
    case Op::kPrizes:
      return prizes(result);
    case Op::kPoints:
      // Per-account layouts apply only to arrays; an object result goes through generic as
      // key/value rows.
      return result.is_array() ? points(result) : generic(result);
    case Op::kRecords:
      return result.is_array() ? records(result) : generic(result);
    case Op::kExchange:
      return result.is_array() ? exchange(result) : generic(result);
    case Op::kMonitor:
      return monitor(result);
    // Check, clock and any other operation have no layout of their own.
    default:
      return generic(result);
  }
}

bool EveryAccountFailed(const Json& result) {
  // An empty array is not a failure: [] and [{"error":"x"},{"uid":1}] give false, and only when
  // every element is an object with a non-empty error is the result true.
  if (!result.is_array() || result.empty()) return false;
  for (const auto& a : result)
    if (!a.is_object() || field(a, "error").empty()) return false;
  return true;
}

}  // namespace quillot::cli
