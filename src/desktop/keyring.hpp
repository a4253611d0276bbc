// Accounts remembered in the desktop's Secret Service (through libsecret):
// one item per account under the schema io.quillot.Account, keyed by the
// text attribute uid, labelled "Quillot 账号 <uid>", holding the cookie line.
// A marker item of the same schema says that remembering is on, so the
// program finds the setting again at start with no file of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quillot::desktop {

struct KeyringItem {
  std::int64_t uid = 0;
  std::string secret;  // the cookie line
};

// Each call to the Secret Service is bounded by the keyring's time limit
// (a save makes one call per item); errors name the cause (no Secret Service
// (kUnavailable), locked, refused, no answer (kDeadline)) and never carry a
// secret. A failure never deletes anything.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // Whether the marker item is there.
  virtual Result<bool> Remembering() = 0;
  // The account items (the marker aside), in uid order; an error when any of
  // them is locked, never fewer items than there are.
  virtual Result<std::vector<KeyringItem>> Load() = 0;
  // Writes these items, then the marker, then removes items of other uids.
  // On a failure the items saved before are still there (some may already
  // hold their new line).
  virtual Status Save(const std::vector<KeyringItem>& items) = 0;
  // Deletes every item of the schema, the marker included.
  virtual Status Clear() = 0;
};

// The Secret Service of the session bus. A libsecret call that has not
// finished after timeout is cancelled and answered with a kDeadline error;
// it runs on the caller's thread, so nothing of it goes on afterwards.
std::shared_ptr<Keyring> NewSecretKeyring(
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace quillot::desktop
