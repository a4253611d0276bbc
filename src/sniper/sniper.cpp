#include "sniper/sniper.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "async/for_each_bounded.hpp"
#include "async/sleep.hpp"
#include "transport/client.hpp"

namespace quillot::sniper {

namespace asio = boost::asio;

std::optional<huya::PrizeInfo> matchPrize(std::span<const huya::PrizeInfo> prizes,
                                          const Target& target) {
  for (const auto& p : prizes) {
    if (target.PID > 0) {
      if (static_cast<std::int32_t>(static_cast<std::uint32_t>(p.ID)) == target.PID) return p;
    } else if (target.PID == 0 && !target.Name.empty()) {
      if (p.Name.find(target.Name) != std::string::npos) return p;
    }
  }
  return std::nullopt;
}

const char* CallName(CallKind kind) {
  return kind == CallKind::kExchange ? "exchange" : "list";
}

namespace {

using Steady = std::chrono::steady_clock;

Call callOf(const Result& r, CallKind kind, Steady::time_point sentAt) {
  Call c;
  c.Loop = r.Loop;
  c.UID = r.UID;
  c.Kind = kind;
  c.SentAt = sentAt;
  c.RoundTrip = Steady::now() - sentAt;
  return c;
}

template <class Resp>
void takeReply(Call& c, const transport::Reply<Resp>& reply) {
  if (reply.resp) {
    c.Status = reply.resp->Status;
    c.Msg = reply.resp->Msg;
  }
  if (reply.err) c.Err = *reply.err;
}

// Hands the call over at once, then keeps it with its result.
void answered(Result& r, Call c, const CallFunc& onCall) {
  if (onCall) onCall(c);
  r.Calls.push_back(std::move(c));
}

}  // namespace

asio::awaitable<Result> Runner::tryAccount(ContextPtr ctx, transport::ActivityClient& client,
                                           const Account& account, const Target& target,
                                           std::int32_t sid, std::int64_t loop, bool direct,
                                           const CallFunc& onCall) {
  auto sentCtx = ctx;
  return attempt(std::move(ctx), std::move(sentCtx), client, account, target, sid, loop, direct,
                 onCall);
}

asio::awaitable<Result> Runner::attempt(ContextPtr ctx, ContextPtr sentCtx,
                                        transport::ActivityClient& client, const Account& account,
                                        const Target& target, std::int32_t sid, std::int64_t loop,
                                        bool direct, const CallFunc& onCall) {
  Result r;
  r.Loop = loop;
  r.UID = account.UID;
  std::int32_t pid = target.PID;
  if (!(direct && target.PID > 0)) {
    const auto sentAt = Steady::now();
    auto list = co_await client.GetActPrizeList(ctx, account.UID, account.Cookie, sid);
    Call call = callOf(r, CallKind::kList, sentAt);
    takeReply(call, list);
    if (list.err) {
      r.Action = kActionListError;
      r.Err = list.err;
      answered(r, std::move(call), onCall);
      co_return r;
    }
    static const std::vector<huya::PrizeInfo> kNone;
    const auto& prizes = list.resp ? list.resp->Prizes : kNone;
    auto prize = matchPrize(prizes, target);
    if (prize) call.PID = static_cast<std::int32_t>(static_cast<std::uint32_t>(prize->ID));
    answered(r, std::move(call), onCall);
    if (!prize) {
      r.Action = kActionNotFound;
      co_return r;
    }
    pid = static_cast<std::int32_t>(static_cast<std::uint32_t>(prize->ID));
    r.Prize = std::move(prize);
  }
  r.PID = pid;
  transport::Reply<huya::ScoreExchangePrizeResp> ex;
  if (auto ended = ctx->Err()) {
    ex.err = std::move(*ended);  // the run ended before this one went out
  } else {
    const auto sentAt = Steady::now();
    ex = co_await client.ScoreExchangePrize(sentCtx, account.UID, account.Cookie, sid, pid);
    Call call = callOf(r, CallKind::kExchange, sentAt);
    takeReply(call, ex);
    call.PID = pid;
    call.Granted = ex.resp && ex.resp->Success();
    answered(r, std::move(call), onCall);
  }
  if (ex.err) {
    r.Action = kActionExchangeError;
    r.Err = std::move(ex.err);
    co_return r;
  }
  r.Action = kActionExchange;
  r.Exchange = std::move(ex.resp);
  co_return r;
}

namespace {

Status contextError(const ContextPtr& ctx) {
  return std::unexpected(ErrOrCanceled(*ctx));
}

}  // namespace

asio::awaitable<Status> Runner::Run(ContextPtr ctx, std::vector<Account> accounts, Target target,
                                    Config cfg, EmitFunc emit) const {
  if (cfg.Loops <= 0) cfg.Loops = kDefaultLoops;
  if (cfg.Delay <= std::chrono::milliseconds::zero()) cfg.Delay = kDefaultDelay;
  if (cfg.Concurrency <= 0) cfg.Concurrency = kDefaultConcurrency;
  // A pause beyond any timer's range would wrap into the past.
  constexpr std::chrono::milliseconds kMaxDelay = std::chrono::hours(24 * 365 * 100);
  if (cfg.Delay > kMaxDelay) cfg.Delay = kMaxDelay;

  std::shared_ptr<transport::ActivityClient> client = Client;
  if (!client) {
    // The default transport: HTTP with its own time limit. Its close does
    // nothing, so dropping the handle at the end of the run is enough.
    auto made = transport::NewActivityClient({.transport = "http"});
    if (!made) co_return std::unexpected(made.error());
    client = std::move(made->client);
  }

  auto runCtx = Context::WithCancel(ctx);
  CancelOnExit cancelOnExit{runCtx};

  for (std::int64_t loop = 1; loop <= cfg.Loops; ++loop) {
    if (runCtx->Done()) co_return contextError(runCtx);
    // A task whose turn comes after the run has ended does nothing.
    co_await ForEachBounded(runCtx, accounts.size(), static_cast<std::size_t>(cfg.Concurrency),
                            [&](std::size_t i) -> asio::awaitable<void> {
                              Result r = co_await attempt(runCtx, ctx, *client, accounts[i], target,
                                                          cfg.SID, loop,
                                                          cfg.DirectFirst && loop == 1, OnCall);
                              if (emit) emit(r);
                              if (cfg.StopAfterSuccess && r.Exchange && r.Exchange->Success())
                                runCtx->Cancel();
                            });
    if (runCtx->Done()) co_return contextError(runCtx);

    if (loop < cfg.Loops) {
      co_await SleepFor(runCtx, cfg.Delay);
      if (runCtx->Done()) co_return contextError(runCtx);
    }
  }
  co_return Ok();
}

}  // namespace quillot::sniper
