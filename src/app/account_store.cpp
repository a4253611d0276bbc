/*
 * Holds accounts keyed by uid in a vector that keeps the order in which each uid was first added.
 * put is the only place that inserts, and it replaces an existing uid in place. Every public
 * method locks mu_. List copies everything except the cookie, and CookieText joins the cookies
 * into the line format that the cookie parser reads.
 */
#include "app/account_store.hpp"

#include <algorithm>

namespace quillot::app {

// kPasted breaks out to the shared return, so any value outside the enum also yields "pasted".
std::string_view AccountSourceName(AccountSource s) {
  switch (s) {
    case AccountSource::kKeyring:
      return "keyring";
    case AccountSource::kLogin:
      return "login";
    case AccountSource::kPasted:
      break;
  }
  return "pasted";
}

void to_json(nlohmann::ordered_json& j, const StoredAccountInfo& a) {
  j = nlohmann::ordered_json{
      {"uid", a.UID}, {"source", AccountSourceName(a.Source)}, {"addedAt", a.AddedAt}};
}

// A linear search by uid; adding 1, 2 and then a new 1 gives [new 1, 2].
void AccountStore::put(std::vector<StoredAccount>& into, StoredAccount account) {
  auto it = std::find_if(into.begin(), into.end(),
                         [&](const StoredAccount& a) { return a.UID == account.UID; });
  if (it == into.end()) {
    into.push_back(std::move(account));
  } else {
    *it = std::move(account);
  }
}

void AccountStore::Replace(std::vector<StoredAccount> accounts) {
  // The new set is built without the lock, so the lock is held only for the swap.
  std::vector<StoredAccount> next;
  for (auto& a : accounts) put(next, std::move(a));
  std::lock_guard lock(mu_);
  accounts_ = std::move(next);
}

void AccountStore::Add(StoredAccount account) {
  std::lock_guard lock(mu_);
  put(accounts_, std::move(account));
}

void AccountStore::Clear() {
  std::lock_guard lock(mu_);
  accounts_.clear();
}

std::vector<StoredAccountInfo> AccountStore::List() const {
  std::lock_guard lock(mu_);
  std::vector<StoredAccountInfo> out;
  out.reserve(accounts_.size());
  for (const auto& a : accounts_) out.push_back({a.UID, a.Source, a.AddedAt});
  return out;
}

std::vector<StoredAccount> AccountStore::All() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller's vector is unaffected by later changes.
  return accounts_;
}

std::string AccountStore::CookieText() const {
  std::lock_guard lock(mu_);
  std::string text;
  // Each cookie ends with "\n"; the last empty piece this leaves is skipped by splitCookieLines.
  for (const auto& a : accounts_) text += a.Cookie + "\n";
  return text;
}

bool AccountStore::Empty() const {
  std::lock_guard lock(mu_);
  return accounts_.empty();
}

}  // namespace quillot::app
