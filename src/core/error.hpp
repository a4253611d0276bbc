// Errors are values: every fallible operation returns Result<T> or Status.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quillot {

// What kind of failure an Error is. Callers branch on this, never on the
// wording, which belongs to the user.
enum class ErrorCode {
  kUnknown,       // no more specific kind applies
  kCanceled,      // the caller's context was canceled
  kDeadline,      // the caller's context ran out of time
  kEndOfData,     // input ended before a complete value
  kProtocol,      // a peer sent bytes or answers that break the protocol
  kTransport,     // dialling, TLS, proxy, read or write failed
  kStatus,        // the peer answered with a status that means failure
  kInvalidInput,  // the caller's own input (settings, cookie, argument) is wrong
  kSystem,        // a local resource failed: a file, a child process, a display, randomness
  kUnavailable,   // what was asked for is turned off or not there
  kBusy,          // the same thing is already going on
};

// The text is what the user (or the caller one layer up) sees, unchanged.
struct Error {
  std::string message;
  ErrorCode code = ErrorCode::kUnknown;

  Error() = default;
  Error(ErrorCode c, std::string text) : message(std::move(text)), code(c) {}
  const std::string& what() const noexcept { return message; }
  bool Is(ErrorCode c) const noexcept { return code == c; }
  // The context ended it: canceled or out of time.
  bool IsContextEnd() const noexcept {
    return code == ErrorCode::kCanceled || code == ErrorCode::kDeadline;
  }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(ErrorCode code, std::string text) {
  return std::unexpected<Error>(Error(code, std::move(text)));
}

inline Status Ok() {
  return {};
}

}  // namespace quillot
