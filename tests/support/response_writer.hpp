// The service's side of the response records, every field in tag order, for
// tests that need real response bytes. The client never writes a response
// (the records' own WriteTo writes nothing); the simulated service has its own
// answer writer.
#pragma once

#include <string_view>

#include "huya/activity.hpp"

namespace quillot::huya {

::quillot::Status WriteResponseFields(taf::Writer& w, const GetUserScoreResp& v);
::quillot::Status WriteResponseFields(taf::Writer& w, const GetActPrizeListResp& v);
::quillot::Status WriteResponseFields(taf::Writer& w, const PrizeInfo& v);
::quillot::Status WriteResponseFields(taf::Writer& w, const PrizeTag& v);
::quillot::Status WriteResponseFields(taf::Writer& w, const GetUserPrizeRecordsResp& v);
::quillot::Status WriteResponseFields(taf::Writer& w, const UserPrizeInfo& v);
::quillot::Status WriteResponseFields(taf::Writer& w, const ScoreExchangePrizeResp& v);
::quillot::Status WriteResponseFields(taf::Writer& w, const ExchangeInfo& v);
::quillot::Status WriteResponseFields(taf::Writer& w, const ActPreCondition& v);

// A response record as a Marshaler, e.g. for wup::Request::WriteStruct("tRsp", ...).
// Holds a reference: the record must outlive it.
template <class T>
class ResponseWriter final : public taf::Marshaler {
 public:
  explicit ResponseWriter(const T& record) : record_(record) {}
  ::quillot::Status WriteTo(taf::Writer& w) const override {
    return WriteResponseFields(w, record_);
  }

 private:
  const T& record_;
};

}  // namespace quillot::huya
