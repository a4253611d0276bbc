// The records of the activity service. Requests write every field; responses
// and the records nested in them are only read by this client (their WriteTo
// writes nothing — the service side lives in the tests' response writer).
//
// Every field is read as optional with its current value as the default, so a
// freshly made record keeps zeros for tags the data lacks. Members named
// Status hide quillot::Status inside these structs, hence ::quillot::Status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "huya/constants.hpp"
#include "taf/reader.hpp"
#include "taf/type.hpp"
#include "taf/writer.hpp"

namespace quillot::huya {

// A record that both writes and reads itself.
struct Record : taf::Marshaler, taf::Unmarshaler {};

// Who calls: carried at tag 0 of every request.
struct ActivityUserID : Record {
  std::int64_t UID = 0;
  std::string GUID;
  std::string Token;
  std::string HuyaUA;
  // Normalised; never serialised to JSON.
  std::string Cookie;
  std::int32_t TokenType = 0;
  std::string DeviceInfo;

  ::quillot::Status WriteTo(taf::Writer& w) const override;
  ::quillot::Status ReadFrom(taf::Reader& r) override;
};

// UID and HuyaUA as given, the cookie normalised, everything else empty.
ActivityUserID NewActivityUserID(std::int64_t uid, std::string_view cookie, std::string_view ua);

// The three requests that name only an activity share this layout.
struct ActivityRequest : Record {
  ActivityUserID User;
  std::int32_t SID = 0;

  ::quillot::Status WriteTo(taf::Writer& w) const override;
  ::quillot::Status ReadFrom(taf::Reader& r) override;
};

struct GetUserScoreReq : ActivityRequest {};
struct GetActPrizeListReq : ActivityRequest {};
struct GetUserPrizeRecordsReq : ActivityRequest {};

struct ScoreExchangePrizeReq : Record {
  ActivityUserID User;
  std::int32_t SID = 0;
  std::int32_t PID = 0;
  std::string IP;
  taf::StringMap ClientEnv;
  std::string Source;
  // Writing turns 0 into 1 on the record itself, so a sent exchange never
  // carries 0; mutable because writing is otherwise a read-only act.
  mutable std::int32_t IsRole = 0;

  ::quillot::Status WriteTo(taf::Writer& w) const override;
  ::quillot::Status ReadFrom(taf::Reader& r) override;
};

// Base of the records the client only reads.
struct ReadOnlyRecord : Record {
  ::quillot::Status WriteTo(taf::Writer&) const override { return {}; }
};

struct GetUserScoreResp : ReadOnlyRecord {
  std::int32_t Status = 0;
  std::string Msg;
  std::int32_t GainScore = 0;
  std::int32_t UsedScore = 0;
  std::int64_t NewGainScore = 0;
  std::int64_t NewUsedScore = 0;
  std::int64_t Score = 0;
  std::int32_t IsOpenExchangeTip = 0;

  ::quillot::Status ReadFrom(taf::Reader& r) override;
  // What the account can spend: the new counters' difference (never below 0)
  // as soon as either is set, else Score.
  std::int64_t AvailableScore() const;
};

struct PrizeInfo : ReadOnlyRecord {
  std::int64_t ID = 0;
  std::int64_t SID = 0;
  std::string Name;
  std::int64_t Score = 0;
  std::int32_t Type = 0;
  std::string Image;
  std::int32_t Sort = 0;
  std::int32_t Frequency = 0;
  std::int32_t FrequencyLimit = 0;
  std::int64_t CreateTime = 0;
  std::int64_t Num = 0;
  std::int32_t Status = 0;
  std::string Percent;
  std::int64_t NewScore = 0;
  std::string Tags;
  std::int64_t LeftNum = 0;
  std::int32_t IsShowNum = 0;

  ::quillot::Status ReadFrom(taf::Reader& r) override;
  // NewScore when set, else Score.
  std::int64_t Price() const;
  // LeftNum when positive, else Num scaled by the Percent text; 0 when that
  // text is unusable or the result is not a representable count.
  std::int64_t EstimatedLeft() const;
};

struct PrizeTag : ReadOnlyRecord {
  std::int64_t ID = 0;
  std::string Name;
  std::int32_t Weight = 0;

  ::quillot::Status ReadFrom(taf::Reader& r) override;
};

struct GetActPrizeListResp : ReadOnlyRecord {
  std::int32_t Status = 0;
  std::string Msg;
  std::vector<PrizeInfo> Prizes;
  std::int32_t ModuleID = 0;
  std::vector<PrizeTag> Tags;

  ::quillot::Status ReadFrom(taf::Reader& r) override;
};

struct UserPrizeInfo : ReadOnlyRecord {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Score = 0;
  std::int64_t CreateTime = 0;
  std::int32_t Status = 0;
  std::int32_t Type = 0;
  std::int32_t IsReal = 0;
  std::int64_t NewScore = 0;
  std::string Account;
  std::string Code;
  std::int32_t CommonPrizeType = 0;

  ::quillot::Status ReadFrom(taf::Reader& r) override;
};

struct GetUserPrizeRecordsResp : ReadOnlyRecord {
  std::int32_t Status = 0;
  std::string Msg;
  std::vector<UserPrizeInfo> Records;

  ::quillot::Status ReadFrom(taf::Reader& r) override;
};

// Its tags start at 1.
struct ExchangeInfo : ReadOnlyRecord {
  std::int32_t PID = 0;
  std::int64_t ExchangeScore = 0;
  std::string Desc;

  ::quillot::Status ReadFrom(taf::Reader& r) override;
};

struct ActPreCondition : ReadOnlyRecord {
  std::int32_t ConditionType = 0;
  taf::StringMap ConditionParams;
  std::string Tip;
  std::string JumpURL;
  std::string ButtonDesc;

  ::quillot::Status ReadFrom(taf::Reader& r) override;
};

// The one place that judges an exchange: status 200 and a message that is
// empty or says "成功". For the reply record and its JSON form alike.
bool ExchangeSucceeded(std::int32_t status, std::string_view msg);

// Tag 2 carries nothing this client reads.
struct ScoreExchangePrizeResp : ReadOnlyRecord {
  std::int32_t Status = 0;
  std::string Msg;
  std::string OrderID;
  huya::ExchangeInfo ExchangeInfo;
  huya::ActPreCondition ActPreCondition;

  ::quillot::Status ReadFrom(taf::Reader& r) override;
  bool Success() const { return ExchangeSucceeded(Status, Msg); }
};

}  // namespace quillot::huya
