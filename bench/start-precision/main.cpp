// Start precision of the monitor against the simulated service: for 1, 10 and
// 100 accounts over HTTPS and WSS, how long after the start time the first
// prize-list call and the first exchange call arrive (from the service's own
// request log), plus the memory of a 1,000-account monitor.
//
//   start_precision [--runs N] [--skip-rss] [--rss-only] [--transport http|wss]
//                   [--rss-accounts N] [--rss-concurrency N] [--clock] [--clock-only]
//                   [--path UP/DOWN/JITTER] [--aim on|off|both] [--arrival-accounts N]
//                   [--ahead MS[,MS...]] [--session-breakdown N]
//
// --transport limits both parts to one transport; --rss-only skips the timing
// table, so the memory of one transport can be measured quickly.
// --rss-concurrency measures that one concurrency only, so that its peak is
// not raised by what an earlier run in the same process left behind.
//
// --clock adds the service-clock figures: how close the measured offset comes
// to a shift set on the simulator, and, with the simulator's clock shifted
// by +2,345 ms and the start time given in its time, when the first exchange
// arrives by the service's clock (listing first, and exchanging directly).
// --clock-only prints only those.
//
// --ahead MS[,MS...] reports, for starts pressed that many ms before the
// opening (the service's clock +2,345 ms, the start in its time, listing
// first), when the first call arrives by the service's clock, the doubt of
// the reading it went by, and how many runs had their reading cut short. It
// measures only that (with --clock, the clock tables as well), e.g.
// --ahead 1500,2500,3500,6000 --path 15/15/2.
//
// --session-breakdown N opens N WebSocket sessions and prints the heap one
// idle session holds, by holder (with --rss-only, nothing else is measured).
//
// --path UP/DOWN/JITTER has the simulator play a network path of those ms
// each way (plus a uniform jitter) for every run, e.g. --path 15/15/2.
//
// The arrival table covers each transport, listing first and exchanging
// directly, with aimArrival on and off (--aim on|off|both, default both),
// for --arrival-accounts accounts (default 10); for each case the first
// call's arrival after the start on the service's clock (p50, min, max, how
// many early), and the round trip and lead the aim applied.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "async/runtime.hpp"
#include "clock/service_clock.hpp"
#include "core/time_text.hpp"
#include "session_memory.hpp"
#include "support/sim.hpp"

namespace {

using namespace std::chrono_literals;
using quillot::testsupport::Sim;

struct NullEmitter : quillot::app::Emitter {
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// Keeps the run's summary, which carries the aim it applied, the doubt of
// the reading it went by, and whether its clock reading was cut short.
struct SummaryEmitter : quillot::app::Emitter {
  void emit(std::string_view name, const nlohmann::ordered_json& data) override {
    std::lock_guard lock(mu);
    if (name == quillot::app::kEventMonitorSummary) summary = data;
    if (name == quillot::app::kEventMonitorProgress && data.contains("uncertaintyMs"))
      doubt = data["uncertaintyMs"];
    if (name == quillot::app::kEventLog &&
        data.value("message", std::string()).starts_with("对时未完成"))
      unfinished = true;
  }
  std::mutex mu;
  nlohmann::ordered_json summary, doubt;
  bool unfinished = false;
};

std::int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Resident set size of this process in KiB (VmRSS), 0 when unreadable.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

std::string Cookies(int n) {
  std::string text;
  for (int i = 0; i < n; ++i)
    text += "yyuid=" + std::to_string(100000 + i) + "; guid=bench" + std::to_string(i) + "\n";
  return text;
}

nlohmann::json State(int users) {
  nlohmann::json s = nlohmann::json::parse(R"({"activities":[{"sid":100,"prizes":[
      {"id":1,"name":"基准奖品","new_score":1,"num":1000000,"left_num":1000000,"status":1}]}],
      "users":[],"records":[]})");
  for (int i = 0; i < users; ++i) s["users"].push_back({{"uid", 100000 + i}, {"gain", 1000000}});
  return s;
}

quillot::app::Config Cfg(const Sim& sim, const std::string& transport, int accounts,
                         std::int64_t concurrency) {
  quillot::app::Config c;
  c.Transport = transport;
  c.WSSHost = sim.WssHost();
  c.SID = 100;
  c.PID = 1;
  c.CookieText = Cookies(accounts);
  c.Loops = 1;
  c.DelayMS = 100;
  c.SyncClock = false;  // the start time is the local clock's in these tables
  c.Concurrency = concurrency;
  c.TimeoutSec = 30;
  return c;
}

bool WaitIdle(quillot::app::App& app, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (app.IsRunning()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The first entry of fn in the log, as ms after startNs; NAN when absent.
// The path every run plays; empty for none. Reapplied after each reset,
// which clears it.
nlohmann::json gPath;

bool ResetSim(Sim& sim) {
  if (!sim.Reset()) return false;
  return gPath.is_null() || sim.Control("PUT", "/path", gPath).has_value();
}

// "15/15/2" to the simulator's path object; null when malformed.
nlohmann::json ParsePath(std::string_view text) {
  double v[3] = {0, 0, 0};
  int n = 0;
  std::string rest(text);
  std::size_t pos = 0;
  for (; n < 3; ++n) {
    const std::size_t slash = rest.find('/', pos);
    const std::string part = rest.substr(pos, slash == std::string::npos ? slash : slash - pos);
    char* end = nullptr;
    v[n] = std::strtod(part.c_str(), &end);
    if (part.empty() || *end != '\0' || !(v[n] >= 0)) return nullptr;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (n != 2) return nullptr;
  return {{"up_ms", v[0]}, {"down_ms", v[1]}, {"jitter_ms", v[2]}};
}

double FirstAfter(const nlohmann::json& log, std::string_view fn, std::int64_t startNs) {
  for (const auto& e : log)
    if (e.value("function", "") == fn)
      return static_cast<double>(e["wall_ns"].get<std::int64_t>() - startNs) / 1e6;
  return NAN;
}

// With --history, every timed run also keeps its history here, so the
// figures can be set beside those without it.
std::filesystem::path historyFile;

// One monitor run with a start time about two seconds ahead (RFC 3339 with
// milliseconds, so every run waits about as long).
bool RunOnce(Sim& sim, const std::string& transport, int accounts, double& list, double& exch) {
  if (!ResetSim(sim) || !sim.SetState(State(accounts)) || !sim.ClearLog()) return false;
  quillot::app::App app;
  app.Startup(std::make_shared<NullEmitter>());
  if (!historyFile.empty()) app.OpenHistory({historyFile, std::nullopt, nullptr});
  auto cfg = Cfg(sim, transport, accounts, accounts);
  const std::int64_t startMs = WallNs() / 1'000'000 + 2000;
  cfg.StartAt = quillot::FormatTimeMillis(
                    std::chrono::system_clock::time_point(std::chrono::milliseconds(startMs)),
                    quillot::Zone::kUTC, "%Y-%m-%dT%H:%M:%S") +
                "Z";
  if (auto st = app.StartMonitor(cfg); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().message.c_str());
    return false;
  }
  if (!WaitIdle(app, 60s)) {
    std::fprintf(stderr, "monitor did not end\n");
    return false;
  }
  auto log = sim.Log();
  if (!log) return false;
  list = FirstAfter(*log, "getActPrizeList", startMs * 1'000'000);
  exch = FirstAfter(*log, "scoreExchangePrize", startMs * 1'000'000);
  return !std::isnan(list) && !std::isnan(exch);
}

void Rss(Sim& sim, const std::string& transport, int accounts, std::int64_t concurrency) {
  if (!ResetSim(sim) || !sim.SetState(State(accounts)) || !sim.ClearLog()) return;
  const long before = RssKiB();
  long peak = before;
  {
    quillot::app::App app;
    app.Startup(std::make_shared<NullEmitter>());
    auto cfg = Cfg(sim, transport, accounts, concurrency);
    cfg.Loops = 3;
    // Four to five seconds ahead: the warm-up gets its whole lead, as it does
    // for any start set a little in advance.
    cfg.StartAt = std::to_string(WallNs() / 1'000'000'000 + 5);
    if (!app.StartMonitor(cfg)) return;
    const auto until = std::chrono::steady_clock::now() + 180s;
    while (app.IsRunning() && std::chrono::steady_clock::now() < until) {
      peak = std::max(peak, RssKiB());
      std::this_thread::sleep_for(20ms);
    }
    app.StopMonitor();
    WaitIdle(app, 30s);
  }
  std::printf("rss %-5s accounts=%d concurrency=%lld: before %.1f MiB, peak %.1f MiB (+%.1f MiB)\n",
              transport.c_str(), accounts, static_cast<long long>(concurrency), before / 1024.0,
              peak / 1024.0, (peak - before) / 1024.0);
  if (auto stats = sim.Stats()) std::printf("    simulator stats: %s\n", stats->dump().c_str());
}

std::string Rfc3339Ms(std::int64_t unixMs) {
  return quillot::FormatTimeMillis(
             std::chrono::system_clock::time_point(std::chrono::milliseconds(unixMs)),
             quillot::Zone::kUTC, "%Y-%m-%dT%H:%M:%S") +
         "Z";
}

void ClockAccuracy(Sim& sim, int runs) {
  std::printf("\nservice clock measurement, path %s (%d runs per shift)\n",
              gPath.is_null() ? "none" : gPath.dump().c_str(), runs);
  std::printf("%8s %12s %12s %12s %12s %10s %10s\n", "shift", "err p50", "err max", "doubt p50",
              "took p50", "took max", "requests");
  for (std::int64_t shift : {2345, -987}) {
    if (!sim.Control("PUT", "/clock", {{"offset_ms", shift}})) return;
    std::vector<double> errs, doubts, took;
    int samples = 0;
    for (int r = 0; r < runs; ++r) {
      quillot::Runtime rt(1);
      const auto began = std::chrono::steady_clock::now();
      auto reading = quillot::BlockOn(
          rt.executor(), quillot::clock::MeasureServiceClock(quillot::Context::Background(),
                                                             {sim.Endpoint(), 40, 3000ms}));
      took.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
              .count());
      if (!reading) continue;
      errs.push_back(std::abs(reading->Offset.count() / 1000.0 - static_cast<double>(shift)));
      doubts.push_back(reading->Uncertainty.count() / 1000.0);
      samples = std::max(samples, reading->Samples);
    }
    std::printf("%+8lld %12.3f %12.3f %12.3f %12.1f %10.1f %10d  (%zu ok)\n",
                static_cast<long long>(shift), Percentile(errs, 0.5), Percentile(errs, 1.0),
                Percentile(doubts, 0.5), Percentile(took, 0.5), Percentile(took, 1.0), samples,
                errs.size());
  }
  sim.Control("PUT", "/clock", {{"offset_ms", 0}});
}

// One arrival case: the first call's arrival at the service, ms after the
// start on the service's clock, and the aim the run applied.
struct ArrivalRun {
  double first = NAN, exchange = NAN, rttMs = NAN, leadMs = NAN, doubtMs = NAN;
  bool unfinished = false;
};

double NumberOr(const nlohmann::ordered_json& v) {
  return v.is_number() ? v.get<double>() : NAN;
}

// First exchange at the service, ms after the start on the service's clock.
bool ServiceArrival(Sim& sim, const std::string& transport, int accounts, bool direct, bool aim,
                    std::int64_t aheadMs, ArrivalRun& run) {
  constexpr std::int64_t kShift = 2345;
  if (!ResetSim(sim) || !sim.SetState(State(accounts)) || !sim.ClearLog() ||
      !sim.Control("PUT", "/clock", {{"offset_ms", kShift}}))
    return false;
  quillot::app::App app;
  auto events = std::make_shared<SummaryEmitter>();
  app.Startup(events);
  auto cfg = Cfg(sim, transport, accounts, accounts);
  cfg.SyncClock = true;
  cfg.AimArrival = aim;
  cfg.DirectExchange = direct;
  const std::int64_t startMs = WallNs() / 1'000'000 + kShift + aheadMs;
  cfg.StartAt = Rfc3339Ms(startMs);
  if (auto st = app.StartMonitor(cfg); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().message.c_str());
    return false;
  }
  if (!WaitIdle(app, 60s)) return false;
  auto log = sim.Log();
  if (!log) return false;
  {
    std::lock_guard lock(events->mu);
    run.rttMs = NumberOr(events->summary.value("rttMs", nlohmann::ordered_json()));
    run.leadMs = NumberOr(events->summary.value("aimLeadMs", nlohmann::ordered_json()));
    run.doubtMs = NumberOr(events->doubt);
    run.unfinished = events->unfinished;
  }
  auto at = [&](const nlohmann::json& e) {
    return static_cast<double>(e["service_ns"].get<std::int64_t>() - startMs * 1'000'000) / 1e6;
  };
  const std::string firstFn = direct ? "scoreExchangePrize" : "getActPrizeList";
  for (const auto& e : *log)
    if (e.value("function", "") == firstFn) {
      run.first = at(e);
      break;
    }
  for (const auto& e : *log)
    if (e.value("function", "") == "scoreExchangePrize") {
      run.exchange = at(e);
      return !std::isnan(run.first);
    }
  return false;
}

// Which aimArrival settings the arrival table covers.
std::vector<bool> gAims{true, false};
int gArrivalAccounts = 10;

void Arrivals(Sim& sim, int runs, const std::vector<std::string>& transports) {
  std::printf(
      "\nfirst call and first exchange at the service after the start, service clock +2345 "
      "ms, leadMs 0, %d accounts, path %s (%d runs)\n",
      gArrivalAccounts, gPath.is_null() ? "none" : gPath.dump().c_str(), runs);
  std::printf("%-6s %-6s %-4s %9s %9s %9s %6s %9s %9s %9s %9s\n", "", "", "aim", "1st p50",
              "1st min", "1st max", "early", "exch p50", "exch max", "rtt p50", "lead p50");
  for (const auto& transport : transports)
    for (bool direct : {false, true})
      for (bool aim : gAims) {
        std::vector<double> firsts, at, rtts, leads;
        int early = 0;
        for (int r = 0; r < runs; ++r) {
          ArrivalRun run;
          if (!ServiceArrival(sim, transport, gArrivalAccounts, direct, aim, 6000, run)) continue;
          firsts.push_back(run.first);
          at.push_back(run.exchange);
          if (!std::isnan(run.rttMs)) rtts.push_back(run.rttMs);
          if (!std::isnan(run.leadMs)) leads.push_back(run.leadMs);
          early += run.first < 0 ? 1 : 0;
        }
        std::printf("%-6s %-6s %-4s %9.3f %9.3f %9.3f %6d %9.3f %9.3f %9.1f %9.1f  (%zu ok)\n",
                    transport == "http" ? "https" : transport.c_str(), direct ? "direct" : "listed",
                    aim ? "on" : "off", Percentile(firsts, 0.5), Percentile(firsts, 0.0),
                    Percentile(firsts, 1.0), early, Percentile(at, 0.5), Percentile(at, 1.0),
                    Percentile(rtts, 0.5), Percentile(leads, 0.5), at.size());
        std::fflush(stdout);
      }
  sim.Control("PUT", "/clock", {{"offset_ms", 0}});
}

// Starts pressed this many ms before the opening (--ahead).
std::vector<std::int64_t> gAheads;

// The first call's arrival, listing first, for starts pressed a few seconds
// before the opening with the service's clock +2,345 ms ahead: its reading
// must fit before the start. "late" counts first calls that came more than
// the reading's doubt after the opening; "cut" runs whose reading did not
// finish (对时未完成).
void Aheads(Sim& sim, int runs, const std::vector<std::string>& transports) {
  std::printf(
      "\nfirst call at the service after the start, by how far ahead 开始 was pressed, service "
      "clock +2345 ms, %d accounts, path %s (%d runs)\n",
      gArrivalAccounts, gPath.is_null() ? "none" : gPath.dump().c_str(), runs);
  std::printf("%-6s %-4s %8s %9s %9s %9s %6s %9s %6s %5s\n", "", "aim", "ahead", "1st p50",
              "1st min", "1st max", "early", "doubt p50", "late", "cut");
  for (const auto& transport : transports)
    for (bool aim : gAims)
      for (const auto ahead : gAheads) {
        std::vector<double> firsts, doubts;
        int early = 0, late = 0, cut = 0;
        for (int r = 0; r < runs; ++r) {
          ArrivalRun run;
          if (!ServiceArrival(sim, transport, gArrivalAccounts, false, aim, ahead, run)) continue;
          firsts.push_back(run.first);
          if (!std::isnan(run.doubtMs)) doubts.push_back(run.doubtMs);
          early += run.first < 0 ? 1 : 0;
          late += run.first > (std::isnan(run.doubtMs) ? 0.0 : run.doubtMs) ? 1 : 0;
          cut += run.unfinished ? 1 : 0;
        }
        std::printf("%-6s %-4s %8lld %9.3f %9.3f %9.3f %6d %9.1f %6d %5d  (%zu ok)\n",
                    transport == "http" ? "https" : transport.c_str(), aim ? "on" : "off",
                    static_cast<long long>(ahead), Percentile(firsts, 0.5), Percentile(firsts, 0.0),
                    Percentile(firsts, 1.0), early, Percentile(doubts, 0.5), late, cut,
                    firsts.size());
        std::fflush(stdout);
      }
  sim.Control("PUT", "/clock", {{"offset_ms", 0}});
}

}  // namespace

int main(int argc, char** argv) {
  quillot::bench::CountOpenSSLMemory();
  int runs = 7;
  int breakdownSessions = 0;
  bool rss = true;
  bool timing = true;
  bool clock = false;
  int rssAccounts = 1000;
  std::int64_t rssConcurrency = 0;  // 0: the usual cases
  std::vector<std::string> transports{"http", "wss"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--runs" && hasValue) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--skip-rss") {
      rss = false;
    } else if (a == "--clock") {
      clock = true;
    } else if (a == "--history") {
      std::string tmpl =
          (std::filesystem::temp_directory_path() / "start-precision-XXXXXX").string();
      if (::mkdtemp(tmpl.data())) historyFile = std::filesystem::path(tmpl) / "history.db";
    } else if (a == "--clock-only") {
      clock = true;
      timing = false;
      rss = false;
    } else if (a == "--rss-only") {
      timing = false;
    } else if (a == "--transport" && hasValue) {
      transports = {argv[++i]};
    } else if (a == "--rss-accounts" && hasValue) {
      rssAccounts = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--path" && hasValue) {
      gPath = ParsePath(argv[++i]);
      if (gPath.is_null()) {
        std::fprintf(stderr, "start_precision: --path wants UP/DOWN/JITTER in ms, e.g. 15/15/2\n");
        return 2;
      }
    } else if (a == "--aim" && hasValue) {
      const std::string_view v = argv[++i];
      gAims = v == "on"    ? std::vector<bool>{true}
              : v == "off" ? std::vector<bool>{false}
                           : std::vector<bool>{true, false};
    } else if (a == "--ahead" && hasValue) {
      gAheads.clear();
      for (std::string_view rest = argv[++i]; !rest.empty();) {
        const auto comma = rest.find(',');
        const std::string part(rest.substr(0, comma));
        char* end = nullptr;
        const long long ms = std::strtoll(part.c_str(), &end, 10);
        if (part.empty() || *end != '\0' || ms <= 0) {
          std::fprintf(stderr, "start_precision: --ahead wants MS[,MS...], e.g. 1500,2500\n");
          return 2;
        }
        gAheads.push_back(ms);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      timing = false;
      rss = false;
    } else if (a == "--arrival-accounts" && hasValue) {
      gArrivalAccounts = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--session-breakdown" && hasValue) {
      breakdownSessions = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--rss-concurrency" && hasValue) {
      rssConcurrency = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: start_precision [--runs N] [--skip-rss] [--rss-only] "
                   "[--transport http|wss] [--rss-accounts N] [--rss-concurrency N] "
                   "[--clock] [--clock-only] [--history] [--path UP/DOWN/JITTER] "
                   "[--aim on|off|both] [--arrival-accounts N] [--ahead MS[,MS...]] "
                   "[--session-breakdown N]\n");
      return 2;
    }
  }
  auto started = Sim::Start();
  if (!started) {
    std::fprintf(stderr, "simulator: %s\n", started.error().message.c_str());
    return 1;
  }
  Sim& sim = **started;
  setenv("QUILLOT_RPC_ENDPOINT", sim.Endpoint().c_str(), 1);
  if (!ResetSim(sim)) {
    std::fprintf(stderr, "simulator: cannot set the path %s\n", gPath.dump().c_str());
    return 1;
  }

  if (timing) {
    std::printf(
        "first call after the start time, ms (concurrency = accounts, %d runs, history %s)\n", runs,
        historyFile.empty() ? "off" : "on");
    std::printf("%-5s %8s %10s %10s %10s %10s\n", "", "accounts", "list p50", "list p99",
                "exch p50", "exch p99");
    for (const auto& transport : transports) {
      for (int accounts : {1, 10, 100}) {
        std::vector<double> lists, exchanges;
        for (int r = 0; r < runs; ++r) {
          double l = 0, e = 0;
          if (RunOnce(sim, transport, accounts, l, e)) {
            lists.push_back(l);
            exchanges.push_back(e);
          }
        }
        std::printf("%-5s %8d %10.3f %10.3f %10.3f %10.3f  (%zu ok)\n", transport.c_str(), accounts,
                    Percentile(lists, 0.5), Percentile(lists, 0.99), Percentile(exchanges, 0.5),
                    Percentile(exchanges, 0.99), lists.size());
        std::fflush(stdout);
      }
    }
  }
  if (clock) {
    ClockAccuracy(sim, runs);
    Arrivals(sim, runs, transports);
  }
  if (!gAheads.empty()) Aheads(sim, runs, transports);
  if (breakdownSessions > 0) {
    if (!sim.SetState(State(breakdownSessions + 1))) return 1;
    quillot::bench::PrintSessionBreakdown(sim, breakdownSessions);
    std::fflush(stdout);
    if (!timing) return 0;
  }
  if (rss) {
    for (const auto& transport : transports) {
      if (rssConcurrency > 0) {
        Rss(sim, transport, rssAccounts, rssConcurrency);
      } else if (transport == "http") {
        Rss(sim, "http", rssAccounts, 5);
        Rss(sim, "http", rssAccounts, rssAccounts);
      } else {
        Rss(sim, transport, rssAccounts, 5);
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
