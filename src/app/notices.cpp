/*
 * Builds the titles and bodies of notices from lists of grants; grant and summary notices share
 * one line formatter, so both list grants the same way.
 */
#include "app/notices.hpp"

#include "core/text.hpp"
#include "app/oplog.hpp"

namespace quillot::app {

namespace {

// A notification bubble shows a few lines; a push service may cap the length.
constexpr std::size_t kMaxLines = 10;

std::string lines(std::span<const Grant> grants) {
  std::string body;
  // With 13 grants, 10 lines are written and the tail adds a count of the 3 not shown.
  const std::size_t shown = std::min(grants.size(), kMaxLines);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& g = grants[i];
    if (!body.empty()) body.push_back('\n');
    body += Cat("uid=", g.UID, " 奖品=", g.Prize, " 时间=", FormatLogTime(g.At), " 轮次=", g.Loop);
  }
  if (grants.size() > shown) body += Cat("\n… 另有 ", grants.size() - shown, " 条");
  return body;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Notice& n) {
  j = nlohmann::ordered_json{{"title", n.Title}, {"body", n.Body}};
}

Notice GrantNotice(std::span<const Grant> grants) {
  // A single grant gets the bare title; several get their count appended.
  std::string title =
      grants.size() == 1 ? std::string("兑换成功") : Cat("兑换成功 ", grants.size(), " 个");
  return {std::move(title), lines(grants)};
}

Notice SummaryNotice(std::span<const Grant> grants) {
  return {Cat("监控结束: 兑换成功 ", grants.size(), " 个"), lines(grants)};
}

Notice TestNotice() {
  return {"Quillot 测试通知", "通知设置可用"};
}

}  // namespace quillot::app
