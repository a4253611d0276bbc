#include "app/bindings.hpp"

#include <exception>

#include "app/app.hpp"

namespace quillot::app {

namespace {

using Json = nlohmann::ordered_json;
using Call = std::function<Result<Json>(const nlohmann::json&)>;

const nlohmann::json& firstArg(const nlohmann::json& args) {
  static const nlohmann::json kNull;
  return args.is_array() && !args.empty() ? args.front() : kNull;
}

template <class T>
Result<Json> toJSON(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return Json(*r);
}

using ConfigCall = std::function<Result<Json>(const Config&)>;

// Takes the Config argument, then runs op with it.
Call withConfig(ConfigCall op) {
  return [op = std::move(op)](const nlohmann::json& args) -> Result<Json> {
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
      return call(arg);
    } catch (const std::exception& e) {
      return Fail(ErrorCode::kUnknown, std::string("内部错误: ") + e.what());
    } catch (...) {
      return Fail(ErrorCode::kUnknown, "内部错误");
    }
  };
}

}  // namespace

std::vector<Binding> Bindings(App& app) {
  std::vector<Binding> out;
  auto add = [&out](std::string name, std::size_t arity, Call call,
                    CallKind kind = CallKind::Account) {
    out.push_back({std::move(name), arity, guarded(std::move(call)), kind});
  };
  // An account operation that takes the settings, callable with JSON or a value.
  auto addWithConfig = [&out](std::string name, ConfigCall op) {
    out.push_back(
        {std::move(name), 1, guarded(withConfig(op)), CallKind::Account, guarded(std::move(op))});
  };

  add(
      "DefaultConfig", 0,
      [&app](const nlohmann::json&) -> Result<Json> { return Json(app.DefaultConfig()); },
      CallKind::Control);
  add(
      "SettingsSchema", 0, [](const nlohmann::json&) -> Result<Json> { return SettingsSchema(); },
      CallKind::Control);
  add(
      "PreviewAccounts", 1,
      [&app](const nlohmann::json& args) -> Result<Json> {
        const auto& text = firstArg(args);
        if (text.is_null()) return Json(app.PreviewAccounts(""));
        if (!text.is_string())
          return Fail(ErrorCode::kInvalidInput, "参数错误: cookieText 应为文本");
        return Json(app.PreviewAccounts(text.get_ref<const std::string&>()));
      },
      CallKind::Control);
  add(
      "StoredAccounts", 0,
      [&app](const nlohmann::json&) -> Result<Json> { return Json(app.StoredAccounts()); },
      CallKind::Control);
  add("StoreAccounts", 1, [&app](const nlohmann::json& args) -> Result<Json> {
    const auto& text = firstArg(args);
    if (!text.is_string()) return Fail(ErrorCode::kInvalidInput, "参数错误: cookieText 应为文本");
    return toJSON(app.StoreAccounts(text.get_ref<const std::string&>()));
  });
  add("ForgetAccounts", 0, [&app](const nlohmann::json&) -> Result<Json> {
    auto st = app.ForgetAccounts();
    if (!st) return std::unexpected(st.error());
    return Json(nullptr);
  });
  add("SetRememberAccounts", 1, [&app](const nlohmann::json& args) -> Result<Json> {
    const auto& on = firstArg(args);
    if (!on.is_boolean()) return Fail(ErrorCode::kInvalidInput, "参数错误: on 应为布尔值");
    auto r = app.SetRememberAccounts(on.get<bool>());
    if (!r) return std::unexpected(r.error());
    return Json{{"remember", *r}};
  });
  add(
      "GetLogs", 0, [&app](const nlohmann::json&) -> Result<Json> { return Json(app.GetLogs()); },
      CallKind::Control);
  // The settings may be left out: the login page is then the usual one.
  out.push_back({"LoginAccount", 1, guarded(withConfig([&app](const Config& c) -> Result<Json> {
                   auto uid = app.LoginAccount(c);
                   if (!uid) return std::unexpected(uid.error());
                   return Json{{"uid", *uid}};
                 })),
                 CallKind::Account, nullptr, 1});
  addWithConfig("ListPrizes", [&app](const Config& c) { return toJSON(app.ListPrizes(c)); });
  addWithConfig("QueryScores", [&app](const Config& c) { return toJSON(app.QueryScores(c)); });
  addWithConfig("GetRecords", [&app](const Config& c) { return toJSON(app.GetRecords(c)); });
  addWithConfig("Exchange", [&app](const Config& c) { return toJSON(app.Exchange(c)); });
  addWithConfig("CheckAccounts", [&app](const Config& c) { return toJSON(app.CheckAccounts(c)); });
  // No run id (left out or null): the latest monitor run, as it is going on.
  out.push_back({"ExportAttempts", 1,
                 guarded(Call([&app](const nlohmann::json& args) -> Result<Json> {
                   const auto& id = firstArg(args);
                   if (id.is_null()) return Json(app.ExportAttempts());
                   if (!id.is_number_integer())
                     return Fail(ErrorCode::kInvalidInput, "参数错误: runId 应为整数");
                   return toJSON(app.ExportAttempts(id.get<std::int64_t>()));
                 })),
                 CallKind::History, nullptr, 1});
  add(
      "ListRuns", 1,
      [&app](const nlohmann::json& args) -> Result<Json> {
        const auto& limit = firstArg(args);
        if (!limit.is_null() && !limit.is_number_integer())
          return Fail(ErrorCode::kInvalidInput, "参数错误: limit 应为整数");
        return toJSON(app.ListRuns(limit.is_null() ? 0 : limit.get<std::int64_t>()));
      },
      CallKind::History);
  add(
      "RunAttempts", 1,
      [&app](const nlohmann::json& args) -> Result<Json> {
        const auto& id = firstArg(args);
        if (!id.is_number_integer())
          return Fail(ErrorCode::kInvalidInput, "参数错误: runId 应为整数");
        return toJSON(app.RunAttempts(id.get<std::int64_t>()));
      },
      CallKind::History);
  addWithConfig("TestNotify", [&app](const Config& c) { return toJSON(app.TestNotify(c)); });
  addWithConfig("StartMonitor", [&app](const Config& c) -> Result<Json> {
    auto st = app.StartMonitor(c);
    if (!st) return std::unexpected(st.error());
    return Json(nullptr);
  });
  addWithConfig("StartRehearsal", [&app](const Config& c) -> Result<Json> {
    auto st = app.StartRehearsal(c);
    if (!st) return std::unexpected(st.error());
    return Json(nullptr);
  });
  add(
      "StopMonitor", 0,
      [&app](const nlohmann::json&) -> Result<Json> { return Json(app.StopMonitor()); },
      CallKind::Control);
  add(
      "IsRunning", 0,
      [&app](const nlohmann::json&) -> Result<Json> { return Json(app.IsRunning()); },
      CallKind::Control);
  addWithConfig("ServiceClock", [&app](const Config& c) { return toJSON(app.ServiceClock(c)); });
  return out;
}

}  // namespace quillot::app
