/*
 * Encodes and decodes the session's opening and control records as bare runs of tagged fields,
 * through the taf Writer and Reader. Most records chain one write or one read per tag with
 * sequence, and every read shown takes its tags as optional. The register request reads its list
 * by hand, element by element. The configuration request writes its identity as a nested record
 * built from the cookie, and reads that record back into its three members.
 */
#include "huya/wss_records.hpp"

#include "core/hex.hpp"

#include "huya/constants.hpp"
#include "huya/field_sequence.hpp"
#include "huya/wss_command.hpp"

namespace quillot::huya {
namespace {

using detail::sequence;
using taf::Field;

// The empty five-text record the launch request carries at tag 4.
struct launchPadding final : taf::Marshaler {
  // Writes tags 0 through 4, each as an empty string, and returns the first failing status.
  Status WriteTo(taf::Writer& w) const override {
    for (int tag = 0; tag < 5; ++tag) {
      if (auto s = w.WriteString(tag, ""); !s) return s;
    }
    return {};
  }
};

// A list head and a zero count, as the configuration request ends.
Status writeEmptyList(taf::Writer& w, int tag) {
  // The count follows the head as an int32 at tag 0, so a zero count makes the list empty.
  if (auto s = w.WriteHead(tag, taf::TypeList); !s) return s;
  return w.WriteInt32(0, 0);
}

}  // namespace

Status wsRegisterGroupReq::WriteTo(taf::Writer& w) const {
  // Tag 0 is a list: a list head, then the element count as an int32 at tag 0, then each id as a
  // string, also at tag 0.
  if (auto s = w.WriteHead(0, taf::TypeList); !s) return s;
  if (auto s = w.WriteInt32(0, static_cast<std::int64_t>(GroupIDs.size())); !s) return s;
  for (const auto& id : GroupIDs) {
    if (auto s = w.WriteString(0, id); !s) return s;
  }
  return w.WriteString(1, Token);
}

Status wsRegisterGroupReq::ReadFrom(taf::Reader& r) {
  // When tag 0 is absent, GroupIDs keeps its value. A tag 0 of any type other than list fails, and
  // the error shows its type as two hex digits.
  auto found = r.findTag(0, Field::kOptional);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->found) {
    if (found->type != taf::TypeList) {
      return Fail(ErrorCode::kProtocol,
                  "taf: tag=0 不是 list: 0x" + HexNumber(std::to_underlying(found->type), 2));
    }
    auto count = r.readLength();
    if (!count) return std::unexpected(std::move(count.error()));
    // No reservation from the count: it comes from the wire.
    std::vector<std::string> ids;
    // A count of zero or below reads no elements and leaves GroupIDs empty.
    for (std::int64_t i = 0; i < *count; ++i) {
      auto head = r.ReadHead();
      if (!head) return std::unexpected(std::move(head.error()));
      // The element's own head type decides how its string value is decoded.
      auto id = r.ReadStringValue(head->type);
      if (!id) return std::unexpected(std::move(id.error()));
      ids.push_back(std::move(*id));
    }
    // GroupIDs is assigned only after every element has been read, so a failure partway through
    // leaves it as it was.
    GroupIDs = std::move(ids);
  }
  return r.ReadInto(1, Field::kOptional, Token);
}

Status wsLaunchReq::WriteTo(taf::Writer& w) const {
  return sequence(
      [&] { return w.WriteInt64(0, UID); }, [&] { return w.WriteString(1, GUID); },
      [&] { return w.WriteString(2, UA.empty() ? kWSSClientUA : std::string_view(UA)); },
      [&] { return w.WriteString(3, kAppSrc); }, [&] { return w.WriteStruct(4, launchPadding{}); });
}

Status wsLaunchReq::ReadFrom(taf::Reader& r) {
  return sequence([&] { return r.ReadInto(0, Field::kOptional, UID); },
                  [&] { return r.ReadInto(1, Field::kOptional, GUID); },
                  [&] { return r.ReadInto(2, Field::kOptional, UA); });
}

Status wsLaunchResp::WriteTo(taf::Writer& w) const {
  return sequence([&] { return w.WriteString(0, GUID); },
                  [&] { return w.WriteString(1, ClientIP); });
}

Status wsLaunchResp::ReadFrom(taf::Reader& r) {
  return sequence([&] { return r.ReadInto(0, Field::kOptional, GUID); },
                  [&] { return r.ReadInto(1, Field::kOptional, ClientIP); });
}

Status wsVerifyCookieReq::WriteTo(taf::Writer& w) const {
  return sequence([&] { return w.WriteInt64(0, UID); }, [&] { return w.WriteString(1, UA); },
                  [&] { return w.WriteString(2, Cookie); }, [&] { return w.WriteString(3, GUID); },
                  [&] { return w.WriteInt32(4, AutoRegisterUID); },
                  [&] { return w.WriteString(5, AppSrc); });
}

Status wsVerifyCookieReq::ReadFrom(taf::Reader& r) {
  return sequence([&] { return r.ReadInto(0, Field::kOptional, UID); },
                  [&] { return r.ReadInto(1, Field::kOptional, UA); },
                  [&] { return r.ReadInto(2, Field::kOptional, Cookie); },
                  [&] { return r.ReadInto(3, Field::kOptional, GUID); },
                  [&] { return r.ReadInto(4, Field::kOptional, AutoRegisterUID); },
                  [&] { return r.ReadInto(5, Field::kOptional, AppSrc); });
}

Status wsUpdateUserExpsReq::WriteTo(taf::Writer& w) const {
  // This is always an empty map, since the record has no members.
  return w.WriteMapStringString(0, taf::StringMap{});
}

Status getConfigReq::WriteTo(taf::Writer& w) const {
  // The identity carries the normalized cookie and the constant client identifier. GUID is set on
  // it afterwards.
  ActivityUserID user = NewActivityUserID(UID, NormalizeWSSCookie(Cookie), kWSSClientUA);
  user.GUID = GUID;
  return sequence([&] { return w.WriteStruct(0, user); },
                  [&] { return w.WriteMapStringString(1, taf::StringMap{}); },
                  [&] { return w.WriteString(2, "huya"); }, [&] { return writeEmptyList(w, 3); });
}

Status getConfigReq::ReadFrom(taf::Reader& r) {
  // The identity is seeded from the current members and copied back whole afterwards. The members
  // therefore end as whatever the nested read of tag 0 leaves in it, and no other tag is read.
  ActivityUserID user;
  user.UID = UID;
  user.GUID = GUID;
  user.Cookie = Cookie;
  if (auto s = r.ReadInto(0, Field::kOptional, user); !s) return s;
  UID = user.UID;
  GUID = std::move(user.GUID);
  Cookie = std::move(user.Cookie);
  return {};
}

}  // namespace quillot::huya
