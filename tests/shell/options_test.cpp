// The shell's own switches.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace quillot::shell {
namespace {

// Test cases pass a braced list of switches; the lists start straight with switches and a bare
// word such as "serve" is refused, so no program name comes first.
Result<ShellOptions> Parse(std::vector<const char*> args) {
  return ParseOptions(args);
}

// Covers both spellings of a value, as the next argument and joined with '=', and 65535 as the
// highest port accepted; with no switches the port stays empty rather than being filled in.
TEST(OptionsTest, ReadsEverySwitch) {
  auto none = Parse({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->serve || none->devtools || none->help || none->assets);
  EXPECT_EQ(none->port, std::nullopt);  // the usual port, kDefaultPort

  auto all = Parse({"--serve", "--port", "8123", "--devtools", "--assets", "web/dist"});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->serve && all->devtools);
  EXPECT_EQ(all->port, 8123);
  EXPECT_EQ(all->assets, std::filesystem::path("web/dist"));

  auto joined = Parse({"--port=65535", "--assets=x"});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->port, 65535);
  EXPECT_EQ(joined->assets, std::filesystem::path("x"));
}

// A missing, too large, negative, half-numeric or empty port all give one message, an empty
// "--assets=" counts as missing, and a switch without its dashes is unknown; messages are compared
// as exact text.
TEST(OptionsTest, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{"--port"}, "--port needs a number from 0 to 65535"},
      {{"--port", "65536"}, "--port needs a number from 0 to 65535"},
      {{"--port", "-1"}, "--port needs a number from 0 to 65535"},
      {{"--port", "80x"}, "--port needs a number from 0 to 65535"},
      {{"--port="}, "--port needs a number from 0 to 65535"},
      {{"--assets"}, "--assets needs a folder"},
      {{"--assets="}, "--assets needs a folder"},
      {{"--window"}, "unknown option: --window"},
      {{"serve"}, "unknown option: serve"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.args);
    // The expected message is streamed so a failure names the case that wrongly parsed.
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

}  // namespace
}  // namespace quillot::shell
