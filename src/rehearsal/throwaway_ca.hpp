// A certificate authority and a loopback server certificate made for one run,
// written into a private folder that is removed with the object.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace quillot::rehearsal {

class ThrowawayCA {
 public:
  // Makes a mode-0700 folder under the temporary directory holding ca.pem
  // (the CA to trust), cert.pem and key.pem (the server's, for 127.0.0.1 and
  // localhost). Fresh P-256 keys, valid for a day; the CA key is never written.
  static Result<ThrowawayCA> Make();

  ThrowawayCA(ThrowawayCA&& other) noexcept;
  ThrowawayCA& operator=(ThrowawayCA&&) = delete;
  ~ThrowawayCA();  // removes the folder

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path CaFile() const { return dir_ / "ca.pem"; }
  std::filesystem::path CertFile() const { return dir_ / "cert.pem"; }
  std::filesystem::path KeyFile() const { return dir_ / "key.pem"; }

 private:
  explicit ThrowawayCA(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace quillot::rehearsal
