// CheckAccounts and the monitor's check before a timed start.
#include "app/account_check.hpp"

#include <limits>

#include "app/app.hpp"
#include "app/app_clients.hpp"
#include "app/durations.hpp"
#include "core/text.hpp"

namespace quillot::app {

namespace asio = boost::asio;

// to_json is found by nlohmann's lookup, so nlohmann::ordered_json(checks) in reportChecks uses
// these keys.
void to_json(nlohmann::ordered_json& j, const AccountCheck& c) {
  j = nlohmann::ordered_json{{"uid", c.UID},       {"line", c.Line},  {"ok", c.Ok},
                             {"status", c.Status}, {"msg", c.Msg},    {"points", c.Points},
                             {"rttMs", c.RttMs},   {"error", c.Error}};
}

// Sends one points query per account, up to cfg.Concurrency at once, and writes each answer into
// the slot matching the account's index.
asio::awaitable<std::vector<AccountCheck>> App::Clients::Check(App& app, ContextPtr parent,
                                                               transport::ActivityClient& client,
                                                               const Prepared& prep) {
  const Config& cfg = prep.cfg;
  // Sized up front so that each task writes only its own slot i and the order matches
  // prep.accounts.
  std::vector<AccountCheck> out(prep.accounts.size());
  co_await app.runConcurrent(
      prep.accounts, cfg.Concurrency,
      [&](std::size_t i, const sniper::Account& a) -> asio::awaitable<void> {
        auto& slot = out[i];
        slot.UID = a.UID;
        // A missing line number is left at 0.
        slot.Line = i < prep.lines.size() ? prep.lines[i] : 0;
        // Once the parent is done, the remaining accounts are recorded with its error and no query
        // is sent.
        if (parent->Done()) {
          slot.Error = errorString(parent->Err());
          co_return;
        }
        // Each query gets its own timeout under the parent, so one slow account does not hold up
        // the others past TimeoutSec.
        auto ctx = Context::WithTimeout(parent, secondsToMillis(cfg.TimeoutSec));
        const auto sentAt = std::chrono::steady_clock::now();
        auto reply = co_await client.QueryUserScore(ctx, a.UID, a.Cookie, cfg.SID);
        slot.RttMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - sentAt)
                         .count();
        // Cancels the per-query context as soon as the answer has arrived, before the slot is
        // filled.
        ctx->Cancel();
        slot.Error = errorString(reply.err);
        if (reply.resp) {
          slot.Status = reply.resp->Status;
          slot.Msg = reply.resp->Msg;
          slot.Points = reply.resp->AvailableScore();
        }
        // For example, an answer with status 200 and no error is Ok; status 403, or any error, is
        // not.
        slot.Ok = slot.Error.empty() && slot.Status == 200;
      });
  co_return out;
}

// Prepares the config, requires a positive SID, opens clients, blocks until every account has
// answered, then closes the lease and reports.
Result<std::vector<AccountCheck>> App::CheckAccounts(const Config& raw) {
  auto prep = prepare(raw);
  if (!prep) return std::unexpected(prep.error());
  if (prep->cfg.SID <= 0) return Fail(ErrorCode::kInvalidInput, "SID 不能为空");
  auto lease = Clients::Open(*this, prep->cfg);
  if (!lease) return std::unexpected(lease.error());
  auto checks = BlockOn(runtime_.executor(),
                        Clients::Check(*this, Context::Background(), *lease->client, *prep));
  // The lease may have nothing to close.
  if (lease->close) lease->close();
  reportChecks(checks);
  return checks;
}

void App::reportChecks(const std::vector<AccountCheck>& checks) {
  std::size_t good = 0;
  // The summary is logged as info only when every check passed; an empty list also counts as all
  // passed.
  for (const auto& c : checks) good += c.Ok ? 1 : 0;
  addLog(good == checks.size() ? kLevelInfo : kLevelError,
         Cat("账号检查: 正常 ", good, ", 异常 ", checks.size() - good));
  for (const auto& c : checks) {
    if (c.Ok) continue;
    if (!c.Error.empty())
      addLog(kLevelError, Cat("账号检查失败: uid=", c.UID, " error=", c.Error));
    else
      addLog(kLevelError, Cat("账号检查失败: uid=", c.UID, " status=", c.Status, " msg=", c.Msg));
  }
  emit(kEventAccountsChecked, nlohmann::ordered_json(checks));
}

// The client and prep are held by this coroutine itself, so they stay alive while it is suspended.
asio::awaitable<void> App::Clients::CheckBeforeStart(
    App& app, ContextPtr ctx, std::shared_ptr<transport::ActivityClient> client, Prepared prep) {
  auto checks = co_await Check(app, ctx, *client, prep);
  if (ctx->Done()) co_return;  // stopped meanwhile: the answers mean nothing now
  app.reportChecks(checks);
}

}  // namespace quillot::app
