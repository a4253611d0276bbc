// The io_context every network task runs on, driven by a small thread pool.
#pragma once

#include <cstddef>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quillot {

class Runtime {
 public:
  // threads == 0 picks the number of cores, at least 2.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();  // stops and joins
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  void Stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs a coroutine on ex and blocks the calling thread (never a pool thread)
// until it completes. The coroutine must not throw; its value is returned.
template <class T>
T BlockOn(boost::asio::any_io_executor ex, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

}  // namespace quillot
