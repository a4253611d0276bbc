// The accounts the program holds between calls: pasted and saved, loaded from
// the keyring, or added by logging in. An operation whose cookie text is empty
// uses these. Nothing here ever hands a cookie to the page.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillot::app {

// Where a stored account came from.
enum class AccountSource { kKeyring, kLogin, kPasted };

std::string_view AccountSourceName(AccountSource s);  // "keyring", "login", "pasted"

struct StoredAccount {
  std::int64_t UID = 0;
  std::string Cookie;  // the whole line; stays in memory and in the keyring only
  AccountSource Source = AccountSource::kPasted;
  std::string AddedAt;  // local time, as the log writes it
};

// What the page may see of a stored account: everything but the cookie.
struct StoredAccountInfo {
  std::int64_t UID = 0;
  AccountSource Source = AccountSource::kPasted;
  std::string AddedAt;
};

void to_json(nlohmann::ordered_json& j, const StoredAccountInfo& a);

// A set of accounts, one per uid, in the order they were first added. Safe
// from any thread.
class AccountStore {
 public:
  // Replaces the whole set; a uid given twice keeps its later line.
  void Replace(std::vector<StoredAccount> accounts);
  // Adds one account; one with the same uid is replaced in its place.
  void Add(StoredAccount account);
  void Clear();

  std::vector<StoredAccountInfo> List() const;
  std::vector<StoredAccount> All() const;
  // The cookie lines, one per line, as an operation's cookie text.
  std::string CookieText() const;
  bool Empty() const;

 private:
  static void put(std::vector<StoredAccount>& into, StoredAccount account);

  mutable std::mutex mu_;  // guards accounts_
  std::vector<StoredAccount> accounts_;
};

}  // namespace quillot::app
