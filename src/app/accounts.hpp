// Turning the cookie text (one account per line) into accounts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "sniper/account.hpp"

namespace quillot::app {

// One usable line as the preview sees it; never holds the cookie itself.
struct AccountPreview {
  std::int64_t Line = 0;
  std::int64_t UID = 0;
  bool Valid = false;
  std::string Error;
};

void to_json(nlohmann::ordered_json& j, const AccountPreview& p);

struct cookieLine {
  std::int64_t lineNo = 0;  // 1-based, counting every piece of the text
  std::string text;         // trimmed
};

// Lines split at "\n" only, trimmed; blank and "#" lines are skipped but keep
// their numbers.
std::vector<cookieLine> splitCookieLines(std::string_view cookieText);

// Every usable line must yield a positive user id; the first that does not
// rejects the whole text.
Result<std::vector<sniper::Account>> parseAccounts(std::string_view cookieText);

std::vector<AccountPreview> previewAccounts(std::string_view cookieText);

}  // namespace quillot::app
