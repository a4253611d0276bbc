/*
 * Owns one io_context run by a pool of threads; the work guard keeps the threads running while
 * idle until Stop drops it and stops the context.
 */
#include "async/runtime.hpp"

#include <algorithm>

namespace quillot {

Runtime::Runtime(std::size_t threads) : work_(io_.get_executor()) {
  if (threads == 0) threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  Stop();
}

void Runtime::Stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

}  // namespace quillot
