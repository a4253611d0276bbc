// Pieces of a log line or error text are joined by the one concatenation
// helper: text as is, integers in decimal.
#pragma once

#include "core/text.hpp"

namespace quillot::transport::wsstext {

using ::quillot::Cat;

}  // namespace quillot::transport::wsstext
