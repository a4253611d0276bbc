/*
 * Delivers one Notice through the desktop notifier and then, if a URL template is given, through
 * an HTTP GET built from it; each way's failure text goes into its own NoticeOutcome field.
 */
#include "app/notice_sender.hpp"

#include "async/runtime.hpp"
#include "app/notify_url.hpp"

namespace quillot::app {

void to_json(nlohmann::ordered_json& j, const NoticeOutcome& o) {
  j = nlohmann::ordered_json{{"desktop", o.Desktop}, {"url", o.URL}};
}

NoticeOutcome NoticeSender::Send(const Notice& notice, const std::string& url) {
  NoticeOutcome out;
  if (auto st = desktop_.Notify(notice.Title, notice.Body); !st) out.Desktop = st.error().message;
  if (url.empty()) return out;

  // The address itself is never part of a message: it usually carries the
  // user's push key.
  auto target = ExpandNotifyURL(url, notice.Title, notice.Body);
  if (!target) {
    out.URL = target.error().message;
    return out;
  }
  auto ctx = Context::WithTimeout(stop_, kNoticeTimeout);
  auto code = BlockOn(ex_, transport::SendGet(ctx, std::move(*target)));
  // Cancel once the request has finished, so the timeout context ends with it.
  ctx->Cancel();
  if (!code)
    out.URL = code.error().message;
  else if (*code < 200 || *code > 299)
    out.URL = "HTTP " + std::to_string(*code);
  return out;
}

}  // namespace quillot::app
