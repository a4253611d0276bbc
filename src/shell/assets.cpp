/*
 * Maps URL paths to page files, either from a compiled-in list of embedded files or from a folder
 * on disk, and picks a content type from the extension. Both sources share RelativePath, which
 * turns "/" into index.html and strips one leading slash. The embedded source compares that name
 * exactly. The folder source resolves it on disk and refuses anything that ends up outside its
 * canonical root.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/text.hpp"

namespace quillot::shell {
namespace {

// The page tree is small and flat; dev folders are read per request.
constexpr std::uintmax_t kMaxDiskFile = 64u << 20;

// "/" and "" name the document; otherwise drop the leading slash.
std::string_view RelativePath(std::string_view path) {
  if (path.empty() || path == "/") return "index.html";
  // Only one slash is removed: "//x" becomes "/x", which the folder source refuses as absolute.
  if (path.front() == '/') path.remove_prefix(1);
  return path;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, so "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Lowercased before the lookup, so ".PNG" matches ".png"; only the text after the last dot
  // counts, so "a.tar.gz" is unknown.
  const std::string ext = ToLowerASCII(path.substr(dot));
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

EmbeddedAssets::EmbeddedAssets(std::span<const EmbeddedFile> files) : files_(files) {}

std::optional<Asset> EmbeddedAssets::Find(std::string_view path) const {
  std::string_view rel = RelativePath(path);
  for (const auto& file : files_) {
    // The body views the embedded data directly, so no owner is needed.
    if (file.path == rel) return Asset{file.data, file.gzip, ContentTypeFor(rel), nullptr};
  }
  return std::nullopt;
}

Result<std::shared_ptr<DirectoryAssets>> DirectoryAssets::Open(const std::filesystem::path& root) {
  std::error_code ec;
  // canonical fails for a missing path and resolves symbolic links, giving the absolute root that
  // Find compares against.
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec)) {
    return Fail(ErrorCode::kInvalidInput,
                "assets folder " + root.string() + " is not a readable folder");
  }
  if (!std::filesystem::is_regular_file(canonical / "index.html", ec)) {
    return Fail(ErrorCode::kInvalidInput,
                "assets folder " + root.string() + " holds no index.html");
  }
  return std::shared_ptr<DirectoryAssets>(new DirectoryAssets(std::move(canonical)));
}

std::optional<Asset> DirectoryAssets::Find(std::string_view path) const {
  std::filesystem::path rel(RelativePath(path));
  // Refuse every ".." and absolute form before touching the disk, then check
  // the resolved file (symbolic links included) still lies below the root.
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  auto full = std::filesystem::canonical(root_ / rel, ec);
  if (ec) return std::nullopt;
  // A resolved file outside the root gives a path starting with "..": a link under /srv/web that
  // points to /etc/passwd gives "../../etc/passwd" and is refused. An empty result means no
  // relative path exists.
  auto inside = full.lexically_relative(root_);
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  // This also refuses the root itself, which a path like "/." resolves to.
  if (!std::filesystem::is_regular_file(full, ec)) return std::nullopt;
  auto size = std::filesystem::file_size(full, ec);
  if (ec || size > kMaxDiskFile) return std::nullopt;

  std::ifstream in(full, std::ios::binary);
  if (!in) return std::nullopt;
  auto data = std::make_shared<std::string>(std::istreambuf_iterator<char>(in),
                                            std::istreambuf_iterator<char>());
  // Only a hard stream failure is refused; reaching end of file is the normal way the read ends.
  if (in.bad()) return std::nullopt;
  // body views the shared string's bytes, and owner keeps that string alive for as long as the
  // Asset is held.
  return Asset{*data, {}, ContentTypeFor(full.filename().string()), data};
}

}  // namespace quillot::shell
