#include "desktop/keyring.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "core/text.hpp"
#include "desktop/bus.hpp"

namespace quillot::desktop {

namespace {

using namespace std::chrono_literals;

// The marker's uid value: never a number, so never an account.
constexpr const char* kMarkerUID = "remember";
constexpr const char* kMarkerLabel = "Quillot 记住账号";
constexpr const char* kMarkerSecret = "on";

const SecretSchema* accountSchema() {
  static const SecretSchema schema = {
      "io.quillot.Account",
      SECRET_SCHEMA_NONE,
      {{"uid", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// The cause in words the user can act on; GLib's own text follows it.
Error keyringError(GError* err) {
  if (!err) return Error(ErrorCode::kStatus, "钥匙环拒绝了请求");
  std::string cause;
  ErrorCode code = ErrorCode::kStatus;
  gchar* remote = g_dbus_error_get_remote_error(err);
  const std::string remoteName = remote ? remote : "";
  g_free(remote);
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    cause = "钥匙环没有及时回答";
    code = ErrorCode::kDeadline;
  } else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
             remoteName == "org.freedesktop.DBus.Error.ServiceUnknown") {
    cause = "没有可用的 Secret Service (org.freedesktop.secrets)";
    code = ErrorCode::kUnavailable;
  } else if (g_error_matches(err, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
             remoteName == "org.freedesktop.Secret.Error.IsLocked") {
    cause = "钥匙环已锁定";
  } else if (err->domain == G_IO_ERROR || err->domain == G_DBUS_ERROR) {
    cause = "无法连接会话总线上的钥匙环";
    code = ErrorCode::kTransport;
  } else {
    cause = "钥匙环拒绝了请求";
  }
  return Error(code, Cat(cause, ": ", TakeMessage(err)));
}

GHashTable* attributes(const char* uid) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  if (uid) g_hash_table_insert(table, g_strdup("uid"), g_strdup(uid));
  return table;
}

// Runs fn(cancel) on the caller's thread while a watchdog cancels it once
// timeout has passed; the watchdog is joined before this returns, so no
// thread of ours outlives the call. Each libsecret call gets a limit of its
// own: a save of many accounts, or an unlock the user answers, is not cut
// by a limit meant for one call.
template <class T>
Result<T> bounded(std::chrono::milliseconds timeout,
                  const std::function<Result<T>(GCancellable*)>& fn) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool fired = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return done; })) {
      fired = true;
      g_cancellable_cancel(cancel);
    }
  });
  auto result = fn(cancel);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  g_object_unref(cancel);
  if (fired && !result)
    return Fail(ErrorCode::kDeadline,
                Cat("钥匙环在 ", timeout.count(), " ms 内没有回答 (会话总线无响应)"));
  return result;
}

using Limit = std::chrono::milliseconds;

Status store(const char* uid, const std::string& label, const std::string& secret, Limit limit) {
  auto r = bounded<std::monostate>(limit, [&](GCancellable* cancel) -> Result<std::monostate> {
    GError* err = nullptr;
    GHashTable* attrs = attributes(uid);
    const gboolean ok =
        secret_password_storev_sync(accountSchema(), attrs, SECRET_COLLECTION_DEFAULT,
                                    label.c_str(), secret.c_str(), cancel, &err);
    g_hash_table_unref(attrs);
    if (!ok) return std::unexpected(keyringError(err));
    return std::monostate{};
  });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

// uid nullptr clears every item of the schema.
Status clear(const char* uid, Limit limit) {
  auto r = bounded<std::monostate>(limit, [&](GCancellable* cancel) -> Result<std::monostate> {
    GError* err = nullptr;
    GHashTable* attrs = attributes(uid);
    secret_password_clearv_sync(accountSchema(), attrs, cancel, &err);
    g_hash_table_unref(attrs);
    // Nothing to delete is no error.
    if (err) return std::unexpected(keyringError(err));
    return std::monostate{};
  });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

struct Found {
  std::string uid;
  std::string secret;
};

// Every item of the schema with its uid attribute; secrets only when asked.
// Locked items are not unlocked here: that would need a prompt, which a
// program with no prompter would wait on until the time limit. A locked item
// whose secret is wanted fails the whole load: answering fewer accounts than
// are remembered would let the next save delete the others.
enum class Secrets { kLeaveOut, kLoad };

Result<std::vector<Found>> readSecrets(GList* items, Secrets secrets, Limit limit) {
  std::vector<Found> out;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretRetrievable*>(l->data);
    GHashTable* got = secret_retrievable_get_attributes(item);
    const auto* uid = static_cast<const char*>(g_hash_table_lookup(got, "uid"));
    Found f{uid ? uid : "", ""};
    g_hash_table_unref(got);
    if (secrets == Secrets::kLoad && f.uid != kMarkerUID) {
      if (SECRET_IS_ITEM(item) && secret_item_get_locked(SECRET_ITEM(item)))
        return Fail(ErrorCode::kStatus, "钥匙环已锁定: 账号条目未解锁");
      auto value = bounded<std::string>(limit, [&](GCancellable* cancel) -> Result<std::string> {
        GError* err = nullptr;
        SecretValue* v = secret_retrievable_retrieve_secret_sync(item, cancel, &err);
        if (!v) return std::unexpected(keyringError(err));
        const gchar* text = secret_value_get_text(v);
        std::string secret = text ? text : "";
        secret_value_unref(v);
        return secret;
      });
      if (!value) return std::unexpected(value.error());
      f.secret = std::move(*value);
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Found>> search(Secrets secrets, Limit limit) {
  auto items = bounded<GList*>(limit, [&](GCancellable* cancel) -> Result<GList*> {
    GError* err = nullptr;
    GHashTable* attrs = attributes(nullptr);
    GList* found = secret_password_searchv_sync(
        accountSchema(), attrs,
        static_cast<SecretSearchFlags>(
            SECRET_SEARCH_ALL | (secrets == Secrets::kLoad ? SECRET_SEARCH_LOAD_SECRETS : 0)),
        cancel, &err);
    g_hash_table_unref(attrs);
    if (err) {
      g_list_free_full(found, g_object_unref);
      return std::unexpected(keyringError(err));
    }
    return found;
  });
  if (!items) return std::unexpected(items.error());
  auto out = readSecrets(*items, secrets, limit);
  g_list_free_full(*items, g_object_unref);
  return out;
}

std::optional<std::int64_t> parseUID(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

bool savedUID(const std::vector<KeyringItem>& items, std::string_view uidText) {
  auto uid = parseUID(uidText);
  return uid && std::any_of(items.begin(), items.end(),
                            [&](const KeyringItem& i) { return i.uid == *uid; });
}

class SecretKeyring final : public Keyring {
 public:
  explicit SecretKeyring(Limit timeout) : timeout_(timeout) {}

  Result<bool> Remembering() override {
    auto found = search(Secrets::kLeaveOut, timeout_);
    if (!found) return std::unexpected(found.error());
    return std::any_of(found->begin(), found->end(),
                       [](const Found& f) { return f.uid == kMarkerUID; });
  }

  Result<std::vector<KeyringItem>> Load() override {
    auto found = search(Secrets::kLoad, timeout_);
    if (!found) return std::unexpected(found.error());
    std::vector<KeyringItem> out;
    for (auto& f : *found) {
      auto uid = parseUID(f.uid);
      if (uid && !f.secret.empty()) out.push_back({*uid, std::move(f.secret)});
    }
    std::sort(out.begin(), out.end(),
              [](const KeyringItem& a, const KeyringItem& b) { return a.uid < b.uid; });
    return out;
  }

  // The new items first, then the marker, and only then the removal of uids
  // no longer saved: whatever step fails, what was saved before is still
  // there (an item may already hold its new line), and items written before
  // the marker are no setting of the program's until it is there.
  Status Save(const std::vector<KeyringItem>& items) override {
    for (const auto& item : items) {
      const std::string uid = std::to_string(item.uid);
      if (auto st = store(uid.c_str(), Cat("Quillot 账号 ", uid), item.secret, timeout_); !st)
        return st;
    }
    if (auto st = store(kMarkerUID, kMarkerLabel, kMarkerSecret, timeout_); !st) return st;
    auto found = search(Secrets::kLeaveOut, timeout_);
    if (!found) return std::unexpected(found.error());
    for (const auto& f : *found) {
      if (f.uid == kMarkerUID || savedUID(items, f.uid)) continue;
      if (auto st = clear(f.uid.c_str(), timeout_); !st) return st;
    }
    return Ok();
  }

  Status Clear() override { return clear(nullptr, timeout_); }

 private:
  Limit timeout_;
};

}  // namespace

std::shared_ptr<Keyring> NewSecretKeyring(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretKeyring>(timeout);
}

}  // namespace quillot::desktop
