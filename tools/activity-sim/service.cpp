/*
 * Loads, validates and writes out the simulator's state as JSON, and serves the four activity
 * calls against it. StateFromJSON checks each field's type and range, and rejects duplicate sids,
 * duplicate prize ids within one activity and duplicate uids before any state is returned.
 * StateToJSON writes the same keys back, always giving percent as text. A Service keeps the
 * initial state for Reset and the live state under one mutex, which each call holds for its whole
 * lookup, so ScoreExchangePrize checks and applies an exchange in one critical section. Record ids
 * continue after the largest loaded id, and order ids count from 1 until Reset.
 */
#include "service.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

namespace quillot::sim {
namespace {

using nlohmann::json;

// Reads an optional integer member, rejecting non-integers and values out of
// the field's range so that bad control input never wraps silently.
template <class T>
Status getInt(const json& obj, const char* key, T& out, const std::string& where,
              bool required = false) {
  // An absent or null member leaves out unchanged, so the struct's default stays; only a required
  // key turns that into an error.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) return Fail(ErrorCode::kInvalidInput, where + ": missing \"" + key + "\"");
    return Ok();
  }
  if (!it->is_number_integer())
    return Fail(ErrorCode::kInvalidInput, where + ": \"" + key + "\" must be an integer");
  // JSON integers above the int64 range arrive as unsigned, so they are range-checked separately;
  // for T = int32_t, 3000000000 fails here instead of wrapping.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return Fail(ErrorCode::kInvalidInput, where + ": \"" + key + "\" out of range");
    out = static_cast<T>(v);
    return Ok();
  }
  // Signed values are checked against both bounds of T; for T = int32_t, -1 passes and -3000000000
  // fails.
  auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
    return Fail(ErrorCode::kInvalidInput, where + ": \"" + key + "\" out of range");
  out = static_cast<T>(v);
  return Ok();
}

Status getString(const json& obj, const char* key, std::string& out, const std::string& where,
                 bool required = false) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) return Fail(ErrorCode::kInvalidInput, where + ": missing \"" + key + "\"");
    return Ok();
  }
  if (!it->is_string())
    return Fail(ErrorCode::kInvalidInput, where + ": \"" + key + "\" must be a string");
  out = it->get<std::string>();
  return Ok();
}

// A missing or null array reads as a pointer to one static empty array, so callers loop over zero
// items instead of branching; the pointer stays valid for the program's life.
Result<const json*> getArray(const json& obj, const char* key, const std::string& where) {
  static const json empty = json::array();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return &empty;
  if (!it->is_array())
    return Fail(ErrorCode::kInvalidInput, where + ": \"" + key + "\" must be an array");
  return &*it;
}

// Propagates the error of a Status into any function returning a Result, so each field read can
// stop the whole load at its first failure.
#define SIM_TRY(expr)                                              \
  do {                                                             \
    if (auto s_ = (expr); !s_) return std::unexpected(s_.error()); \
  } while (0)

Result<Prize> prizeFromJSON(const json& j, const std::string& where) {
  if (!j.is_object()) return Fail(ErrorCode::kInvalidInput, where + ": must be an object");
  Prize p;
  SIM_TRY(getInt(j, "id", p.id, where, true));
  SIM_TRY(getString(j, "name", p.name, where, true));
  SIM_TRY(getInt(j, "score", p.score, where));
  SIM_TRY(getInt(j, "new_score", p.new_score, where));
  SIM_TRY(getInt(j, "num", p.num, where));
  SIM_TRY(getInt(j, "left_num", p.left_num, where));
  SIM_TRY(getInt(j, "status", p.status, where));
  SIM_TRY(getInt(j, "type", p.type, where));
  SIM_TRY(getInt(j, "sort", p.sort, where));
  SIM_TRY(getString(j, "img", p.img, where));
  SIM_TRY(getInt(j, "open_at_ms", p.open_at_ms, where));
  // percent is optional text: when it is given it overrides the value PercentText would compute
  // from left_num and num.
  if (j.contains("percent") && !j["percent"].is_null()) {
    std::string text;
    SIM_TRY(getString(j, "percent", text, where));
    p.percent = std::move(text);
  }
  // Checked after every field has been read, so a negative quantity reports its whole prize path
  // rather than a single field.
  if (p.score < 0 || p.new_score < 0 || p.num < 0 || p.left_num < 0)
    return Fail(ErrorCode::kInvalidInput, where + ": scores and quantities must not be negative");
  return p;
}

}  // namespace

std::string Prize::PercentText() const {
  if (percent) return *percent;
  // A prize with num zero or below shows "0%", which also keeps the division below from dividing
  // by zero.
  if (num <= 0) return "0%";
  char buf[64];
  // Two decimals, then trailing zeros and a bare point are stripped: 3 of 8 gives "37.50" and then
  // "37.5%", 10 of 10 gives "100.00" and then "100%", 0 of 10 gives "0%".
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(left_num) * 100.0 / num);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "%";
}

Result<State> StateFromJSON(const json& j) {
  if (!j.is_object()) return Fail(ErrorCode::kInvalidInput, "state must be a JSON object");
  // Any top-level key other than the three known ones is rejected, so a misspelt key cannot be
  // ignored silently.
  for (const auto& [key, _] : j.items()) {
    if (key != "activities" && key != "users" && key != "records")
      return Fail(ErrorCode::kInvalidInput, "state: unknown key \"" + key + "\"");
  }
  State s;
  auto acts = getArray(j, "activities", "state");
  if (!acts) return std::unexpected(acts.error());
  std::set<std::int64_t> sids;
  for (std::size_t i = 0; i < (*acts)->size(); ++i) {
    const json& a = (**acts)[i];
    std::string where = "activities[" + std::to_string(i) + "]";
    if (!a.is_object()) return Fail(ErrorCode::kInvalidInput, where + ": must be an object");
    Activity act;
    SIM_TRY(getInt(a, "sid", act.sid, where, true));
    // sids must be unique across the whole state; prize ids only within their own activity,
    // because ids is reset for each activity.
    if (!sids.insert(act.sid).second)
      return Fail(ErrorCode::kInvalidInput, where + ": duplicate sid");
    auto prizes = getArray(a, "prizes", where);
    if (!prizes) return std::unexpected(prizes.error());
    std::set<std::int64_t> ids;
    for (std::size_t k = 0; k < (*prizes)->size(); ++k) {
      auto p = prizeFromJSON((**prizes)[k], where + ".prizes[" + std::to_string(k) + "]");
      if (!p) return std::unexpected(p.error());
      if (!ids.insert(p->id).second)
        return Fail(ErrorCode::kInvalidInput,
                    where + ".prizes[" + std::to_string(k) + "]: duplicate id");
      act.prizes.push_back(std::move(*p));
    }
    s.activities.push_back(std::move(act));
  }
  auto users = getArray(j, "users", "state");
  if (!users) return std::unexpected(users.error());
  // Records are not checked for duplicates, nor against users or activities; they are taken as
  // given.
  std::set<std::int64_t> uids;
  for (std::size_t i = 0; i < (*users)->size(); ++i) {
    const json& u = (**users)[i];
    std::string where = "users[" + std::to_string(i) + "]";
    if (!u.is_object()) return Fail(ErrorCode::kInvalidInput, where + ": must be an object");
    User user;
    SIM_TRY(getInt(u, "uid", user.uid, where, true));
    SIM_TRY(getInt(u, "gain", user.gain, where));
    SIM_TRY(getInt(u, "used", user.used, where));
    if (user.gain < 0 || user.used < 0)
      return Fail(ErrorCode::kInvalidInput, where + ": points must not be negative");
    if (!uids.insert(user.uid).second)
      return Fail(ErrorCode::kInvalidInput, where + ": duplicate uid");
    s.users.push_back(user);
  }
  auto records = getArray(j, "records", "state");
  if (!records) return std::unexpected(records.error());
  for (std::size_t i = 0; i < (*records)->size(); ++i) {
    const json& r = (**records)[i];
    std::string where = "records[" + std::to_string(i) + "]";
    if (!r.is_object()) return Fail(ErrorCode::kInvalidInput, where + ": must be an object");
    PrizeRecord rec;
    SIM_TRY(getInt(r, "uid", rec.uid, where, true));
    SIM_TRY(getInt(r, "sid", rec.sid, where));
    SIM_TRY(getInt(r, "id", rec.id, where));
    SIM_TRY(getInt(r, "pid", rec.pid, where));
    SIM_TRY(getString(r, "name", rec.name, where));
    SIM_TRY(getInt(r, "score", rec.score, where));
    SIM_TRY(getInt(r, "create_time", rec.create_time, where));
    SIM_TRY(getInt(r, "status", rec.status, where));
    SIM_TRY(getInt(r, "type", rec.type, where));
    s.records.push_back(std::move(rec));
  }
  return s;
}

json StateToJSON(const State& s) {
  json acts = json::array();
  for (const auto& a : s.activities) {
    json prizes = json::array();
    for (const auto& p : a.prizes) {
      json jp = {{"id", p.id},
                 {"name", p.name},
                 {"score", p.score},
                 {"new_score", p.new_score},
                 {"num", p.num},
                 {"left_num", p.left_num},
                 {"percent", p.PercentText()},
                 {"status", p.status},
                 {"type", p.type},
                 {"sort", p.sort},
                 {"img", p.img},
                 {"open_at_ms", p.open_at_ms}};
      prizes.push_back(std::move(jp));
    }
    acts.push_back({{"sid", a.sid}, {"prizes", std::move(prizes)}});
  }
  json users = json::array();
  for (const auto& u : s.users)
    users.push_back({{"uid", u.uid}, {"gain", u.gain}, {"used", u.used}});
  json records = json::array();
  for (const auto& r : s.records) {
    records.push_back({{"uid", r.uid},
                       {"sid", r.sid},
                       {"id", r.id},
                       {"pid", r.pid},
                       {"name", r.name},
                       {"score", r.score},
                       {"create_time", r.create_time},
                       {"status", r.status},
                       {"type", r.type}});
  }
  return {{"activities", std::move(acts)},
          {"users", std::move(users)},
          {"records", std::move(records)}};
}

State ExampleState() {
  State s;
  Activity a;
  a.sid = 100;
  Prize p1;
  p1.id = 1;
  p1.name = "测试奖品A";
  // p1 costs 100 through new_score and p2 costs 500 through score (Price prefers a non-zero
  // new_score); user 1001 can afford either, while user 1002 with 50 points can afford neither.
  p1.new_score = 100;
  p1.num = 10;
  p1.left_num = 10;
  p1.status = 1;
  Prize p2;
  p2.id = 2;
  p2.name = "限量礼包B";
  p2.score = 500;
  p2.num = 1;
  p2.left_num = 1;
  p2.status = 1;
  a.prizes = {p1, p2};
  s.activities.push_back(std::move(a));
  s.users = {User{1001, 1000, 0}, User{1002, 50, 0}};
  return s;
}

Service::Service(State initial) : initial_(std::move(initial)) {
  // Copies initial_ into the live state, leaving initial_ untouched for Reset.
  Replace(initial_);
}

void Service::Replace(State s) {
  std::lock_guard lock(mu_);
  state_ = std::move(s);
  // Record ids resume after the largest loaded id: records with ids 3 and 7 make the next exchange
  // record id 8. nextOrder_ is left as it is here.
  nextRecordID_ = 1;
  for (const auto& r : state_.records) nextRecordID_ = std::max(nextRecordID_, r.id + 1);
}

void Service::Reset() {
  // Replace takes the lock itself, so the order counter is reset under a second lock afterwards.
  Replace(initial_);
  std::lock_guard lock(mu_);
  nextOrder_ = 1;
}

State Service::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

ScoreAnswer Service::QueryUserScore(std::int64_t uid) const {
  ScoreAnswer a;
  // uid 0 means no identity; it is answered before the lock is taken.
  if (uid == 0) {
    a.status = kStatusNotLoggedIn;
    a.msg = "未登录";
    return a;
  }
  std::lock_guard lock(mu_);
  // An unknown uid is answered with status OK and zero gain and used.
  for (const auto& u : state_.users) {
    if (u.uid == uid) {
      a.gain = u.gain;
      a.used = u.used;
    }
  }
  return a;
}

PrizeListAnswer Service::GetActPrizeList(std::int64_t uid, std::int64_t sid,
                                         std::int64_t now_ms) const {
  PrizeListAnswer a;
  // sid is echoed even when the activity does not exist.
  a.sid = sid;
  if (uid == 0) {
    a.status = kStatusNotLoggedIn;
    a.msg = "未登录";
    return a;
  }
  std::lock_guard lock(mu_);
  for (const auto& act : state_.activities) {
    if (act.sid != sid) continue;
    for (const auto& p : act.prizes)
      if (p.open_at_ms <= now_ms) a.prizes.push_back(p);
    return a;
  }
  a.status = kStatusNoActivity;
  a.msg = "活动不存在";
  return a;
}

RecordsAnswer Service::GetUserPrizeRecords(std::int64_t uid, std::int64_t sid) const {
  RecordsAnswer a;
  if (uid == 0) {
    a.status = kStatusNotLoggedIn;
    a.msg = "未登录";
    return a;
  }
  std::lock_guard lock(mu_);
  // Walked from the back because records are stored oldest first and the answer lists newest
  // first; a record with sid 0 matches every requested sid.
  for (auto it = state_.records.rbegin(); it != state_.records.rend(); ++it)
    if (it->uid == uid && (it->sid == 0 || it->sid == sid)) a.records.push_back(*it);
  return a;
}

ExchangeAnswer Service::ScoreExchangePrize(std::int64_t uid, std::int64_t sid, std::int64_t pid,
                                           std::int64_t now_ms) {
  ExchangeAnswer a;
  a.pid = pid;
  auto fail = [&](std::int32_t status, const char* msg) {
    a.status = status;
    a.msg = msg;
    return a;
  };
  // The checks run in a fixed order, and the first failure decides the status: no login, no
  // activity, no prize, not open, sold out, then not enough points.
  if (uid == 0) return fail(kStatusNotLoggedIn, "未登录");
  std::lock_guard lock(mu_);
  auto act = std::find_if(state_.activities.begin(), state_.activities.end(),
                          [&](const Activity& x) { return x.sid == sid; });
  if (act == state_.activities.end()) return fail(kStatusNoActivity, "活动不存在");
  auto prize = std::find_if(act->prizes.begin(), act->prizes.end(),
                            [&](const Prize& p) { return p.id == pid; });
  if (prize == act->prizes.end()) return fail(kStatusNoPrize, "奖品不存在");
  if (prize->open_at_ms > now_ms) return fail(kStatusNotOpen, "兑换未开始");
  if (prize->left_num <= 0) return fail(kStatusSoldOut, "奖品已兑完");
  auto user = std::find_if(state_.users.begin(), state_.users.end(),
                           [&](const User& u) { return u.uid == uid; });
  const std::int64_t price = prize->Price();
  // Available points are gain minus used, clamped at zero when used exceeds gain; an unknown user
  // has 0, so only a prize priced 0 passes the check below.
  const std::int64_t available =
      user == state_.users.end() ? 0 : std::max<std::int64_t>(user->gain - user->used, 0);
  if (available < price) return fail(kStatusNoPoints, "积分不足");
  if (user == state_.users.end()) {
    // Only a free prize gets here for an unknown user; remember the user.
    state_.users.push_back(User{uid, 0, 0});
    // The user vector grew, so the iterator is taken again from the new last element; the prize
    // iterator points into another vector and stays valid.
    user = std::prev(state_.users.end());
  }
  --prize->left_num;
  user->used += price;
  PrizeRecord rec;
  rec.uid = uid;
  rec.sid = sid;
  rec.id = nextRecordID_++;
  rec.pid = pid;
  rec.name = prize->name;
  rec.score = price;
  // Records keep seconds: now_ms 12345678 gives create_time 12345.
  rec.create_time = now_ms / 1000;
  rec.status = 1;
  rec.type = prize->type;
  state_.records.push_back(rec);
  a.status = kStatusOK;
  a.msg = "兑换成功";
  // Orders are numbered "SIM1", "SIM2" and so on, shared by every user and activity.
  a.order_id = "SIM" + std::to_string(nextOrder_++);
  a.price = price;
  a.desc = prize->name;
  return a;
}

}  // namespace quillot::sim
