// The facade's stored accounts and their copy in the keyring.
#include <chrono>

#include "app/app.hpp"
#include "core/text.hpp"

namespace quillot::app {

namespace {

std::string now() {
  return FormatLogTime(std::chrono::system_clock::now());
}

std::vector<desktop::KeyringItem> keyringItems(const std::vector<StoredAccount>& accounts) {
  std::vector<desktop::KeyringItem> items;
  items.reserve(accounts.size());
  for (const auto& a : accounts) items.push_back({a.UID, a.Cookie});
  return items;
}

}  // namespace

std::vector<StoredAccountInfo> App::StoredAccounts() const {
  return accounts_.List();
}

void App::emitAccounts() {
  emit(kEventStoredAccounts,
       nlohmann::ordered_json{{"remember", remember_.load()}, {"accounts", accounts_.List()}});
}

void App::SetKeyring(std::shared_ptr<desktop::Keyring> keyring) {
  std::lock_guard lock(accountsMu_);
  keyring_ = std::move(keyring);
}

Status App::syncKeyring() {
  if (!remember_) return Ok();
  auto st = keyring_->Save(keyringItems(accounts_.All()));
  if (st) return Ok();
  addLog(kLevelError, "钥匙环未更新, 其中原有的账号保持不变: " + st.error().message);
  return st;
}

Result<std::vector<AccountPreview>> App::StoreAccounts(std::string_view cookieText) {
  auto parsed = parseAccounts(cookieText);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<StoredAccount> next;
  const std::string at = now();
  for (auto& a : *parsed) next.push_back({a.UID, std::move(a.Cookie), AccountSource::kPasted, at});
  Status st;
  {
    std::lock_guard lock(accountsMu_);
    accounts_.Replace(std::move(next));
    st = syncKeyring();
  }
  addLog(kLevelInfo, Cat("已保存账号: ", accounts_.List().size(), " 个"));
  emitAccounts();
  if (!st)
    return Fail(st.error().code,
                "账号已保存在本次运行中, 但未能写入钥匙环 (钥匙环中原有的账号保持不变): " +
                    st.error().message);
  return previewAccounts(cookieText);
}

Status App::ForgetAccounts() {
  Status st;
  {
    std::lock_guard lock(accountsMu_);
    accounts_.Clear();
    st = syncKeyring();
  }
  addLog(kLevelInfo, "已清除保存的账号");
  emitAccounts();
  if (!st)
    return Fail(st.error().code, "已清除本次运行中的账号, 但未能清除钥匙环: " + st.error().message);
  return Ok();
}

Result<bool> App::SetRememberAccounts(bool on) {
  Status st;
  {
    std::lock_guard lock(accountsMu_);
    if (!keyring_) {
      remember_ = false;
      return Fail(ErrorCode::kInvalidInput, "无法记住账号: 没有可用的钥匙环");
    }
    if (on) {
      st = turnRememberingOn();
    } else {
      remember_ = false;
      st = keyring_->Clear();
    }
  }
  emitAccounts();
  if (!st) {
    const std::string what = on ? "无法记住账号: " : "无法删除钥匙环中的账号: ";
    if (!on) addLog(kLevelError, what + st.error().message);
    return Fail(st.error().code, what + st.error().message);
  }
  addLog(kLevelInfo, on ? "记住账号已开启" : "记住账号已关闭, 钥匙环中的账号已删除");
  return on;
}

Status App::turnRememberingOn() {
  // What the keyring remembers comes first: a keyring locked at start still
  // holds accounts that a save of memory alone would delete.
  std::size_t loaded = 0;
  if (auto st = loadKeyringLocked(loaded); !st) return st;
  if (remember_) return syncKeyring();
  remember_ = true;
  auto st = keyring_->Save(keyringItems(accounts_.All()));
  if (st) return Ok();
  remember_ = false;
  // The keyring held no setting of ours before: what this save wrote of it
  // goes again, so no cookie stays behind a switch that shows off.
  (void)keyring_->Clear();
  return st;
}

namespace {

// How often a keyring that was locked at start is asked again.
constexpr auto kKeyringRetry = std::chrono::seconds(2);

}  // namespace

void App::StartLoadingRememberedAccounts() {
  std::lock_guard lock(accountsMu_);
  if (!keyring_ || loader_.joinable()) return;
  // The window must not wait on the keyring: its accounts arrive as an event.
  // A locked keyring is asked again until it opens (or the setting is turned
  // on, which loads it first); with no Secret Service there is nothing to wait for.
  loader_ = std::thread([this] {
    bool first = true;
    for (;;) {
      auto st = loadRemembered(first ? LoadLog::kFailure : LoadLog::kQuiet);
      first = false;
      if (st || st.error().Is(ErrorCode::kUnavailable)) return;
      std::unique_lock wait(loaderMu_);
      if (loaderWake_.wait_for(wait, kKeyringRetry, [this] { return loaderStop_; })) return;
    }
  });
}

Status App::loadKeyringLocked(std::size_t& loaded) {
  if (keyringLoaded_) return Ok();
  auto on = keyring_->Remembering();
  if (!on) return std::unexpected(on.error());
  if (*on) {
    auto items = keyring_->Load();
    if (!items) return std::unexpected(items.error());
    std::vector<StoredAccount> next;
    const std::string at = now();
    for (auto& item : *items)
      next.push_back({item.uid, std::move(item.secret), AccountSource::kKeyring, at});
    loaded = next.size();
    // Accounts added in memory meanwhile stay, in place of a loaded line.
    for (auto& held : accounts_.All()) next.push_back(std::move(held));
    accounts_.Replace(std::move(next));
    remember_ = true;
  }
  keyringLoaded_ = true;
  return Ok();
}

Status App::LoadRememberedAccounts() {
  return loadRemembered(LoadLog::kFailure);
}

Status App::loadRemembered(LoadLog log) {
  Status st;
  std::size_t loaded = 0;
  bool already = false;
  {
    std::lock_guard lock(accountsMu_);
    if (!keyring_) return Ok();
    already = keyringLoaded_;
    st = loadKeyringLocked(loaded);
    // Accounts added while the keyring was locked join it now.
    if (st && !already && remember_ && accounts_.All().size() > loaded) st = syncKeyring();
  }
  if (!st) {
    if (log == LoadLog::kQuiet) return st;
    // With no Secret Service at all there is nothing the user could have
    // turned on: that is no fault worth a line at every start.
    addLog(st.error().Is(ErrorCode::kUnavailable) ? kLevelDebug : kLevelError,
           "无法从钥匙环载入账号: " + st.error().message);
    return st;
  }
  if (already) return Ok();
  if (remember_) addLog(kLevelInfo, Cat("已从钥匙环载入账号: ", loaded, " 个"));
  emitAccounts();
  return Ok();
}

}  // namespace quillot::app
