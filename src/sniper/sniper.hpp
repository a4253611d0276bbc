// The grab runner: for a number of loops every account looks the wanted prize
// up in its own prize list and exchanges it as soon as it is there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include "async/context.hpp"
#include "core/error.hpp"
#include "core/setting_fallbacks.hpp"
#include "huya/activity.hpp"
#include "sniper/account.hpp"
#include "transport/activity_client.hpp"

namespace quillot::sniper {

// What to look for: by id when PID > 0, else by part of the name.
struct Target {
  std::int32_t PID = 0;
  std::string Name;
};

// Settings of one run; values of 0 or less fall back to the defaults below.
struct Config {
  std::int32_t SID = 0;
  std::int64_t Loops = 0;
  std::chrono::milliseconds Delay{0};
  std::int64_t Concurrency = 0;
  bool StopAfterSuccess = false;
  // With a PID: the first loop sends the exchange without looking the prize
  // up first, which saves a whole round trip at the decisive moment.
  bool DirectFirst = false;
};

// The settings table's fallbacks, for a record that did not come through it.
inline constexpr std::int64_t kDefaultLoops = settings::kLoopsFallback;
inline constexpr std::chrono::milliseconds kDefaultDelay{settings::kDelayMSFallback};
inline constexpr std::int64_t kDefaultConcurrency = settings::kConcurrencyFallback;

// Actions of a Result.
inline constexpr const char* kActionListError = "list_error";
inline constexpr const char* kActionNotFound = "not_found";
inline constexpr const char* kActionExchangeError = "exchange_error";
inline constexpr const char* kActionExchange = "exchange";

// The calls the runner makes, named in the record as "list" and "exchange".
enum class CallKind { kList, kExchange };
const char* CallName(CallKind kind);

// One call to the service, as its answer (or failure) arrived: the one record
// of a call that the page, the history and the command line are all told.
// Times are on the steady clock, the one clock a call is measured by.
struct Call {
  std::int64_t Loop = 0;
  std::int64_t UID = 0;
  CallKind Kind = CallKind::kList;
  // An exchange: the prize it asked for. A list: the prize it matched; 0 none.
  std::int32_t PID = 0;
  std::chrono::steady_clock::time_point SentAt;
  std::chrono::nanoseconds RoundTrip{0};
  std::int32_t Status = 0;  // the service's answer, when one came
  std::string Msg;
  std::optional<Error> Err;  // no answer: why, with its code
  bool Granted = false;      // an exchange the service granted
};

// Called once per call the moment it is answered, from several tasks at once.
using CallFunc = std::function<void(const Call&)>;

// One report: one account in one loop. "exchange" only says the call came
// back; whether the service granted it is Exchange->Success().
struct Result {
  std::int64_t Loop = 0;
  std::int64_t UID = 0;
  std::string Action;
  std::optional<huya::PrizeInfo> Prize;
  std::optional<huya::ScoreExchangePrizeResp> Exchange;
  // list_error and exchange_error: why, with its code (canceled when the run
  // itself cut the call short).
  std::optional<Error> Err;
  // The pid the exchange was sent with; 0 when none was sent.
  std::int32_t PID = 0;
  // The calls it sent, in order; the last is the one Action reports on.
  std::vector<Call> Calls;
};

// Called once per Result, from several tasks at once.
using EmitFunc = std::function<void(const Result&)>;

// The first prize in list order that matches target, if any. Ids compare by
// their low 32 bits as a signed number, the width the exchange call carries.
std::optional<huya::PrizeInfo> matchPrize(std::span<const huya::PrizeInfo> prizes,
                                          const Target& target);

class Runner {
 public:
  // Absent: Run makes a default HTTP client for that run.
  std::shared_ptr<transport::ActivityClient> Client;
  // Told of every call as soon as it is answered, before its Result is
  // complete: a reader that keeps calls never waits for the account's next one.
  CallFunc OnCall;

  // Runs the loops. Returns no error when all loops ran, otherwise the error of
  // the run's context (cancelled by the caller, or by stop-after-success).
  // Returns only after every task it started has finished. Stop-after-success
  // sends nothing more, but an exchange already sent runs to its answer (only
  // the caller's ctx cuts it): the service may grant it, and then so is told
  // the user.
  boost::asio::awaitable<Status> Run(ContextPtr ctx, std::vector<Account> accounts, Target target,
                                     Config cfg, EmitFunc emit) const;

  // One account in one loop.
  static boost::asio::awaitable<Result> tryAccount(ContextPtr ctx,
                                                   transport::ActivityClient& client,
                                                   const Account& account, const Target& target,
                                                   std::int32_t sid, std::int64_t loop,
                                                   bool direct = false,
                                                   const CallFunc& onCall = {});

 private:
  // tryAccount with two contexts: the look-up, and the decision to send, end
  // with ctx; the exchange, once sent, only with sentCtx.
  static boost::asio::awaitable<Result> attempt(ContextPtr ctx, ContextPtr sentCtx,
                                                transport::ActivityClient& client,
                                                const Account& account, const Target& target,
                                                std::int32_t sid, std::int64_t loop, bool direct,
                                                const CallFunc& onCall);
};

}  // namespace quillot::sniper
