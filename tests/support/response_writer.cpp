/*
 * Encodes response structs as tagged fields on a taf::Writer, giving tests the wire form of each
 * response type the client reads. Each WriteResponseFields overload hands its field writes to
 * sequence as lambdas, in the tag order listed. Nested structs go through writeNested, which wraps
 * the value in ResponseWriter<T> for WriteStruct, and vectors go through writeList, which writes
 * each element the same way.
 */
#include "support/response_writer.hpp"

#include <vector>

#include "huya/field_sequence.hpp"

namespace quillot::huya {
namespace {

using ::quillot::Status;

using detail::sequence;

// Writes one struct value under the given tag.
template <class T>
Status writeNested(taf::Writer& w, int tag, const T& v) {
  return w.WriteStruct(tag, ResponseWriter<T>(v));
}

// Writes a list head at tag, then the element count as an int at tag 0, then each element as a
// struct at tag 0, returning the first failing Status with nothing written after it. Two prizes
// give: head, count 2, struct, struct.
template <class T>
Status writeList(taf::Writer& w, int tag, const std::vector<T>& values) {
  if (auto s = w.WriteHead(tag, taf::TypeList); !s) return s;
  if (auto s = w.WriteInt32(0, static_cast<std::int64_t>(values.size())); !s) return s;
  for (const auto& v : values) {
    if (auto s = writeNested(w, 0, v); !s) return s;
  }
  return {};
}

}  // namespace

// Tags 0 through 7; the older score fields go out as int32, while the New* fields and Score go out
// as int64.
Status WriteResponseFields(taf::Writer& w, const GetUserScoreResp& v) {
  return sequence(
      [&] { return w.WriteInt32(0, v.Status); }, [&] { return w.WriteString(1, v.Msg); },
      [&] { return w.WriteInt32(2, v.GainScore); }, [&] { return w.WriteInt32(3, v.UsedScore); },
      [&] { return w.WriteInt64(4, v.NewGainScore); },
      [&] { return w.WriteInt64(5, v.NewUsedScore); }, [&] { return w.WriteInt64(6, v.Score); },
      [&] { return w.WriteInt32(7, v.IsOpenExchangeTip); });
}

// Tags 2 and 4 are lists whose elements use the PrizeInfo and PrizeTag overloads below.
Status WriteResponseFields(taf::Writer& w, const GetActPrizeListResp& v) {
  return sequence(
      [&] { return w.WriteInt32(0, v.Status); }, [&] { return w.WriteString(1, v.Msg); },
      [&] { return writeList(w, 2, v.Prizes); }, [&] { return w.WriteInt32(3, v.ModuleID); },
      [&] { return writeList(w, 4, v.Tags); });
}

// ID is written as int64, so IDs past 32 bits, such as the (1<<32)+77 the sniper tests use, are
// written in full.
Status WriteResponseFields(taf::Writer& w, const PrizeInfo& v) {
  return sequence(
      [&] { return w.WriteInt64(0, v.ID); }, [&] { return w.WriteInt64(1, v.SID); },
      [&] { return w.WriteString(2, v.Name); }, [&] { return w.WriteInt64(3, v.Score); },
      [&] { return w.WriteInt32(4, v.Type); }, [&] { return w.WriteString(5, v.Image); },
      [&] { return w.WriteInt32(6, v.Sort); }, [&] { return w.WriteInt32(7, v.Frequency); },
      [&] { return w.WriteInt32(8, v.FrequencyLimit); },
      [&] { return w.WriteInt64(9, v.CreateTime); }, [&] { return w.WriteInt64(10, v.Num); },
      [&] { return w.WriteInt32(11, v.Status); }, [&] { return w.WriteString(12, v.Percent); },
      [&] { return w.WriteInt64(13, v.NewScore); }, [&] { return w.WriteString(14, v.Tags); },
      [&] { return w.WriteInt64(15, v.LeftNum); }, [&] { return w.WriteInt32(16, v.IsShowNum); });
}

Status WriteResponseFields(taf::Writer& w, const PrizeTag& v) {
  return sequence([&] { return w.WriteInt64(0, v.ID); }, [&] { return w.WriteString(1, v.Name); },
                  [&] { return w.WriteInt32(2, v.Weight); });
}

// Tag 2 holds the records, each written through the UserPrizeInfo overload.
Status WriteResponseFields(taf::Writer& w, const GetUserPrizeRecordsResp& v) {
  return sequence([&] { return w.WriteInt32(0, v.Status); },
                  [&] { return w.WriteString(1, v.Msg); },
                  [&] { return writeList(w, 2, v.Records); });
}

Status WriteResponseFields(taf::Writer& w, const UserPrizeInfo& v) {
  return sequence(
      [&] { return w.WriteInt64(0, v.ID); }, [&] { return w.WriteString(1, v.Name); },
      [&] { return w.WriteInt64(2, v.Score); }, [&] { return w.WriteInt64(3, v.CreateTime); },
      [&] { return w.WriteInt32(4, v.Status); }, [&] { return w.WriteInt32(5, v.Type); },
      [&] { return w.WriteInt32(6, v.IsReal); }, [&] { return w.WriteInt64(7, v.NewScore); },
      [&] { return w.WriteString(8, v.Account); }, [&] { return w.WriteString(9, v.Code); },
      [&] { return w.WriteInt32(10, v.CommonPrizeType); });
}

// Tag 2 is skipped: the fields go out at tags 0, 1, 3, 4 and 5, with 4 and 5 as nested structs.
Status WriteResponseFields(taf::Writer& w, const ScoreExchangePrizeResp& v) {
  return sequence([&] { return w.WriteInt32(0, v.Status); },
                  [&] { return w.WriteString(1, v.Msg); },
                  [&] { return w.WriteString(3, v.OrderID); },
                  [&] { return writeNested(w, 4, v.ExchangeInfo); },
                  [&] { return writeNested(w, 5, v.ActPreCondition); });
}

// Starts at tag 1; nothing is written at tag 0.
Status WriteResponseFields(taf::Writer& w, const ExchangeInfo& v) {
  return sequence([&] { return w.WriteInt32(1, v.PID); },
                  [&] { return w.WriteInt64(2, v.ExchangeScore); },
                  [&] { return w.WriteString(3, v.Desc); });
}

// Tag 1 is a string-to-string map written in a single call.
Status WriteResponseFields(taf::Writer& w, const ActPreCondition& v) {
  return sequence([&] { return w.WriteInt32(0, v.ConditionType); },
                  [&] { return w.WriteMapStringString(1, v.ConditionParams); },
                  [&] { return w.WriteString(2, v.Tip); },
                  [&] { return w.WriteString(3, v.JumpURL); },
                  [&] { return w.WriteString(4, v.ButtonDesc); });
}

}  // namespace quillot::huya
