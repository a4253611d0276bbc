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
    code = ErrorCode::kTransport;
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

Status store(const char* uid, const std::string& label, const std::string& secret,
             GCancellable* cancel) {
  GError* err = nullptr;
  GHashTable* attrs = attributes(uid);
  const gboolean ok = secret_password_storev_sync(accountSchema(), attrs, SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), secret.c_str(), cancel, &err);
  g_hash_table_unref(attrs);
  if (!ok) return std::unexpected(keyringError(err));
  return Ok();
}

// uid nullptr clears every item of the schema.
Status clear(const char* uid, GCancellable* cancel) {
  GError* err = nullptr;
  GHashTable* attrs = attributes(uid);
  secret_password_clearv_sync(accountSchema(), attrs, cancel, &err);
  g_hash_table_unref(attrs);
  // Nothing to delete is no error.
  if (err) return std::unexpected(keyringError(err));
  return Ok();
}

struct Found {
  std::string uid;
  std::string secret;
};

// Every item of the schema with its uid attribute; secrets only when asked.
// Locked items are not unlocked here: that would need a prompt, which a
// program with no prompter would wait on until the time limit.
enum class Secrets { kLeaveOut, kLoad };

Result<std::vector<Found>> search(Secrets secrets, GCancellable* cancel) {
  GError* err = nullptr;
  GHashTable* attrs = attributes(nullptr);
  GList* items = secret_password_searchv_sync(
      accountSchema(), attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                     (secrets == Secrets::kLoad ? SECRET_SEARCH_LOAD_SECRETS : 0)),
      cancel, &err);
  g_hash_table_unref(attrs);
  if (err) return std::unexpected(keyringError(err));
  std::vector<Found> out;
  std::optional<Error> failed;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretRetrievable*>(l->data);
    GHashTable* got = secret_retrievable_get_attributes(item);
    const auto* uid = static_cast<const char*>(g_hash_table_lookup(got, "uid"));
    Found f{uid ? uid : "", ""};
    g_hash_table_unref(got);
    if (secrets == Secrets::kLoad && !failed) {
      GError* serr = nullptr;
      SecretValue* value = secret_retrievable_retrieve_secret_sync(item, cancel, &serr);
      if (!value) {
        failed = keyringError(serr);
      } else {
        const gchar* text = secret_value_get_text(value);
        if (text) f.secret = text;
        secret_value_unref(value);
      }
    }
    out.push_back(std::move(f));
  }
  g_list_free_full(items, g_object_unref);
  if (failed) return std::unexpected(*failed);
  return out;
}

std::optional<std::int64_t> parseUID(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// Runs fn on a thread of its own and waits at most timeout for it. On time
// out the call is cancelled and left to wind down by itself: a hung bus
// holds that thread, never the caller.
template <class T>
Result<T> bounded(std::chrono::milliseconds timeout, std::function<Result<T>(GCancellable*)> fn) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
    GCancellable* cancel = g_cancellable_new();
    ~State() { g_object_unref(cancel); }
  };
  auto st = std::make_shared<State>();
  std::thread([st, fn = std::move(fn)] {
    auto r = fn(st->cancel);
    {
      std::lock_guard lock(st->mu);
      st->result = std::move(r);
    }
    st->cv.notify_one();
  }).detach();
  std::unique_lock lock(st->mu);
  if (!st->cv.wait_for(lock, timeout, [&] { return st->result.has_value(); })) {
    g_cancellable_cancel(st->cancel);
    return Fail(ErrorCode::kDeadline,
                Cat("钥匙环在 ", timeout.count(), " ms 内没有回答 (会话总线无响应)"));
  }
  return std::move(*st->result);
}

Status toStatus(Result<std::monostate> r) {
  if (!r) return std::unexpected(r.error());
  return Ok();
}

class SecretKeyring final : public Keyring {
 public:
  explicit SecretKeyring(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Result<bool> Remembering() override {
    return bounded<bool>(timeout_, [](GCancellable* cancel) -> Result<bool> {
      auto found = search(Secrets::kLeaveOut, cancel);
      if (!found) return std::unexpected(found.error());
      return std::any_of(found->begin(), found->end(),
                         [](const Found& f) { return f.uid == kMarkerUID; });
    });
  }

  Result<std::vector<KeyringItem>> Load() override {
    return bounded<std::vector<KeyringItem>>(
        timeout_, [](GCancellable* cancel) -> Result<std::vector<KeyringItem>> {
          auto found = search(Secrets::kLoad, cancel);
          if (!found) return std::unexpected(found.error());
          std::vector<KeyringItem> out;
          for (auto& f : *found) {
            auto uid = parseUID(f.uid);
            if (uid && !f.secret.empty()) out.push_back({*uid, std::move(f.secret)});
          }
          std::sort(out.begin(), out.end(),
                    [](const KeyringItem& a, const KeyringItem& b) { return a.uid < b.uid; });
          return out;
        });
  }

  Status Save(const std::vector<KeyringItem>& items) override {
    return toStatus(
        bounded<std::monostate>(timeout_, [items](GCancellable* cancel) -> Result<std::monostate> {
          // The marker first: should a later step fail, the caller
          // clears everything anyway.
          if (auto st = store(kMarkerUID, kMarkerLabel, kMarkerSecret, cancel); !st)
            return std::unexpected(st.error());
          for (const auto& item : items) {
            const std::string uid = std::to_string(item.uid);
            if (auto st = store(uid.c_str(), Cat("Quillot 账号 ", uid), item.secret, cancel); !st)
              return std::unexpected(st.error());
          }
          auto found = search(Secrets::kLeaveOut, cancel);
          if (!found) return std::unexpected(found.error());
          for (const auto& f : *found) {
            if (f.uid == kMarkerUID) continue;
            auto uid = parseUID(f.uid);
            const bool kept =
                uid && std::any_of(items.begin(), items.end(),
                                   [&](const KeyringItem& i) { return i.uid == *uid; });
            if (kept) continue;
            if (auto st = clear(f.uid.c_str(), cancel); !st) return std::unexpected(st.error());
          }
          return std::monostate{};
        }));
  }

  Status Clear() override {
    return toStatus(
        bounded<std::monostate>(timeout_, [](GCancellable* cancel) -> Result<std::monostate> {
          if (auto st = clear(nullptr, cancel); !st) return std::unexpected(st.error());
          return std::monostate{};
        }));
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Keyring> NewSecretKeyring(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretKeyring>(timeout);
}

}  // namespace quillot::desktop
