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

#include "app/config.hpp"
#include "cli/sim_process.hpp"
#include "cli/throwaway_ca.hpp"
#include "core/error.hpp"

namespace quillot::cli {

// A monitor's rehearsal starts this long after the stocking, so that its
// connections are warmed up before the opening, as they would be for real.
inline constexpr std::chrono::seconds kRehearsalLead{5};

class Rehearsal {
 public:
  using Clock = std::chrono::system_clock;

  // Makes the throwaway CA, starts the simulator with it and points this
  // process's activity clients at it: trust in the CA and the RPC endpoint
  // are set in this process's environment only, so call it before the first
  // client exists and while no thread reads the environment.
  // cancelFd (an eventfd, or -1): once readable, the start ends at once with a
  // kCanceled error and leaves neither child nor folder behind.
  static Result<std::unique_ptr<Rehearsal>> Start(int cancelFd = -1);

  // Stocks the simulator for settings and the accounts' uids: the SID's activity with the prize the
  // run looks for, stock half the accounts (at least one), every account with enough points. A
  // monitor's prize opens kRehearsalLead from now and settings' start time becomes that moment;
  // otherwise the prize is open already. settings' WebSocket host becomes the simulator's, and its
  // cookie text made-up lines that carry only the uids: no byte of a user's cookie reaches the
  // simulator.
  Status Stock(app::Config& settings, const std::vector<std::int64_t>& uids, bool monitor);

  // What the run did, from the simulator's request log and state: first call
  // received and first answer relative to the start, grants and attempts.
  // firstAnswer is when the client got its first answer; grantsSeen how many
  // grants reached it (the service may grant a call whose answer the client
  // no longer waited for, as when a run stops after its first success).
  Result<nlohmann::ordered_json> Report(std::optional<Clock::time_point> firstAnswer,
                                        std::optional<std::int64_t> grantsSeen);
  static std::string ReportText(const nlohmann::ordered_json& report);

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

}  // namespace quillot::cli
