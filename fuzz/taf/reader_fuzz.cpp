// Arbitrary bytes through the reader: a generic skip of every field, then a
// record that reads whatever each field holds, nested as deep as the data goes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "taf/reader.hpp"

namespace {

using namespace quillot;
using namespace quillot::taf;

// Keeps only the success or error of a Result and drops its value, so every branch of the switch
// yields one Status.
template <class T>
Status status(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Reads each field by the type its head announces.
struct AnyRecord : Unmarshaler {
  // One entry per nested struct or struct-list element read at this level.
  std::vector<AnyRecord> children;
  std::size_t values = 0;

  Status ReadFrom(Reader& r) override {
    // At most 64 fields are read per record; any fields after those are left unread.
    for (int budget = 0; budget < 64; ++budget) {
      auto h = r.PeekHead();
      // A failed peek (out of data) or the struct's end both finish the record without error.
      if (!h || h->type == TypeStructEnd) return {};
      Status s;
      switch (h->type) {
        case TypeString1:
        case TypeString4:
          s = status(r.ReadString(h->tag, Field::kRequired, ""));
          break;
        case TypeSimpleList:
          s = status(r.ReadBytes(h->tag, Field::kRequired, {}));
          break;
        case TypeMap:
          s = status(r.ReadMapStringString(h->tag, Field::kRequired));
          break;
        case TypeList: {
          auto list = r.ReadListStruct<AnyRecord>(h->tag, Field::kRequired);
          // The list's elements are copied in only when the read succeeded and produced a list.
          if (list && *list) children.insert(children.end(), (*list)->begin(), (*list)->end());
          s = status(list);
          break;
        }
        case TypeStructBegin:
          // The child is added before it is read, so ReadStruct fills the stored element in place.
          children.emplace_back();
          s = status(r.ReadStruct(h->tag, Field::kRequired, children.back()));
          break;
        case TypeFloat:
        case TypeDouble:
          // The peeked head is consumed here, and Skip then passes over the float's bytes.
          s = r.Skip(r.ReadHead()->type);
          break;
        default:
          // Every other head type is read as an integer.
          s = status(r.ReadInt64(h->tag, Field::kRequired, 0));
          break;
      }
      if (!s) return s;
      ++values;
    }
    return {};
  }
};

}  // namespace

// Each block builds a fresh Reader at the start of the same bytes, so every pass sees the whole
// input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  {
    Reader r(bytes);
    for (;;) {
      auto h = r.ReadHead();
      // Stops at the first head that cannot be read or skipped, so the loop ends on any input.
      if (!h || !r.Skip(h->type)) break;
    }
  }
  {
    Reader r(bytes);
    (void)r.SkipToStructEnd();
  }
  {
    Reader r(bytes);
    AnyRecord rec;
    (void)rec.ReadFrom(r);
  }
  {
    Reader r(bytes);
    (void)r.ReadMapStringBytes(0, Field::kOptional);
    (void)r.ReadListStruct<AnyRecord>(1, Field::kOptional);
  }
  return 0;
}
