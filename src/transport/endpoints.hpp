// Where the activity service is reached. The RPC endpoint can be replaced for
// development (tests, rehearsal against the simulated service) through the
// QUILLOT_RPC_ENDPOINT environment variable; nothing else changes it.
#pragma once

#include <string>
#include <string_view>

namespace quillot::transport {

inline constexpr std::string_view kBuiltinEndpoint = "https://wup.huya.com/";
// Sent as Origin, and with "/" appended as Referer.
inline constexpr std::string_view kPageOrigin = "https://hd.huya.com";
// Where a user logs in on the web, on the page origin: the session cookies
// it leaves behind are the ones the RPC endpoint is sent.
inline constexpr std::string_view kLoginPage = "https://hd.huya.com/";
inline constexpr std::string_view kDefaultWSSHost = "cdnws.api.huya.com";

// The built-in endpoint, or QUILLOT_RPC_ENDPOINT when set and not empty. The
// variable is read once, on first use, and kept for the life of the process.
// The program itself hands its clients an endpoint as an option; this is the
// fallback of a client made without one (the load tool, tests).
const std::string& DefaultEndpoint();

}  // namespace quillot::transport
