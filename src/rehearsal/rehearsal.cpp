/*
 * Drives a rehearsal against the simulator. Start finds the simulator program, makes the throwaway
 * CA and launches the child with the CA's files. Stock remembers the sid, prize, stock and start.
 * It then replaces the simulator's state and empties its request log through control calls. Report
 * reads that log and state back and measures them against the remembered values. ReportText and
 * ReportLine render the report's JSON for the console and for the log.
 */
#include "rehearsal/rehearsal.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace quillot::rehearsal {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

constexpr std::int64_t kPrice = 100;
constexpr std::int32_t kDefaultPrizeID = 1;
constexpr const char* kDefaultPrizeName = "演练奖品";

// The calls an operation makes; connection set-up and keep-alive traffic of
// the WebSocket transport do not count as the first call.
bool isServiceCall(const std::string& fn) {
  return fn == "getActPrizeList" || fn == "scoreExchangePrize" || fn == "getUserScore" ||
         fn == "getUserPrizeRecords";
}

std::int64_t unixMillis(Rehearsal::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Formats the moment in the machine's local time zone with milliseconds, so a moment 123 ms past a
// second ends in ".123".
std::string localTimeMillis(Rehearsal::Clock::time_point t) {
  const std::int64_t ms = unixMillis(t);
  const std::time_t secs = ms / 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03lld", buf, static_cast<long long>(ms % 1000));
  return out;
}

// A value the report left null, such as a moment that never came, prints as "-". Numbers get a
// sign and one decimal, so 12.34 prints "+12.3 ms".
std::string millisText(const OJson& v) {
  if (!v.is_number()) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.1f ms", v.get<double>());
  return buf;
}

}  // namespace

Result<std::unique_ptr<Rehearsal>> Rehearsal::Start(int cancelFd) {
  auto exe = FindSimulator();
  // Each step returns the previous step's error at once. The CA comes before the child because the
  // child is launched with its certificate and key files.
  if (!exe) return std::unexpected(exe.error());
  auto ca = ThrowawayCA::Make();
  if (!ca) return std::unexpected(ca.error());
  auto sim = SimProcess::Start(*exe, ca->CertFile(), ca->KeyFile(), cancelFd);
  if (!sim) return std::unexpected(sim.error());
  return std::unique_ptr<Rehearsal>(new Rehearsal(std::move(*ca), std::move(*sim)));
}

Result<Stocked> Rehearsal::Stock(const Plan& plan) {
  const auto& uids = plan.uids;
  const bool monitor = plan.monitor;
  sid_ = plan.sid;
  // A plan without a positive prize id uses the default id, so the stocked prize always has one.
  prizeID_ = plan.pid > 0 ? plan.pid : kDefaultPrizeID;
  accounts_ = uids.size();
  // Example: 5 uids give a stock of 2. A single uid gives 1, because 1/2 is 0 and the floor is 1.
  stock_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(uids.size() / 2));
  transport_ = plan.transport;

  Stocked out;
  const auto now = Clock::now();
  if (monitor) {
    // Whole seconds, the finest start time the settings take.
    const auto secs = std::chrono::ceil<std::chrono::seconds>(now + kRehearsalLead);
    start_ = Clock::time_point(secs.time_since_epoch());
    out.startAt = std::to_string(secs.time_since_epoch().count());
  } else {
    start_ = now;
  }
  out.wssHost = sim_->WssHost();
  out.cookieText = MadeUpCookies(uids);

  // Enough points for an exchange in every loop, in case nothing stops early.
  const std::int64_t gain = kPrice * std::clamp<std::int64_t>(plan.loops, 1, 1000);
  Json users = Json::array();
  for (auto uid : uids) {
    // A uid listed twice is stocked once, though accounts_ still counts both entries.
    if (std::any_of(users.begin(), users.end(), [uid](const Json& u) { return u["uid"] == uid; }))
      continue;  // the same account twice
    users.push_back({{"uid", uid}, {"gain", gain}, {"used", 0}});
  }
  Json activities = Json::array();
  // Without a positive sid, no activity is stocked, so the run finds no prize.
  if (sid_ > 0) {
    const Json prize = {
        {"id", prizeID_},
        {"name", plan.prizeName.empty() ? std::string(kDefaultPrizeName) : plan.prizeName},
        {"score", 0},
        {"new_score", kPrice},
        {"num", stock_},
        {"left_num", stock_},
        {"status", 1},
        {"open_at_ms", monitor ? unixMillis(start_) : 0}};
    activities.push_back({{"sid", sid_}, {"prizes", Json::array({prize})}});
  }
  const Json state = {{"activities", activities}, {"users", users}, {"records", Json::array()}};
  if (auto r = sim_->Control("PUT", "/state", state); !r) return std::unexpected(r.error());
  // The log is cleared only after the state is in place, so Report counts only requests made after
  // stocking. If either control call fails, Stock fails.
  if (auto r = sim_->Control("DELETE", "/log"); !r) return std::unexpected(r.error());
  return out;
}

Result<OJson> Rehearsal::Report(std::optional<Clock::time_point> firstAnswer,
                                std::optional<std::int64_t> grantsSeen) {
  auto log = sim_->Control("GET", "/log");
  if (!log) return std::unexpected(log.error());
  auto state = sim_->Control("GET", "/state");
  if (!state) return std::unexpected(state.error());

  std::optional<std::int64_t> firstSentNs;
  std::int64_t attempts = 0;
  // Only service calls count. Each exchange call is an attempt, and the earliest wall_ns of any
  // service call is the first send. A missing function skips the entry, and a missing wall_ns
  // counts as 0.
  for (const auto& e : log->value("requests", Json::array())) {
    const std::string fn = e.value("function", "");
    if (!isServiceCall(fn)) continue;
    if (fn == "scoreExchangePrize") ++attempts;
    const auto ns = e.value("wall_ns", std::int64_t{0});
    if (!firstSentNs || ns < *firstSentNs) firstSentNs = ns;
  }
  // left starts at stock_, so if the activity or prize is missing from the state, grants read as
  // zero.
  std::int64_t left = stock_;
  for (const auto& a : state->value("activities", Json::array())) {
    if (a.value("sid", 0) != sid_) continue;
    for (const auto& p : a.value("prizes", Json::array()))
      if (p.value("id", 0) == prizeID_) left = p.value("left_num", stock_);
  }

  const auto startNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch()).count();
  OJson report = {{"transport", transport_},  {"accounts", accounts_},
                  {"stock", stock_},          {"start", localTimeMillis(start_)},
                  {"first_sent_ms", nullptr}, {"first_answered_ms", nullptr},
                  {"grants", stock_ - left},  {"grants_seen", nullptr},
                  {"attempts", attempts}};
  // Example: a first call logged 2.5 ms after the start reads 2.5. A call that arrived before the
  // start reads negative.
  if (firstSentNs) report["first_sent_ms"] = static_cast<double>(*firstSentNs - startNs) / 1e6;
  if (firstAnswer) {
    report["first_answered_ms"] =
        std::chrono::duration<double, std::milli>(*firstAnswer - start_).count();
  }
  // grants_seen stays null unless the caller passed a count.
  if (grantsSeen) report["grants_seen"] = *grantsSeen;
  return report;
}

std::string Rehearsal::ReportText(const OJson& r) {
  auto num = [&](const char* key) { return r[key].dump(); };
  std::string text = "rehearsal timing report (transport " + r.value("transport", "") + ", " +
                     num("accounts") + " accounts, stock " + num("stock") + ")\n";
  text += "  start           " + r.value("start", "") + "\n";
  text += "  first sent      " + millisText(r["first_sent_ms"]) + "\n";
  text += "  first answered  " + millisText(r["first_answered_ms"]) + "\n";
  text += "  grants          " + num("grants");
  if (r["grants_seen"].is_number()) text += " (" + num("grants_seen") + " answered to the client)";
  text += "\n  attempts        " + num("attempts") + " exchange calls\n";
  // The aim of the first call, when it was aimed at the opening.
  if (r.contains("aim_lead_ms") && r["aim_lead_ms"].is_number()) {
    text += "  path rtt p50    " + millisText(r["path_rtt_ms"]) + "\n";
    text += "  aimed lead      " + millisText(r["aim_lead_ms"]) + "\n";
  }
  return text;
}

std::string Rehearsal::ReportLine(const OJson& r) {
  // Unlike in ReportText, a missing key prints "-" here.
  auto num = [&](const char* key) { return r.contains(key) ? r[key].dump() : std::string("-"); };
  std::string line = "演练报告: 传输 " + r.value("transport", "") + ", 账号 " + num("accounts") +
                     " 个, 库存 " + num("stock") + ", 开始 " + r.value("start", "");
  // What the program measured, then what the simulator recorded.
  line += "; 客户端 (程序测得): 首个回答 " + millisText(r.value("first_answered_ms", OJson())) +
          ", 收到成功 " + (r.value("grants_seen", OJson()).is_number() ? num("grants_seen") : "-");
  if (r.contains("aim_lead_ms") && r["aim_lead_ms"].is_number()) {
    line +=
        ", 往返中位 " + millisText(r["path_rtt_ms"]) + ", 对准提前 " + millisText(r["aim_lead_ms"]);
  }
  line += "; 服务端 (模拟服务记录): 首个调用到达 " + millisText(r.value("first_sent_ms", OJson())) +
          ", 兑换调用 " + num("attempts") + " 次, 成功 " + num("grants");
  return line;
}

std::string Rehearsal::MadeUpCookies(const std::vector<std::int64_t>& uids) {
  std::string text;
  // One line per uid, in order, with duplicates kept.
  for (auto uid : uids) text += "yyuid=" + std::to_string(uid) + "\n";
  return text;
}

void Rehearsal::Abort() const {
  // The child is killed before its CA folder is removed. Removal errors are caught in ec and
  // ignored.
  sim_->Kill();
  std::error_code ec;
  std::filesystem::remove_all(ca_.Dir(), ec);
}

}  // namespace quillot::rehearsal
