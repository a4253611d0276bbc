// Runs a record's field operations in order and stops at the first failure,
// whose error is passed on unchanged.
#pragma once

#include "core/error.hpp"

namespace quillot::huya::detail {

template <class... Ops>
::quillot::Status sequence(Ops&&... ops) {
  ::quillot::Status s;
  static_cast<void>((static_cast<bool>(s = ops()) && ...));
  return s;
}

}  // namespace quillot::huya::detail
