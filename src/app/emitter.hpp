// Where the facade's named events leave for the page. The shell implements it;
// tests record what is sent.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "monitor/run_report.hpp"
#include "sniper/sniper.hpp"

namespace quillot::app {

// emit is called from any thread, possibly several at once, with no facade
// lock held; it must deliver each event whole and must not call back into App.
struct Emitter {
  virtual ~Emitter() = default;
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
  // The monitor's result and summary as values, each just before its event:
  // a front end that counts them (the command line) reads these, never the
  // event's JSON. The same rules as emit apply.
  virtual void monitorResult(const sniper::Result&, const monitor::ResultTimes&) {}
  virtual void monitorSummary(const monitor::RunSummary&) {}
};

// Event names the page subscribes to.
inline constexpr std::string_view kEventLog = "gui:log";
inline constexpr std::string_view kEventMonitorState = "gui:monitor-state";
inline constexpr std::string_view kEventMonitorResult = "gui:monitor-result";
inline constexpr std::string_view kEventAccountsChecked = "gui:accounts-checked";
// A notification for the page to show itself (a browser tab has no other way).
inline constexpr std::string_view kEventNotify = "gui:notify";
inline constexpr std::string_view kEventMonitorProgress = "gui:monitor-progress";
inline constexpr std::string_view kEventMonitorSummary = "gui:monitor-summary";
// {}: a kept run began, ended or was let go; the history lists it now.
inline constexpr std::string_view kEventHistoryChanged = "gui:history-changed";
// A rehearsal's timing report, once its run has ended.
inline constexpr std::string_view kEventRehearsalReport = "gui:rehearsal-report";
// {remember, accounts: [{uid, source, addedAt}]}: never a cookie.
inline constexpr std::string_view kEventStoredAccounts = "gui:stored-accounts";

}  // namespace quillot::app
