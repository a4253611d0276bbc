// Page files: content types, caching, gzip, the built-in tree, and a page
// folder that nothing outside of it can be read through.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "bridge_client.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"

namespace quillot::shell {
namespace {

using testing::HttpReply;
using testing::Send;

// Decodes only the gzip wrapper (16 + MAX_WBITS). It inflates into 16 KiB chunks until inflate
// returns anything but Z_OK. It returns an empty string if setup fails, and "<corrupt>" unless the
// stream reached its end, so a truncated or broken form fails the comparison instead of yielding a
// partial string.
std::string Gunzip(std::string_view data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // Bytes produced this round are the chunk size less what is left, e.g. 14 bytes inflated
    // leaves avail_out at 16370 and appends 14.
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string("<corrupt>");
}

// The third field is sent as the body under content-encoding gzip when the client accepts gzip, as
// the script case shows. An empty one means the plain data is sent even to gzip clients, as the
// stylesheet case shows.
const EmbeddedFile kTree[] = {
    {"index.html", "<!doctype html><title>Quillot</title>", ""},
    {"assets/index-abc123.js", "console.log(1)", "GZIP-BYTES"},
    {"assets/style-def456.css", "body{}", ""},
    {"favicon.svg", "<svg/>", ""},
    {"assets/font.woff2", "wOF2", ""},
};

// EXPECT_TRUE records a failed start but still returns, handing back nullptr so the caller's
// ASSERT_TRUE ends the test.
std::unique_ptr<Bridge> StartWith(std::shared_ptr<const AssetSource> assets) {
  BridgeOptions options;
  options.assets = std::move(assets);
  auto started = Bridge::Start(std::move(options));
  EXPECT_TRUE(started);
  return started ? std::move(*started) : nullptr;
}

TEST(StaticFilesTest, ServesTheTreeWithTypesCachingAndGzip) {
  auto bridge = StartWith(std::make_shared<EmbeddedAssets>(kTree));
  ASSERT_TRUE(bridge);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers gzip{{"Accept-Encoding", "gzip, deflate, br"}};
  constexpr const char* kForever = "public, max-age=31536000, immutable";
  // Hashed files under assets/ get the year-long immutable cache, other files no-cache, and errors
  // no-store. A query string does not change which file is served. "gzip;q=0" refuses gzip, so the
  // plain form is sent. A dot segment is refused rather than resolved. An unknown API path needs
  // the token before anything else and gets 401.
  struct Case {
    const char* target;
    Headers headers;
    int status;
    const char* type;
    const char* cache;
    const char* encoding;
    const char* body;
  } cases[] = {
      {"/",
       {},
       200,
       "text/html; charset=utf-8",
       "no-cache",
       "",
       "<!doctype html><title>Quillot</title>"},
      {"/index.html", gzip, 200, "text/html; charset=utf-8", "no-cache", "",
       "<!doctype html><title>Quillot</title>"},
      {"/?token=x",
       {},
       200,
       "text/html; charset=utf-8",
       "no-cache",
       "",
       "<!doctype html><title>Quillot</title>"},
      {"/assets/index-abc123.js", gzip, 200, "text/javascript; charset=utf-8", kForever, "gzip",
       "GZIP-BYTES"},
      {"/assets/index-abc123.js",
       {},
       200,
       "text/javascript; charset=utf-8",
       kForever,
       "",
       "console.log(1)"},
      {"/assets/index-abc123.js", Headers{{"Accept-Encoding", "br, gzip;q=0"}}, 200,
       "text/javascript; charset=utf-8", kForever, "", "console.log(1)"},
      {"/assets/style-def456.css", gzip, 200, "text/css; charset=utf-8", kForever, "", "body{}"},
      {"/favicon.svg", {}, 200, "image/svg+xml", "no-cache", "", "<svg/>"},
      {"/assets/font.woff2", {}, 200, "font/woff2", kForever, "", "wOF2"},
      {"/assets/", {}, 404, "text/plain", "no-store", "", "not found"},
      {"/missing.js", {}, 404, "text/plain", "no-store", "", "not found"},
      {"/assets/../index.html", {}, 404, "text/plain", "no-store", "", "not found"},
      {"/bad%zzpath", {}, 400, "text/plain", "no-store", "", "bad path"},
      {"/api/unknown",
       {},
       401,
       "application/json",
       "no-store",
       "",
       R"({"error":"访问令牌缺失或错误"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = Send(bridge->Port(), {.target = c.target, .headers = c.headers});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("content-type"), c.type);
    EXPECT_EQ(reply.Header("cache-control"), c.cache);
    EXPECT_EQ(reply.Header("content-encoding"), c.encoding);
    EXPECT_EQ(reply.body, c.body);
  }

  // HEAD reports the length of the index document (15 for the doctype + 7 + 7 + 8 for the title =
  // 37) but sends no body.
  auto head = Send(bridge->Port(), {.method = "HEAD", .target = "/"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "37");
  EXPECT_EQ(head.body, "");
  // Only GET and HEAD are accepted, and a 405 names them in Allow.
  auto post = Send(bridge->Port(), {.method = "POST", .target = "/"});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("allow"), "GET, HEAD");
}

// Whatever tree this build carries (the page or its placeholder): the
// document is there, and every compressed form inflates to its file.
TEST(StaticFilesTest, TheBuiltInTreeHasTheDocumentAndSoundGzipForms) {
  // Every path is relative, and each stored gzip form must be smaller than its file and inflate
  // back to it exactly.
  auto files = EmbeddedFiles();
  ASSERT_FALSE(files.empty());
  bool haveIndex = false;
  for (const auto& file : files) {
    SCOPED_TRACE(std::string(file.path));
    haveIndex = haveIndex || file.path == "index.html";
    EXPECT_FALSE(file.path.starts_with("/"));
    if (!file.gzip.empty()) {
      EXPECT_LT(file.gzip.size(), file.data.size());
      EXPECT_EQ(Gunzip(file.gzip), file.data);
    }
  }
  ASSERT_TRUE(haveIndex);

  // With no asset source, the bridge serves the built-in tree.
  auto bridge = StartWith(nullptr);
  ASSERT_TRUE(bridge);
  auto page = Send(bridge->Port(), {.target = "/", .headers = {{"Accept-Encoding", "gzip"}}});
  EXPECT_EQ(page.status, 200);
  // The body is decoded only if the server chose gzip, so the check holds whether or not the
  // document carries a gzip form.
  const std::string html =
      page.Header("content-encoding") == "gzip" ? Gunzip(page.body) : page.body;
  EXPECT_NE(html.find("<title>Quillot</title>"), std::string::npos);
  EXPECT_NE(html.find("lang=\"zh-CN\""), std::string::npos);
}

class PageFolderTest : public ::testing::Test {
 protected:
  // The folder name holds the process id and test name so concurrent runs do not share it. It is
  // cleared first in case an earlier run left files behind.
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() /
            ("quillot-assets-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_ / "page" / "assets");
    Write(base_ / "page" / "index.html", "<title>dev</title>");
    Write(base_ / "page" / "assets" / "app.js", "dev()");
    Write(base_ / "secret.txt", "SECRET");
    // Two links inside the page folder point outside it: "up" to the parent folder and "leak.txt"
    // to the secret file. Reaching either must fail.
    std::filesystem::create_directory_symlink(base_, base_ / "page" / "up");
    std::filesystem::create_symlink(base_ / "secret.txt", base_ / "page" / "leak.txt");
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  static void Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  std::filesystem::path base_;
};

// Opening succeeds only for an existing folder that holds index.html. The parent without one, a
// missing path and a regular file all fail.
TEST_F(PageFolderTest, OpensOnlyAFolderWithADocument) {
  EXPECT_TRUE(DirectoryAssets::Open(base_ / "page"));
  EXPECT_FALSE(DirectoryAssets::Open(base_));  // no index.html
  EXPECT_FALSE(DirectoryAssets::Open(base_ / "absent"));
  EXPECT_FALSE(DirectoryAssets::Open(base_ / "secret.txt"));
}

// Plain and percent-encoded dot segments, a doubled slash and both links must each give 404 with
// nothing from outside. A folder path gives 404 too. An encoded NUL is rejected as a bad path.
TEST_F(PageFolderTest, ServesItsFilesAndNothingOutsideIt) {
  auto folder = DirectoryAssets::Open(base_ / "page");
  ASSERT_TRUE(folder);
  auto bridge = StartWith(*folder);
  ASSERT_TRUE(bridge);
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/", 200, "<title>dev</title>"},
      {"/assets/app.js", 200, "dev()"},
      {"/../secret.txt", 404, "not found"},
      {"/assets/../../secret.txt", 404, "not found"},
      {"/%2e%2e/secret.txt", 404, "not found"},
      {"/..%2fsecret.txt", 404, "not found"},
      {"/assets/%2e%2e%2f%2e%2e%2fsecret.txt", 404, "not found"},
      {"//etc/passwd", 404, "not found"},
      {"/up/secret.txt", 404, "not found"},  // through a link to the folder above
      {"/leak.txt", 404, "not found"},       // a link to a file outside
      {"/assets", 404, "not found"},
      {"/index.html%00.js", 400, "bad path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = Send(bridge->Port(), {.target = c.target});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // Files from a folder get their content type from the extension, as built-in ones do.
  auto js = Send(bridge->Port(), {.target = "/assets/app.js"});
  EXPECT_EQ(js.Header("content-type"), "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace quillot::shell
