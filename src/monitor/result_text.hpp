// A runner result as a person reads it in the log: what became of the
// account's attempt, and why, in words rather than raw error texts.
#pragma once

#include <string>

#include "core/error.hpp"
#include "sniper/sniper.hpp"

namespace quillot::monitor {

// The cause of a failed call: "已取消" and "超时" by its code, the error's
// own text for anything else.
std::string CauseText(const Error& err);

// "监控结果: loop=1 uid=1001 兑换: 库存不足 (status 410)" and the like.
std::string ResultLine(const sniper::Result& r);

}  // namespace quillot::monitor
