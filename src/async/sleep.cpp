#include "async/sleep.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillot {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> firstOf(ContextPtr ctx, std::chrono::nanoseconds d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await (ctx->Wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace

asio::awaitable<void> SleepFor(ContextPtr ctx, std::chrono::nanoseconds d) {
  if (ctx->Done()) co_return;
  // The two waits run on a strand of their own: the winner cancels the loser
  // from its own handler, which must never run beside the loser's completion
  // on another thread of the pool (the cancellation slot is not thread-safe).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, firstOf(std::move(ctx), d), asio::use_awaitable);
}

}  // namespace quillot
