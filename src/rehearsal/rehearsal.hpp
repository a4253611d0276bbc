// A rehearsal: the run against the bundled simulated service on loopback,
// stocked from the settings, ending with a timing report. Nothing in it
// reaches the real service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "rehearsal/sim_process.hpp"
#include "rehearsal/throwaway_ca.hpp"

namespace quillot::rehearsal {

// A monitor's rehearsal starts this long after the stocking, so that its
// connections are warmed up before the opening, as they would be for real.
inline constexpr std::chrono::seconds kRehearsalLead{5};

// What a run is rehearsed for: the settings it looks for a prize with, and
// the uids of its accounts. Never a cookie.
struct Plan {
  std::int32_t sid = 0;
  std::int32_t pid = 0;    // 0: the prize is found by name
  std::string prizeName;   // empty: a name of the rehearsal's own
  std::int64_t loops = 1;  // the run's loops, for the points each account needs
  std::string transport;   // only shown in the report
  std::vector<std::int64_t> uids;
  bool monitor = false;  // a timed start, rather than an operation run at once
};

// How the run's settings change to go to the simulator.
struct Stocked {
  std::string startAt;     // a monitor's start, in whole Unix seconds; else empty
  std::string wssHost;     // the simulator's WebSocket host
  std::string cookieText;  // made-up lines that carry only the uids
};

class Rehearsal {
 public:
  using Clock = std::chrono::system_clock;

  // Makes the throwaway CA and starts the simulator with it. The run's clients
  // reach it through Endpoint() and TrustFile(), given as their options.
  // cancelFd (an eventfd, or -1): once readable, the start ends at once with a
  // kCanceled error and leaves neither child nor folder behind.
  static Result<std::unique_ptr<Rehearsal>> Start(int cancelFd = -1);

  std::string Endpoint() const { return sim_->Endpoint(); }
  std::string TrustFile() const { return ca_.CaFile().string(); }

  // Stocks the simulator for plan: the SID's activity with the prize the run looks for, stock half
  // the accounts (at least one), every account with enough points. A monitor's prize opens
  // kRehearsalLead from now, which becomes its start time; otherwise the prize is open already.
  // The run's cookie text becomes made-up lines that carry only the uids: no byte of a user's
  // cookie reaches the simulator.
  Result<Stocked> Stock(const Plan& plan);

  // What the run did, from the simulator's request log and state: first call
  // received and first answer relative to the start, grants and attempts.
  // firstAnswer is when the client got its first answer; grantsSeen how many
  // grants reached it (the service may grant a call whose answer the client
  // no longer waited for, as when a run stops after its first success).
  Result<nlohmann::ordered_json> Report(std::optional<Clock::time_point> firstAnswer,
                                        std::optional<std::int64_t> grantsSeen);
  static std::string ReportText(const nlohmann::ordered_json& report);
  // The report as one log line of labelled figures, each side named: the
  // client's as the program measured them, the service's as the simulator
  // recorded them.
  static std::string ReportLine(const nlohmann::ordered_json& report);

  // One made-up cookie line per uid, carrying nothing but the uid.
  static std::string MadeUpCookies(const std::vector<std::int64_t>& uids);

  // Ends the child at once: for a run that exits without unwinding.
  void Abort() const;

 private:
  Rehearsal(ThrowawayCA ca, std::unique_ptr<SimProcess> sim)
      : ca_(std::move(ca)), sim_(std::move(sim)) {}

  ThrowawayCA ca_;
  std::unique_ptr<SimProcess> sim_;  // declared last: stopped before the folder goes
  Clock::time_point start_{};
  std::int32_t sid_ = 0;
  std::int32_t prizeID_ = 0;
  std::int64_t stock_ = 0;
  std::size_t accounts_ = 0;
  std::string transport_;
};

}  // namespace quillot::rehearsal
