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

// Every call blocks its caller for at most the keyring's time limit; errors
// name the cause (no Secret Service, locked, refused, no answer) and never
// carry a secret.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // Whether the marker item is there.
  virtual Result<bool> Remembering() = 0;
  // The account items (the marker aside), in uid order.
  virtual Result<std::vector<KeyringItem>> Load() = 0;
  // Writes the marker and exactly these items: items of other uids go.
  virtual Status Save(const std::vector<KeyringItem>& items) = 0;
  // Deletes every item of the schema, the marker included.
  virtual Status Clear() = 0;
};

// The Secret Service of the session bus. A call that has not finished after
// timeout is cancelled and answered with a kDeadline error; the caller does
// not wait for it to wind down.
std::shared_ptr<Keyring> NewSecretKeyring(
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace quillot::desktop
