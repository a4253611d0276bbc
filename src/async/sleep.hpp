// A pause that the caller's context can cut short.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "async/context.hpp"

namespace quillot {

// Completes once d has passed or ctx has ended, whichever comes first; the
// caller reads ctx to tell which. Safe on a pool of several threads.
boost::asio::awaitable<void> SleepFor(ContextPtr ctx, std::chrono::nanoseconds d);

}  // namespace quillot
