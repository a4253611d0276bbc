// The command line's diagnostic lines on standard error.
#include <gtest/gtest.h>

#include "cli/printer.hpp"

namespace quillot::cli {
namespace {

// A notice's body lists one grant per line: the breaks stay breaks, while
// every other control byte still cannot reach the terminal.
TEST(Printer, NoteLinesKeepsLineBreaksOnly) {
  Printer printer(false);
  ::testing::internal::CaptureStderr();
  printer.NoteLines("演练: 通知未发送: 兑换成功 2 个: uid=1 奖品=鸭\nuid=2 \x1b[2J奖品=鸭");
  printer.Note("a\nb");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "演练: 通知未发送: 兑换成功 2 个: uid=1 奖品=鸭\nuid=2 ?[2J奖品=鸭\na?b\n");
}

}  // namespace
}  // namespace quillot::cli
