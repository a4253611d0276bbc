/*
 * Turns cookie text, one account per line, into accounts. splitCookieLines is the shared first
 * step: it trims each piece, drops blank and "#" lines and keeps every line's original number.
 * parseAccounts rejects the whole text at the first line without a positive uid, while
 * previewAccounts reports every line with its own validity.
 */
#include "app/accounts.hpp"

#include "app/config.hpp"
#include "core/text.hpp"
#include "huya/cookie.hpp"

namespace quillot::app {

void to_json(nlohmann::ordered_json& j, const AccountPreview& p) {
  j = nlohmann::ordered_json{{"line", p.Line}, {"uid", p.UID}, {"valid", p.Valid}};
  if (!p.Error.empty()) j["error"] = p.Error;
}

std::vector<cookieLine> splitCookieLines(std::string_view cookieText) {
  std::vector<cookieLine> lines;
  std::int64_t lineNo = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = cookieText.find('\n', pos);
    const std::string_view piece =
        cookieText.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    ++lineNo;
    std::string text(TrimUnicodeSpace(piece));
    if (!text.empty() && text.front() != '#') lines.push_back({lineNo, std::move(text)});
    // The piece after the last "\n" has been handled, so the loop ends here.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

Result<std::vector<sniper::Account>> parseAccounts(std::string_view cookieText) {
  auto lines = splitCookieLines(cookieText);
  if (lines.empty()) return Fail(ErrorCode::kInvalidInput, "Cookie 不能为空");
  std::vector<sniper::Account> accounts;
  accounts.reserve(lines.size());
  for (auto& line : lines) {
    // A uid of zero or below rejects the whole text, naming the line number.
    const std::int64_t uid = huya::ResolveUID(line.text);
    if (uid <= 0)
      return Fail(ErrorCode::kInvalidInput,
                  "第 " + std::to_string(line.lineNo) + " 行 Cookie 无法解析 yyuid/udb_uid");
    accounts.push_back({uid, std::move(line.text)});
  }
  return accounts;
}

std::vector<AccountPreview> previewAccounts(std::string_view cookieText) {
  std::vector<AccountPreview> out;
  // Unlike parseAccounts, an invalid line is reported and the preview goes on.
  for (const auto& line : splitCookieLines(cookieText)) {
    AccountPreview p;
    p.Line = line.lineNo;
    p.UID = huya::ResolveUID(line.text);
    p.Valid = p.UID > 0;
    if (!p.Valid) p.Error = "无法解析 yyuid/udb_uid";
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quillot::app
