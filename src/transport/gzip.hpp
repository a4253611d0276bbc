// gzip handling for response bodies: the service may compress a body without
// saying so in its headers, so bodies are recognised by their magic bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillot::transport {

// Upper bound for a decompressed body; a few kilobytes are normal, so this
// only stops a small compressed body from inflating into all our memory.
inline constexpr std::size_t kMaxInflatedBody = 16 * 1024 * 1024;

// True when data is at least 2 bytes long and starts with 0x1F 0x8B.
bool LooksGzipped(std::string_view data);

// Decompresses one gzip stream (members that follow it are decompressed too).
// Fails on corrupt or truncated input and when the output would exceed limit.
Result<std::string> Gunzip(std::string_view data, std::size_t limit = kMaxInflatedBody);

}  // namespace quillot::transport
