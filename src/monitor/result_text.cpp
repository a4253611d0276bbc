/*
 * Turns a runner result into one log line. ResultLine puts the loop and uid first. The outcome
 * helper chooses the wording from the result's action, and then from whether an exchange answer
 * came back and whether it succeeded. Failed calls go through CauseText, so a cancellation or a
 * deadline reads by its code instead of the raw error text.
 */
#include "monitor/result_text.hpp"

#include "core/text.hpp"

namespace quillot::monitor {

namespace {

// A call the run or its time limit ended reads as such, not as a failure.
std::string failed(const char* call, const std::optional<Error>& err) {
  if (!err) return Cat(call, "失败");
  if (err->IsContextEnd()) return Cat(call, ": ", CauseText(*err));
  return Cat(call, "失败: ", err->message);
}

std::string outcome(const sniper::Result& r) {
  if (r.Action == sniper::kActionNotFound) return "未找到奖品";
  if (r.Action == sniper::kActionListError) return failed("查询奖品", r.Err);
  if (r.Action == sniper::kActionExchangeError) return failed("兑换", r.Err);
  if (!r.Exchange) return "兑换: 无应答";
  if (r.Exchange->Success()) return "兑换成功";
  const std::string& msg = r.Exchange->Msg;
  // An empty service message is replaced by a fixed "not successful" word, so the status code
  // always has some text beside it.
  return Cat("兑换: ", msg.empty() ? "未成功" : msg, " (status ", r.Exchange->Status, ")");
}

}  // namespace

std::string CauseText(const Error& err) {
  switch (err.code) {
    case ErrorCode::kCanceled:
      return "已取消";
    case ErrorCode::kDeadline:
      return "超时";
    default:
      return err.message;
  }
}

std::string ResultLine(const sniper::Result& r) {
  return Cat("监控结果: loop=", r.Loop, " uid=", r.UID, " ", outcome(r));
}

}  // namespace quillot::monitor
