// Errors are values: every fallible operation returns Result<T> or Status.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quillot {

// The text is what the user (or the caller one layer up) sees, unchanged.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  const std::string& what() const noexcept { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

inline Status Ok() {
  return {};
}

}  // namespace quillot
