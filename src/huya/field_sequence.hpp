// Runs a record's field operations in order and stops at the first failure,
// whose error is passed on unchanged.
#pragma once

#include "core/error.hpp"

namespace quillot::huya::detail {

template <class... Ops>
::quillot::Status sequence(Ops&&... ops) {
  ::quillot::Status s;
  ((s = ops(), s.has_value()) && ...);
  return s;
}

}  // namespace quillot::huya::detail
