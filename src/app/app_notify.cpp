// The facade's notifications and its record of the monitor's attempts.
#include "app/app.hpp"
#include "app/notify_url.hpp"

namespace quillot::app {

NoticeOutcome App::sendNotice(const Notice& notice, const std::string& url) {
  emit(kEventNotify, nlohmann::ordered_json(notice));
  if (noticesHeld_) return {};
  // Logged once and left there: a notice is never worth retrying in a loop.
  auto outcome = sender_.Send(notice, url);
  // A session without a notification service (a server, a bare window
  // manager) is a fact of the machine, not a failed operation.
  if (!outcome.Desktop.empty()) addLog(kLevelDebug, "桌面通知失败: " + outcome.Desktop);
  if (!outcome.URL.empty()) addLog(kLevelError, "通知 URL 失败: " + outcome.URL);
  return outcome;
}

Result<NoticeOutcome> App::TestNotify(const Config& raw) {
  const Config cfg = normalizeConfig(raw);
  if (auto st = CheckNotifyURL(cfg.NotifyURL); !st) return std::unexpected(st.error());
  auto outcome = sendNotice(TestNotice(), cfg.NotifyURL);
  if (outcome.Desktop.empty() && outcome.URL.empty()) addLog(kLevelInfo, "测试通知已发送");
  return outcome;
}

AttemptsExport App::ExportAttempts() const {
  return attempts_.Export();
}

}  // namespace quillot::app
