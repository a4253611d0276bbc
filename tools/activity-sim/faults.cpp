/*
 * Validates fault descriptions sent as JSON, stores them in a mutex-guarded list and hands the
 * first matching one to each incoming call. Add checks the kind against a fixed table, rejects
 * unknown keys and validates each parameter against its range. Only then does it take the lock to
 * assign the next id and append. Match walks the list in insertion order, filtering by transport,
 * function, uid and Applies, counts the hit and removes the fault once its times count is used up.
 * List, Remove and Clear take the same lock.
 */
#include "faults.hpp"

#include <algorithm>
#include <array>

#include "core/hex.hpp"

namespace quillot::sim {
namespace {

using nlohmann::json;

// A fault kind and whether Add accepts it for HTTPS and for WSS; Applies narrows the WSS case
// further.
struct KindInfo {
  std::string_view name;
  bool https;
  bool wss;
};

// Which transport each kind makes sense for.
constexpr std::array kKinds = {
    KindInfo{"delay", true, true},    KindInfo{"http_status", true, true},
    KindInfo{"gzip", true, false},    KindInfo{"garbage", true, true},
    KindInfo{"drop", true, true},     KindInfo{"no_rsp", true, true},
    KindInfo{"tresp", true, true},    KindInfo{"never_answer", false, true},
    KindInfo{"reverse", false, true}, KindInfo{"unmatched_id", false, true},
    KindInfo{"huge", false, true},    KindInfo{"close", false, true},
    KindInfo{"interim", true, false}, KindInfo{"trailing", true, false},
    KindInfo{"silence", false, true},
};

const KindInfo* findKind(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

// Reads an integer that callers have already checked is present, since at throws otherwise.
// Unsigned values above hi are refused before the int64 conversion, so huge numbers cannot wrap.
// Then lo to hi is checked inclusively; for example, times 0 gives "must be from 1 to ...".
Result<std::int64_t> intParam(const json& j, const char* key, std::int64_t lo, std::int64_t hi) {
  const json& v = j.at(key);
  if (!v.is_number_integer())
    return Fail(ErrorCode::kInvalidInput, std::string("\"") + key + "\" must be an integer");
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi))
    return Fail(ErrorCode::kInvalidInput, std::string("\"") + key + "\" out of range");
  auto n = v.get<std::int64_t>();
  if (n < lo || n > hi)
    return Fail(ErrorCode::kInvalidInput, std::string("\"") + key + "\" must be from " +
                                              std::to_string(lo) + " to " + std::to_string(hi));
  return n;
}

Result<std::string> fromHex(std::string_view hex) {
  // Checked first so an odd length gets its own message: "abc" fails here before any digit is
  // read.
  if (hex.size() % 2 != 0)
    return Fail(ErrorCode::kInvalidInput, "\"body_hex\" must have an even number of digits");
  auto bytes = ParseHex(hex);
  if (!bytes) return Fail(ErrorCode::kInvalidInput, "\"body_hex\" must be hexadecimal");
  return std::string(bytes->begin(), bytes->end());
}

using namespace std::string_view_literals;
// Does not decode as a packet: tag 1 with type code 14, which no value has.
constexpr std::string_view kDefaultGarbage = "\x1e\xff\xfe\x00garbage"sv;

}  // namespace

std::string_view TransportName(Transport t) {
  return t == Transport::Https ? "https" : "wss";
}

bool Applies(std::string_view kind, Transport t, std::string_view function) {
  const KindInfo* k = findKind(kind);
  if (k == nullptr) return false;
  if (t == Transport::Https) return k->https;
  // A WebSocket upgrade request accepts only delay, http_status and drop, whatever the table says.
  if (function == kUpgradeFunction)
    return kind == "delay" || kind == "http_status" || kind == "drop";
  // Other WSS calls follow the table but never take http_status, which Add still accepts for wss.
  // Such a fault therefore only affects upgrades.
  return k->wss && kind != "http_status";
}

json Fault::ToJSON() const {
  // Always holds id, kind and fired; filters appear only when set, and parameters only for the
  // kinds that use them.
  json j = {{"id", id}, {"kind", kind}, {"fired", fired}};
  if (function) j["function"] = *function;
  if (uid) j["uid"] = *uid;
  if (transport) j["transport"] = TransportName(*transport);
  if (times) j["times"] = *times;
  if (kind == "delay") j["delay_ms"] = delay_ms;
  if (kind == "http_status") {
    j["status"] = status;
    j["body"] = body;
  }
  if (kind == "gzip") j["content_encoding"] = content_encoding;
  if (kind == "garbage") j["raw"] = raw;
  if (kind == "reverse") j["hold"] = hold;
  if (kind == "unmatched_id" && request_id) j["request_id"] = *request_id;
  if (kind == "huge") j["bytes"] = bytes;
  if (kind == "interim") j["statuses"] = statuses;
  if (kind == "interim" || kind == "trailing") j["delay_ms"] = delay_ms;
  return j;
}

Result<std::int64_t> FaultTable::Add(const json& j) {
  if (!j.is_object()) return Fail(ErrorCode::kInvalidInput, "fault must be a JSON object");
  Fault f;
  // Kind is checked before the key list, so a request with a bad kind reports that rather than an
  // unknown key.
  if (!j.contains("kind") || !j["kind"].is_string())
    return Fail(ErrorCode::kInvalidInput, "fault needs a \"kind\" string");
  f.kind = j["kind"].get<std::string>();
  const KindInfo* kind = findKind(f.kind);
  if (kind == nullptr)
    return Fail(ErrorCode::kInvalidInput, "unknown fault kind \"" + f.kind + "\"");

  static constexpr std::array kKeys = {
      "kind",    "function",         "uid",      "transport", "times", "delay_ms",   "status",
      "body",    "content_encoding", "body_hex", "raw",       "hold",  "request_id", "bytes",
      "statuses"};
  // Any key outside the list fails the whole fault. Listed keys that the kind does not use are
  // accepted and ignored, for example status on a delay fault.
  for (const auto& [key, _] : j.items()) {
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end())
      return Fail(ErrorCode::kInvalidInput, "unknown fault key \"" + key + "\"");
  }
  if (j.contains("function")) {
    if (!j["function"].is_string() || j["function"].get<std::string>().empty())
      return Fail(ErrorCode::kInvalidInput, "\"function\" must be a non-empty string");
    f.function = j["function"].get<std::string>();
  }
  if (j.contains("uid")) {
    auto v = intParam(j, "uid", INT64_MIN, INT64_MAX);
    if (!v) return std::unexpected(v.error());
    f.uid = *v;
  }
  if (j.contains("transport")) {
    const json& t = j["transport"];
    // A non-string transport compares unequal to both names and is rejected.
    if (t == "https") {
      f.transport = Transport::Https;
    } else if (t == "wss") {
      f.transport = Transport::Wss;
    } else {
      return Fail(ErrorCode::kInvalidInput, "\"transport\" must be \"https\" or \"wss\"");
    }
    // The transport filter must suit the kind, so gzip with wss is refused.
    bool ok = *f.transport == Transport::Https ? kind->https : kind->wss;
    if (!ok)
      return Fail(ErrorCode::kInvalidInput, "fault kind \"" + f.kind + "\" does not apply to " +
                                                std::string(TransportName(*f.transport)));
  }
  if (j.contains("times")) {
    auto v = intParam(j, "times", 1, INT64_MAX);
    if (!v) return std::unexpected(v.error());
    f.times = *v;
  }
  if (f.kind == "delay") {
    if (!j.contains("delay_ms")) return Fail(ErrorCode::kInvalidInput, "delay needs \"delay_ms\"");
    // Up to 600000 ms, which is ten minutes.
    auto v = intParam(j, "delay_ms", 0, 600000);
    if (!v) return std::unexpected(v.error());
    f.delay_ms = *v;
  }
  // interim and trailing take an optional delay_ms, which stays at 0 when absent.
  if ((f.kind == "interim" || f.kind == "trailing") && j.contains("delay_ms")) {
    auto v = intParam(j, "delay_ms", 0, 600000);
    if (!v) return std::unexpected(v.error());
    f.delay_ms = *v;
  }
  // Accepted for any kind, but only interim faults report or use them.
  if (j.contains("statuses")) {
    const json& list = j["statuses"];
    if (!list.is_array() || list.empty() || list.size() > 64)
      return Fail(ErrorCode::kInvalidInput, "\"statuses\" must be a list of 1 to 64 status codes");
    // Drops the default single 100 before filling in the given codes.
    f.statuses.clear();
    for (const json& code : list) {
      // 101 would switch protocols; the others are interim answers.
      if (!code.is_number_integer() || code.get<std::int64_t>() < 100 ||
          code.get<std::int64_t>() > 199 || code.get<std::int64_t>() == 101)
        return Fail(ErrorCode::kInvalidInput, "\"statuses\" must hold 1xx codes other than 101");
      f.statuses.push_back(code.get<int>());
    }
  }
  if (f.kind == "http_status") {
    if (!j.contains("status"))
      return Fail(ErrorCode::kInvalidInput, "http_status needs \"status\"");
    // Any three-digit code is allowed, 1xx included.
    auto v = intParam(j, "status", 100, 999);
    if (!v) return std::unexpected(v.error());
    f.status = static_cast<int>(*v);
    if (j.contains("body")) {
      if (!j["body"].is_string())
        return Fail(ErrorCode::kInvalidInput, "\"body\" must be a string");
      f.body = j["body"].get<std::string>();
    }
  }
  if (j.contains("content_encoding")) {
    if (!j["content_encoding"].is_boolean())
      return Fail(ErrorCode::kInvalidInput, "\"content_encoding\" must be a boolean");
    f.content_encoding = j["content_encoding"].get<bool>();
  }
  if (f.kind == "garbage") {
    // The default is set first, so a garbage fault without body_hex still has bytes to send.
    f.garbage = std::string(kDefaultGarbage);
    if (j.contains("body_hex")) {
      if (!j["body_hex"].is_string())
        return Fail(ErrorCode::kInvalidInput, "\"body_hex\" must be a string");
      auto bytes = fromHex(j["body_hex"].get<std::string>());
      if (!bytes) return std::unexpected(bytes.error());
      f.garbage = std::move(*bytes);
    }
  }
  if (j.contains("raw")) {
    if (!j["raw"].is_boolean()) return Fail(ErrorCode::kInvalidInput, "\"raw\" must be a boolean");
    f.raw = j["raw"].get<bool>();
  }
  if (j.contains("hold")) {
    auto v = intParam(j, "hold", 2, 1000);
    if (!v) return std::unexpected(v.error());
    f.hold = *v;
  }
  if (j.contains("request_id")) {
    auto v = intParam(j, "request_id", INT32_MIN, INT32_MAX);
    if (!v) return std::unexpected(v.error());
    f.request_id = *v;
  }
  if (j.contains("bytes")) {
    auto v = intParam(j, "bytes", 64, 64 * 1024 * 1024);
    if (!v) return std::unexpected(v.error());
    f.bytes = *v;
  }
  // Everything above ran without the lock; only the id assignment and the append happen under it.
  // So a rejected fault never uses up an id, and ids rise from 1 in insertion order.
  std::lock_guard lock(mu_);
  f.id = nextID_++;
  faults_.push_back(std::move(f));
  return faults_.back().id;
}

std::optional<Fault> FaultTable::Match(Transport t, std::string_view function,
                                       std::optional<std::int64_t> uid) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->transport && *it->transport != t) continue;
    if (it->function && *it->function != function) continue;
    // A fault with a uid never matches a call that has none.
    if (it->uid && (!uid || *uid != *it->uid)) continue;
    // Faults whose kind does not apply here are skipped without counting, so they stay for a later
    // call.
    if (!Applies(it->kind, t, function)) continue;
    ++it->fired;
    // Copied before a possible erase, which would invalidate it. With times 2, the first match
    // leaves fired at 1 and the fault stays; the second reaches 2 and removes it. Without times, a
    // fault stays until it is removed.
    Fault hit = *it;
    if (it->times && it->fired >= *it->times) faults_.erase(it);
    return hit;
  }
  return std::nullopt;
}

bool FaultTable::Remove(std::int64_t id) {
  std::lock_guard lock(mu_);
  // Ids are unique, so at most one fault goes; returns false when none had this id.
  auto n = std::erase_if(faults_, [&](const Fault& f) { return f.id == id; });
  return n > 0;
}

void FaultTable::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

json FaultTable::List() const {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const auto& f : faults_) out.push_back(f.ToJSON());
  return out;
}

}  // namespace quillot::sim
