/*
 * Waiting calls each own a one-result channel, kept in a map by request id under pendingMu_.
 * Register adds one, and Resolve or End takes it out of the map and only then fills it, so no lock
 * is held while a result is delivered. Receive decodes an incoming command and routes a WUP
 * response through Resolve. The write queue has no lock: Push and Written hand the session its
 * next job through next(), which answers the jobs that may not go out and sets writing_ while the
 * front job is on the wire. Once End has run, Register fails and next() answers each queued job
 * with the end error.
 */
#include "transport/wss_calls.hpp"

#include <utility>

#include "core/text.hpp"
#include "huya/wss_command.hpp"

namespace quillot::transport {

namespace {

// The channel's error code is always empty, even for a failure: the error travels inside
// rpcResult.
void deliver(const std::shared_ptr<WSSCalls::Slot>& slot, rpcResult result) {
  // One slot, one result: try_send never blocks, and a second result for the
  // same slot (already full) is dropped.
  slot->try_send(boost::system::error_code{}, std::move(result));
}

}  // namespace

Result<std::shared_ptr<WSSCalls::Slot>> WSSCalls::Register(const boost::asio::any_io_executor& ex,
                                                           std::int32_t requestID) {
  // Capacity 1 matches the single result a call ever gets, and the slot runs on the waiter's
  // executor.
  auto slot = std::make_shared<Slot>(ex, 1);
  std::lock_guard lock(pendingMu_);
  if (ended_)
    return std::unexpected(cause_.value_or(Error(ErrorCode::kTransport, std::string(kWSSClosed))));
  // operator[] overwrites an entry with the same id, and the replaced slot can no longer be
  // reached by Resolve or End.
  pending_[requestID] = slot;
  return slot;
}

void WSSCalls::Remove(std::int32_t requestID, const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(pendingMu_);
  auto it = pending_.find(requestID);
  // Comparing the slot keeps a late Remove from dropping a newer call registered under the same
  // id.
  if (it != pending_.end() && it->second == slot) pending_.erase(it);
}

bool WSSCalls::Resolve(std::int32_t requestID, rpcResult result) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(pendingMu_);
    auto it = pending_.find(requestID);
    if (it == pending_.end()) return false;
    // The entry leaves the map before delivery, so a second response with the same id finds
    // nothing and Resolve returns false.
    slot = std::move(it->second);
    pending_.erase(it);
  }
  deliver(slot, std::move(result));
  return true;
}

std::size_t WSSCalls::Pending() const {
  std::lock_guard lock(pendingMu_);
  return pending_.size();
}

bool WSSCalls::End(std::optional<Error> cause) {
  std::map<std::int32_t, std::shared_ptr<Slot>> taken;
  Error err;
  {
    std::lock_guard lock(pendingMu_);
    if (ended_) return false;
    ended_ = true;
    cause_ = std::move(cause);
    // Computed once under the lock, so every waiting call gets the same error.
    err = cause_.value_or(Error(ErrorCode::kTransport, std::string(kWSSClosed)));
    // The swap empties pending_ at once. A Register that races with End either lands before the
    // swap and gets the error here, or sees ended_ and fails.
    taken.swap(pending_);
  }
  for (auto& [id, slot] : taken) deliver(slot, rpcResult{std::nullopt, err});
  return true;
}

bool WSSCalls::Ended() const {
  std::lock_guard lock(pendingMu_);
  return ended_;
}

Error WSSCalls::EndError() const {
  std::lock_guard lock(pendingMu_);
  return cause_.value_or(Error(ErrorCode::kTransport, std::string(kWSSClosed)));
}

std::optional<std::string> WSSCalls::Receive(taf::ByteView message) {
  auto cmd = huya::DecodeWSSCommand(message);
  // Failures and unmatched messages come back as log lines, not errors; nullopt means there is
  // nothing to log.
  if (!cmd) return Cat("[WSS] 解码消息失败: ", cmd.error().message);
  switch (cmd->CmdType) {
    case huya::WSSCmdWupRsp: {
      wup::Response pkt;
      if (auto s = pkt.Decode(taf::ByteView(cmd->Data)); !s)
        return Cat("[WSS] 解码 WUP 响应失败: ", s.error().message);
      // Matched by the packet's own request id, never the command's.
      const auto id = pkt.RequestID;
      if (Resolve(id, rpcResult{std::move(pkt), std::nullopt})) return std::nullopt;
      return Cat("[WSS] 未匹配响应 requestID=", id);
    }
    case huya::WSSCmdHeartBeatAck:
    case huya::WSSCmdHeartBeatRsp:
      return std::nullopt;
    case huya::WSSCmdVerifyCookieRsp:
    case huya::WSSCmdRegisterGroupRsp:
    case huya::WSSCmdUpdateUserExpsRsp:
    case huya::WSSCmdUpdateUserInfoRsp:
      return Cat("[WSS] 收到控制响应 cmd=", cmd->CmdType, " data=", cmd->Data.size(), "B");
    default:
      return Cat("[WSS] 收到 cmd=", cmd->CmdType, " data=", cmd->Data.size(),
                 "B requestID=", cmd->RequestID);
  }
}

WSSCalls::WriteJob* WSSCalls::Push(WriteJob job) {
  queue_.push_back(std::move(job));
  // A write starts only when the wire is idle; otherwise the job waits at the back and Written
  // picks it up later.
  return writing_ ? nullptr : next();
}

WSSCalls::WriteJob* WSSCalls::Written(const boost::system::error_code& ec) {
  // Only valid while a job is on the wire: next() leaves that job at the front of queue_ while
  // writing_ is set.
  WriteJob job = std::move(queue_.front());
  queue_.pop_front();
  writing_ = false;
  if (ec) {
    Error err = [&] {
      // The caller's own cancellation comes first, then the session's end, and only then the raw
      // socket error.
      if (auto e = job.ctx->Err()) return *e;
      // A write cut short by the end of the session reports why it ended.
      if (Ended()) return EndError();
      return Error(ErrorCode::kTransport, Cat("wss write: ", ec.message()));
    }();
    deliver(job.done, rpcResult{std::nullopt, std::move(err)});
  } else if (job.reportSuccess) {
    deliver(job.done, rpcResult{});
  }
  return next();
}

WSSCalls::WriteJob* WSSCalls::next() {
  // Pops and answers each job that may not go out, until one can; that one stays at the front so
  // Writing and Written find it.
  while (!queue_.empty()) {
    WriteJob& job = queue_.front();
    // Nothing goes out for a caller that has gone already, or on a session
    // that ended.
    std::optional<Error> err = Ended() ? std::optional<Error>(EndError()) : job.ctx->Err();
    if (!err) {
      writing_ = true;
      return &job;
    }
    deliver(job.done, rpcResult{std::nullopt, std::move(*err)});
    queue_.pop_front();
  }
  return nullptr;
}

}  // namespace quillot::transport
