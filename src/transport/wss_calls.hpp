// The part of a WebSocket session that does no I/O: the table of calls that
// wait for an answer, matched by the request id inside the response packet,
// the queue of messages that wait for their turn on the wire, and the end of
// the session as those calls see it. The session drives it from its socket;
// tests drive it with bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "async/context.hpp"
#include "core/error.hpp"
#include "taf/type.hpp"
#include "transport/wss_frame.hpp"
#include "wup/wup.hpp"

namespace quillot::transport {

inline constexpr std::string_view kWSSClosed = "wss closed";

// The result delivered to one waiting call.
struct rpcResult {
  std::optional<wup::Response> resp;
  std::optional<Error> err;
};

class WSSCalls {
 public:
  // Room for exactly one result, so delivering never blocks the reader.
  using Slot =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, rpcResult)>;

  // ---- waiting calls; any thread ----

  // A fresh slot under requestID (a later registration with the same id
  // replaces an earlier one). Fails with the end error once the session ended,
  // so no call can wait on a session that will never answer.
  Result<std::shared_ptr<Slot>> Register(const boost::asio::any_io_executor& ex,
                                         std::int32_t requestID);
  // Drops requestID's entry when it is still slot: a later call that reused
  // the id owns it otherwise.
  void Remove(std::int32_t requestID, const std::shared_ptr<Slot>& slot);
  // Hands result to the call waiting for requestID; false when none waits.
  bool Resolve(std::int32_t requestID, rpcResult result);
  std::size_t Pending() const;

  // Ends the session once: the first caller's cause (none: ended by Close)
  // becomes the end error, and every waiting call gets it. Returns false when
  // the session had ended already.
  bool End(std::optional<Error> cause);
  bool Ended() const;
  // The cause the session ended with, or "wss closed" after Close (or while
  // it still runs, for a caller that found its slot shut).
  Error EndError() const;

  // One incoming binary message: a response packet goes to its call. Returns
  // the log line the message asks for, if any.
  std::optional<std::string> Receive(taf::ByteView message);

  // ---- the write queue; one thread at a time (the session's strand) ----

  // A message waiting for its turn. done receives the write's error, and an
  // empty result on success when reportSuccess is set (a call waits for its
  // answer instead, so only a failure concerns it).
  struct WriteJob {
    taf::ByteBuffer payload;
    ContextPtr ctx;
    std::shared_ptr<Slot> done;
    bool reportSuccess = false;
    std::uint64_t ticket = 0;
    // A message (compressed when agreed) or a control frame's payload.
    WSSOpcode opcode = WSSOpcode::kBinary;
  };

  // Any thread.
  std::uint64_t NewTicket() { return nextTicket_.fetch_add(1, std::memory_order_relaxed); }
  // Queues job; returns the job to put on the wire now when the wire was idle.
  // Jobs whose context ended, or every job once the session ended, are
  // answered here and never reach the wire.
  WriteJob* Push(WriteJob job);
  // The job on the wire finished with ec; reports it and returns the next job
  // to put on the wire, if any. The pointer stays valid until the next call.
  WriteJob* Written(const boost::system::error_code& ec);
  // Ticket of the job on the wire; 0 when the wire is idle.
  std::uint64_t Writing() const { return writing_ ? queue_.front().ticket : 0; }

 private:
  WriteJob* next();

  mutable std::mutex pendingMu_;  // guards pending_ and cause_; never held while delivering
  std::map<std::int32_t, std::shared_ptr<Slot>> pending_;
  bool ended_ = false;
  std::optional<Error> cause_;

  std::deque<WriteJob> queue_;  // front is on the wire while writing_
  bool writing_ = false;
  std::atomic<std::uint64_t> nextTicket_{1};
};

}  // namespace quillot::transport
