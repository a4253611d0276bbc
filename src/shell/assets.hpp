// Where the bridge finds the page files: the tree carried in the program, or a
// folder on disk while the page is being developed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/embedded_files.hpp"

namespace quillot::shell {

struct Asset {
  std::string_view body;
  std::string_view gzip;  // empty when there is no compressed form
  std::string_view contentType;
  std::shared_ptr<const std::string> owner;  // keeps body alive when it was read from disk
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // path is the decoded URL path ("/", "/assets/app.js"); "/" means index.html.
  // Anything that would leave the web root is simply not found.
  virtual std::optional<Asset> Find(std::string_view path) const = 0;
};

class EmbeddedAssets final : public AssetSource {
 public:
  explicit EmbeddedAssets(std::span<const EmbeddedFile> files = EmbeddedFiles());
  std::optional<Asset> Find(std::string_view path) const override;

 private:
  std::span<const EmbeddedFile> files_;
};

class DirectoryAssets final : public AssetSource {
 public:
  // Fails unless root is a folder holding index.html.
  static Result<std::shared_ptr<DirectoryAssets>> Open(const std::filesystem::path& root);
  std::optional<Asset> Find(std::string_view path) const override;

 private:
  explicit DirectoryAssets(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;  // canonical
};

// Content type by file extension; unknown ones are served as octet streams.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace quillot::shell
