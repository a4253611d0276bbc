// The rehearsal side of App: the monitor run against the bundled simulated
// service, and its timing report when it ends.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "app/app.hpp"
#include "core/text.hpp"
#include "rehearsal/rehearsal.hpp"

namespace quillot::app {

namespace {

// An eventfd that becomes readable once ctx ends: how a stop reaches the
// simulator's start, which waits on a file descriptor.
class CancelFd {
 public:
  static Result<CancelFd> For(const ContextPtr& ctx) {
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return Fail(ErrorCode::kTransport, Cat("eventfd: ", std::strerror(errno)));
    CancelFd out(fd);
    out.reg_ = ctx->OnDone([fd] {
      const std::uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    });
    return out;
  }
  CancelFd(CancelFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), reg_(std::move(o.reg_)) {}
  CancelFd& operator=(CancelFd&&) = delete;
  ~CancelFd() {
    reg_.Reset();  // the callback no longer runs, so the descriptor may go
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  explicit CancelFd(int fd) : fd_(fd) {}
  int fd_;
  Context::Registration reg_;
};

}  // namespace

Status App::StartRehearsal(const Config& raw) {
  auto prep = prepare(raw);
  if (!prep) return std::unexpected(prep.error());
  if (auto st = checkMonitorSettings(prep->cfg); !st) return st;

  // The slot is held while the simulator starts: a second start is refused,
  // and a stop ends the start at once.
  auto ctx = Context::WithCancel(Context::Background());
  auto seq = reserveRun(ctx);
  if (!seq) return std::unexpected(seq.error());
  {
    std::lock_guard lock(runMu_);
    rehearsing_ = true;
    heldBeforeRehearsal_ = noticesHeld_.exchange(true);
  }
  auto fail = [&](Error e) -> Status {
    finishMonitor("启动失败");
    return std::unexpected(std::move(e));
  };

  std::shared_ptr<rehearsal::Rehearsal> sim;
  {
    auto cancel = CancelFd::For(ctx);
    if (!cancel) return fail(cancel.error());
    auto started = rehearsal::Rehearsal::Start(cancel->fd());
    if (!started) return fail(started.error());
    sim = std::move(*started);
  }
  {
    std::lock_guard lock(runMu_);
    liveRehearsal_ = sim;
    liveRehearsalDir_ = std::filesystem::path(sim->TrustFile()).parent_path().string();
  }
  if (ctx->Done()) return fail(Error(ErrorCode::kCanceled, "演练已停止"));

  rehearsal::Plan plan{.sid = prep->cfg.SID,
                       .pid = prep->cfg.PID,
                       .prizeName = std::string(TrimUnicodeSpace(prep->cfg.Name)),
                       .loops = prep->cfg.Loops,
                       .transport = prep->cfg.Transport,
                       .uids = {},
                       .monitor = true};
  for (const auto& a : prep->accounts) plan.uids.push_back(a.UID);
  auto stocked = sim->Stock(plan);
  if (!stocked) return fail(stocked.error());

  // From here on the run knows the accounts by their made-up cookies only.
  Config cfg = prep->cfg;
  cfg.StartAt = stocked->startAt;
  cfg.WSSHost = stocked->wssHost;
  cfg.CookieText = stocked->cookieText;
  auto run = prepare(cfg);
  if (!run) return fail(run.error());
  run->lines = prep->lines;  // results name the lines of the text the user gave
  auto start = clock::parseStartTime(cfg.StartAt);
  if (!start) return fail(start.error());
  addLog(kLevelInfo, "演练: 模拟服务已启动, 不会连接真实服务, 不发送通知");
  return launchMonitor(std::move(*run), *start, std::move(ctx), *seq, std::move(sim));
}

void App::AbortRehearsal() {
  std::shared_ptr<rehearsal::Rehearsal> sim;
  std::string dir;
  {
    std::lock_guard lock(runMu_);
    sim = liveRehearsal_.lock();
    dir = liveRehearsalDir_;
  }
  if (sim) sim->Abort();
  // A rehearsal already on its way out may still be stopping its child
  // before its folder goes; the exit will not wait for that.
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

void App::endRehearsal(rehearsal::Rehearsal& r,
                       std::optional<std::chrono::system_clock::time_point> firstAnswer,
                       std::optional<std::int64_t> grantsSeen) {
  // What the run raised at its end is shown, held, before the hold is lifted.
  notifier_.Drain();
  auto report = r.Report(firstAnswer, grantsSeen);
  if (!report) {
    addLog(kLevelError, "演练报告失败: " + report.error().message);
    return;
  }
  addLog(kLevelInfo, rehearsal::Rehearsal::ReportLine(*report));
  emit(kEventRehearsalReport, *report);
}

}  // namespace quillot::app
