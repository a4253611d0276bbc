/*
 * Builds the list of named operations the page calls by name. Each takes a JSON array of
 * arguments, reads at most its first element, and answers JSON or an error. Table appends in a
 * fixed group order. Every call is wrapped by guarded, so no exception crosses into the caller.
 * Operations that take settings parse them from that first argument with ConfigFromJSON; those
 * added through addWithConfig also keep a guarded variant that takes a Config value directly. Each
 * entry carries a kind tag, Control, Account or History, which the groups below set per operation.
 */
#include "app/bindings.hpp"

#include <exception>

#include "app/app.hpp"

namespace quillot::app {

namespace {

using Json = nlohmann::ordered_json;
using Call = std::function<Result<Json>(const nlohmann::json&)>;

const nlohmann::json& firstArg(const nlohmann::json& args) {
  // A missing, non-array or empty argument list yields a static null, so the returned reference
  // stays valid after the call.
  static const nlohmann::json kNull;
  return args.is_array() && !args.empty() ? args.front() : kNull;
}

template <class T>
Result<Json> toJSON(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  // Errors pass through unchanged; a value becomes JSON through its own to_json conversion.
  return Json(*r);
}

using ConfigCall = std::function<Result<Json>(const Config&)>;

// Takes the Config argument, then runs op with it.
Call withConfig(ConfigCall op) {
  return [op = std::move(op)](const nlohmann::json& args) -> Result<Json> {
    // A settings parse error is returned before op runs.
    auto cfg = ConfigFromJSON(firstArg(args));
    if (!cfg) return std::unexpected(cfg.error());
    return op(*cfg);
  };
}

// No exception leaves a binding: whatever escapes becomes the call's error.
template <class Arg>
std::function<Result<Json>(const Arg&)> guarded(std::function<Result<Json>(const Arg&)> call) {
  return [call = std::move(call)](const Arg& arg) -> Result<Json> {
    try {
      // A std::exception keeps its message in the error; anything else yields only the generic
      // text.
      return call(arg);
    } catch (const std::exception& e) {
      return Fail(ErrorCode::kUnknown, std::string("内部错误: ") + e.what());
    } catch (...) {
      return Fail(ErrorCode::kUnknown, "内部错误");
    }
  };
}

// The operations in the page's order, added by the groups below.
struct Table {
  std::vector<Binding>& out;
  // The kind defaults to Account unless a Control or History tag is passed.
  void add(std::string name, std::size_t arity, Call call, CallKind kind = CallKind::Account) {
    out.push_back({std::move(name), arity, guarded(std::move(call)), kind});
  }
  // An account operation that takes the settings, callable with JSON or a value.
  void addWithConfig(std::string name, ConfigCall op) {
    // The braced list evaluates left to right, so withConfig gets its copy of op before op is
    // moved into the direct variant.
    out.push_back(
        {std::move(name), 1, guarded(withConfig(op)), CallKind::Account, guarded(std::move(op))});
  }
};

// Settings, the log and the saved accounts.
void addSettingsAndAccounts(App& app, Table& t) {
  t.add(
      "DefaultConfig", 0,
      [&app](const nlohmann::json&) -> Result<Json> { return Json(app.DefaultConfig()); },
      CallKind::Control);
  t.add(
      "SettingsSchema", 0, [](const nlohmann::json&) -> Result<Json> { return SettingsSchema(); },
      CallKind::Control);
  t.add(
      "PreviewAccounts", 1,
      [&app](const nlohmann::json& args) -> Result<Json> {
        const auto& text = firstArg(args);
        // Null here means empty text, while StoreAccounts below rejects null, since it requires a
        // string.
        if (text.is_null()) return Json(app.PreviewAccounts(""));
        if (!text.is_string())
          return Fail(ErrorCode::kInvalidInput, "参数错误: cookieText 应为文本");
        return Json(app.PreviewAccounts(text.get_ref<const std::string&>()));
      },
      CallKind::Control);
  t.add(
      "StoredAccounts", 0,
      [&app](const nlohmann::json&) -> Result<Json> { return Json(app.StoredAccounts()); },
      CallKind::Control);
  t.add("StoreAccounts", 1, [&app](const nlohmann::json& args) -> Result<Json> {
    const auto& text = firstArg(args);
    if (!text.is_string()) return Fail(ErrorCode::kInvalidInput, "参数错误: cookieText 应为文本");
    return toJSON(app.StoreAccounts(text.get_ref<const std::string&>()));
  });
  t.add("ForgetAccounts", 0, [&app](const nlohmann::json&) -> Result<Json> {
    auto st = app.ForgetAccounts();
    if (!st) return std::unexpected(st.error());
    return Json(nullptr);
  });
  t.add("SetRememberAccounts", 1, [&app](const nlohmann::json& args) -> Result<Json> {
    const auto& on = firstArg(args);
    // Only a JSON boolean is accepted; 1 or "true" is refused.
    if (!on.is_boolean()) return Fail(ErrorCode::kInvalidInput, "参数错误: on 应为布尔值");
    auto r = app.SetRememberAccounts(on.get<bool>());
    if (!r) return std::unexpected(r.error());
    return Json{{"remember", *r}};
  });
  t.add(
      "GetLogs", 0, [&app](const nlohmann::json&) -> Result<Json> { return Json(app.GetLogs()); },
      CallKind::Control);
  // The settings may be left out: the login page is then the usual one.
  t.out.push_back({"LoginAccount", 1, guarded(withConfig([&app](const Config& c) -> Result<Json> {
                     auto uid = app.LoginAccount(c);
                     if (!uid) return std::unexpected(uid.error());
                     return Json{{"uid", *uid}};
                   })),
                   CallKind::Account, nullptr, 1});
}

// What every account does once.
void addAccountOperations(App& app, Table& t) {
  t.addWithConfig("ListPrizes", [&app](const Config& c) { return toJSON(app.ListPrizes(c)); });
  t.addWithConfig("QueryScores", [&app](const Config& c) { return toJSON(app.QueryScores(c)); });
  t.addWithConfig("GetRecords", [&app](const Config& c) { return toJSON(app.GetRecords(c)); });
  t.addWithConfig("Exchange", [&app](const Config& c) { return toJSON(app.Exchange(c)); });
  t.addWithConfig("CheckAccounts",
                  [&app](const Config& c) { return toJSON(app.CheckAccounts(c)); });
}

// Reads of the history, on their own threads.
void addHistory(App& app, Table& t) {
  // No run id (left out or null): the latest monitor run, as it is going on.
  t.out.push_back({"ExportAttempts", 1,
                   guarded(Call([&app](const nlohmann::json& args) -> Result<Json> {
                     const auto& id = firstArg(args);
                     // Without an id the in-memory log is exported, with its dropped count; with
                     // one, the stored run is read. A float such as 3.0 fails the integer check.
                     if (id.is_null()) return Json(app.ExportAttempts());
                     if (!id.is_number_integer())
                       return Fail(ErrorCode::kInvalidInput, "参数错误: runId 应为整数");
                     return toJSON(app.ExportAttempts(id.get<std::int64_t>()));
                   })),
                   CallKind::History, nullptr, 1});
  t.add(
      "ListRuns", 1,
      [&app](const nlohmann::json& args) -> Result<Json> {
        const auto& limit = firstArg(args);
        if (!limit.is_null() && !limit.is_number_integer())
          return Fail(ErrorCode::kInvalidInput, "参数错误: limit 应为整数");
        // A null limit is passed as 0; what 0 means is up to the store.
        return toJSON(app.ListRuns(limit.is_null() ? 0 : limit.get<std::int64_t>()));
      },
      CallKind::History);
  t.add(
      "RunAttempts", 1,
      [&app](const nlohmann::json& args) -> Result<Json> {
        const auto& id = firstArg(args);
        if (!id.is_number_integer())
          return Fail(ErrorCode::kInvalidInput, "参数错误: runId 应为整数");
        return toJSON(app.RunAttempts(id.get<std::int64_t>()));
      },
      CallKind::History);
}

// The monitor, the rehearsal, notifications and the clock.
void addRuns(App& app, Table& t) {
  t.addWithConfig("TestNotify", [&app](const Config& c) { return toJSON(app.TestNotify(c)); });
  t.addWithConfig("StartMonitor", [&app](const Config& c) -> Result<Json> {
    auto st = app.StartMonitor(c);
    if (!st) return std::unexpected(st.error());
    return Json(nullptr);
  });
  t.addWithConfig("StartRehearsal", [&app](const Config& c) -> Result<Json> {
    auto st = app.StartRehearsal(c);
    if (!st) return std::unexpected(st.error());
    return Json(nullptr);
  });
  // StopMonitor's value is returned as is, with no error path.
  t.add(
      "StopMonitor", 0,
      [&app](const nlohmann::json&) -> Result<Json> { return Json(app.StopMonitor()); },
      CallKind::Control);
  t.add(
      "IsRunning", 0,
      [&app](const nlohmann::json&) -> Result<Json> { return Json(app.IsRunning()); },
      CallKind::Control);
  t.addWithConfig("ServiceClock", [&app](const Config& c) { return toJSON(app.ServiceClock(c)); });
}

}  // namespace

std::vector<Binding> Bindings(App& app) {
  std::vector<Binding> out;
  // Table holds a reference to out, which lives until the return below; the calls in this order
  // set the order of the list.
  Table t{out};
  addSettingsAndAccounts(app, t);
  addAccountOperations(app, t);
  addHistory(app, t);
  addRuns(app, t);
  return out;
}

}  // namespace quillot::app
