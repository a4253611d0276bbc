/*
 * Checks the tagged binary writer against fixed byte sequences, with each case writing into a
 * fresh Writer and comparing the hex of its buffer. In these vectors a field starts with a head
 * byte. Its high nibble is the tag when the tag is below 15; otherwise the nibble is 15 and the
 * tag follows in its own byte. The low nibble is the value's type. Integers shrink to the
 * narrowest width that holds them, failed writes leave the buffer as it was, and the static size
 * helpers must agree byte for byte with what the operations append. Records implement Marshaler
 * and write their own fields through the Writer they are handed.
 */
#include "taf/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "taf/hex.hpp"

namespace quillot::taf {
namespace {

using testing::Hex;
using testing::Unhex;

// A 32-bit integer at tag 0 and a text at tag 1.
struct Pair : Marshaler {
  std::int32_t A = 0;
  std::string B;
  // Fields go out in tag order, and the first failing write is returned at once, so nothing after
  // it is attempted.
  Status WriteTo(Writer& w) const override {
    if (auto s = w.WriteInt32(0, A); !s) return s;
    return w.WriteString(1, B);
  }
};

// Writes the integer 5 at tag 0, which gives the body 00 05 seen inside the list vectors.
struct Five : Marshaler {
  Status WriteTo(Writer& w) const override { return w.WriteInt32(0, 5); }
};

// Writes one field before failing, so a caller sees both the partly written bytes and the record's
// own error.
struct Failing : Marshaler {
  Status WriteTo(Writer& w) const override {
    if (auto s = w.WriteInt32(0, 5); !s) return s;
    return Fail(ErrorCode::kInvalidInput, "record refused");
  }
};

// One vector: name labels a failure, write runs against a fresh Writer, and hex is the expected
// buffer.
struct Golden {
  const char* name;
  std::function<Status(Writer&)> write;
  const char* hex;
};

TEST(Writer, GoldenVectors) {
  Pair pair;
  pair.A = 5;
  pair.B = "abc";
  const std::vector<Five> oneFive(1);
  // A nested record is framed by 0A before and 0B after the same bytes that the whole message
  // writes on its own.
  const Golden cases[] = {
      {"nested record", [&](Writer& w) { return w.WriteStruct(0, pair); },
       "0A 00 05 16 03 61 62 63 0B"},
      {"whole message", [&](Writer& w) { return pair.WriteTo(w); }, "00 05 16 03 61 62 63"},
      {"int 0", [](Writer& w) { return w.WriteInt32(0, 0); }, "0C"},
      {"int 1", [](Writer& w) { return w.WriteInt32(0, 1); }, "00 01"},
      {"int -1", [](Writer& w) { return w.WriteInt32(0, -1); }, "00 FF"},
      {"int 128", [](Writer& w) { return w.WriteInt32(0, 128); }, "01 00 80"},
      {"int -129", [](Writer& w) { return w.WriteInt32(0, -129); }, "01 FF 7F"},
      {"int 32768", [](Writer& w) { return w.WriteInt32(0, 32768); }, "02 00 00 80 00"},
      {"int 2^31", [](Writer& w) { return w.WriteInt64(0, 2147483648LL); },
       "03 00 00 00 00 80 00 00 00"},
      {"text tag 20", [](Writer& w) { return w.WriteString(20, "abc"); }, "F6 14 03 61 62 63"},
      {"empty text", [](Writer& w) { return w.WriteString(2, ""); }, "26 00"},
      {"bytes", [](Writer& w) { return w.WriteBytes(1, ByteView(Unhex("01 02 03"))); },
       "1D 00 00 03 01 02 03"},
      {"empty bytes", [](Writer& w) { return w.WriteBytes(3, ByteView()); }, "3D 00 0C"},
      {"map one entry",
       [](Writer& w) {
         // A map head is followed by its entry count as an integer (00 01 here), then each key at
         // tag 0 and each value at tag 1.
         return w.WriteMapStringString(9, {{"k", "v"}});
       },
       "98 00 01 06 01 6B 16 01 76"},
      {"empty map", [](Writer& w) { return w.WriteMapStringString(9, {}); }, "98 0C"},
      {"empty bytes map", [](Writer& w) { return w.WriteMapStringBytes(9, {}); }, "98 0C"},
      {"list of one record", [&](Writer& w) { return w.WriteListStruct(2, oneFive); },
       "29 00 01 0A 00 05 0B"},
      {"true", [](Writer& w) { return w.WriteBool(0, true); }, "00 01"},
      {"false", [](Writer& w) { return w.WriteBool(0, false); }, "0C"},
      {"float 1.5", [](Writer& w) { return w.WriteFloat(1, 1.5f); }, "14 3F C0 00 00"},
      {"double 1.5", [](Writer& w) { return w.WriteDouble(1, 1.5); }, "15 3F F8 00 00 00 00 00 00"},
      {"float 0", [](Writer& w) { return w.WriteFloat(0, 0.0f); }, "04 00 00 00 00"},
      {"double 0", [](Writer& w) { return w.WriteDouble(0, 0.0); }, "05 00 00 00 00 00 00 00 00"},
      {"int16 200", [](Writer& w) { return w.WriteInt16(0, 200); }, "01 00 C8"},
      {"tag 14", [](Writer& w) { return w.WriteHead(14, TypeInt8); }, "E0"},
      {"tag 15", [](Writer& w) { return w.WriteHead(15, TypeInt8); }, "F0 0F"},
      {"tag 255", [](Writer& w) { return w.WriteHead(255, TypeZero); }, "FC FF"},
      {"struct end ignores open tag",
       [](Writer& w) {
         // The end marker is the single byte 0B whatever tag the begin used, so the tag 20 appears
         // only in FA 14.
         if (auto s = w.WriteStructBegin(20); !s) return s;
         return w.WriteStructEnd();
       },
       "FA 14 0B"},
      {"bytes map",
       [](Writer& w) {
         return w.WriteMapStringBytes(0, {{"k", Unhex("0A 0B")}});
       },
       "08 00 01 06 01 6B 1D 00 00 02 0A 0B"},
      {"list of pointers",
       [](Writer& w) {
         Five a, b;
         const std::vector<const Marshaler*> ptrs{&a, &b};
         // Pointer lists come out like value lists: count 00 02, then each record framed by 0A and
         // 0B.
         return w.WriteListStruct(0, ptrs);
       },
       "09 00 02 0A 00 05 0B 0A 00 05 0B"},
  };
  for (const auto& c : cases) {
    Writer w;
    ASSERT_TRUE(c.write(w)) << c.name;
    // Both sides pass through Hex, so the spacing in the expected strings does not matter.
    EXPECT_EQ(Hex(w.Bytes()), Hex(Unhex(c.hex))) << c.name;
  }
}

// Whichever integer operation is called, the narrowest form wins.
TEST(Writer, IntegersTakeTheNarrowestForm) {
  struct Case {
    std::int64_t value;
    const char* hex;
  };
  const Case cases[] = {{0, "0C"},
                        {127, "00 7F"},
                        {-128, "00 80"},
                        {128, "01 00 80"},
                        {-129, "01 FF 7F"},
                        {32767, "01 7F FF"},
                        {-32768, "01 80 00"},
                        {32768, "02 00 00 80 00"},
                        {-32769, "02 FF FF 7F FF"}};
  using Op = Status (Writer::*)(int, std::int64_t);
  // Every width's operation is tried with every value, so all three must choose the same narrowest
  // form.
  const Op ops[] = {&Writer::WriteInt16, &Writer::WriteInt32, &Writer::WriteInt64};
  for (const auto& c : cases) {
    for (Op op : ops) {
      Writer w;
      if (!(w.*op)(0, c.value)) continue;  // out of this operation's range
      // An accepted value's bytes do not depend on which operation wrote them; for example, 128
      // gives 01 00 80 from all three.
      EXPECT_EQ(Hex(w.Bytes()), c.hex) << c.value;
    }
  }
  Writer w;
  // The most negative 64-bit value needs the full eight-byte form, with head 03.
  ASSERT_TRUE(w.WriteInt64(0, std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(Hex(w.Bytes()), "03 80 00 00 00 00 00 00 00");
}

TEST(Writer, RangeFailuresAppendNothing) {
  struct Case {
    const char* name;
    std::function<Status(Writer&)> write;
    const char* error;
  };
  // Each case fails either on the value's range or on a tag outside 0 to 255, and the message
  // names the offending number as given.
  const Case cases[] = {
      {"int8 200", [](Writer& w) { return w.WriteInt8(0, 200); }, "taf: int8 溢出: 200"},
      {"int8 -129", [](Writer& w) { return w.WriteInt8(0, -129); }, "taf: int8 溢出: -129"},
      {"int16", [](Writer& w) { return w.WriteInt16(0, 32768); }, "taf: int16 溢出: 32768"},
      {"int32", [](Writer& w) { return w.WriteInt32(0, 2147483648LL); },
       "taf: int32 溢出: 2147483648"},
      {"int32 low", [](Writer& w) { return w.WriteInt32(0, -2147483649LL); },
       "taf: int32 溢出: -2147483649"},
      {"tag 256", [](Writer& w) { return w.WriteHead(256, TypeInt8); }, "taf: tag 超出范围: 256"},
      {"tag -1", [](Writer& w) { return w.WriteInt64(-1, 5); }, "taf: tag 超出范围: -1"},
      {"tag -1 zero", [](Writer& w) { return w.WriteInt32(-1, 0); }, "taf: tag 超出范围: -1"},
      {"string tag", [](Writer& w) { return w.WriteString(300, "x"); }, "taf: tag 超出范围: 300"},
      {"bool tag", [](Writer& w) { return w.WriteBool(-5, true); }, "taf: tag 超出范围: -5"},
      {"double tag", [](Writer& w) { return w.WriteDouble(256, 1); }, "taf: tag 超出范围: 256"},
  };
  for (const auto& c : cases) {
    Writer w;
    // A field written first shows that a failing operation leaves the earlier bytes untouched
    // rather than clearing or truncating them.
    ASSERT_TRUE(w.WriteInt32(0, 7));
    auto s = c.write(w);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message, c.error) << c.name;
    EXPECT_EQ(Hex(w.Bytes()), "00 07") << c.name << ": buffer changed";
  }
}

TEST(Writer, TextLengthCountsBytes) {
  struct Case {
    std::string text;
    const char* head;
  };
  std::string cjk;
  // One hundred characters of three bytes each give 300 bytes, so the length must count bytes, not
  // characters.
  for (int i = 0; i < 100; ++i) cjk += "积";  // 3 bytes each
  // Up to 255 bytes the head is 26 with one length byte. From 256 the head is 27 with four length
  // bytes, so 300 becomes 00 00 01 2C.
  const Case cases[] = {
      {std::string(255, 'a'), "26 FF"},
      {std::string(256, 'a'), "27 00 00 01 00"},
      {cjk, "27 00 00 01 2C"},
  };
  for (const auto& c : cases) {
    Writer w;
    ASSERT_TRUE(w.WriteString(2, c.text));
    const auto head = Unhex(c.head);
    // The total is the head plus the raw text, which shows the text is appended unchanged with no
    // terminator.
    ASSERT_EQ(w.Len(), head.size() + c.text.size());
    EXPECT_EQ(Hex(w.Bytes().first(head.size())), Hex(head));
    EXPECT_EQ(
        std::string(w.Bytes().begin() + static_cast<std::ptrdiff_t>(head.size()), w.Bytes().end()),
        c.text);
  }
}

TEST(Writer, RecordFailureIsPassedOnUnchanged) {
  Writer w;
  // The record's Status comes back as is, not wrapped in a message of the Writer's own.
  auto s = w.WriteStruct(1, Failing{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "record refused");

  const std::vector<Failing> list(3);
  Writer lw;
  // Writing the list stops at the first element's failure, and the other two elements are never
  // written.
  s = lw.WriteListStruct(0, list);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "record refused");
  // Stopped at the first element: head, count, one frame and its field.
  EXPECT_EQ(Hex(lw.Bytes()), "09 00 03 0A 00 05");
}

TEST(Writer, MapWithSeveralEntriesHoldsEveryEntry) {
  Writer w;
  ASSERT_TRUE(w.WriteMapStringString(0, {{"b", "2"}, {"a", "1"}, {"c", ""}}));
  // Entry order is the map's own; only the count and the set of entries matter.
  const auto bytes = w.Bytes();
  EXPECT_EQ(Hex(bytes.first(3)), "08 00 03");
  // Head 08 plus count 00 03 is 3 bytes, and each entry is 3 bytes of key plus 3 of value. The
  // empty value of c is 16 00, one byte short, so the total is 3 + 18 - 1 = 20.
  EXPECT_EQ(bytes.size(), 3u + 3 * 6 - 1);
}

TEST(Writer, BytesHandsOutAViewAndTakeMovesTheBuffer) {
  Writer w = NewWriter();
  EXPECT_EQ(w.Len(), 0u);
  ASSERT_TRUE(w.WriteString(0, "abc"));
  const auto view = w.Bytes();
  // Take is called on an rvalue, so the Writer gives up its buffer and the earlier view still
  // points into that storage.
  ByteBuffer taken = std::move(w).Take();
  EXPECT_EQ(Hex(taken), "06 03 61 62 63");
  EXPECT_EQ(view.data(), taken.data());  // same storage, no copy
}

// The size helpers must agree with what the operations append, byte for byte,
// or a buffer sized by them gets a wrong length prefix.
TEST(Writer, SizesMatchWhatIsWritten) {
  // The values sit on each side of the one-, two- and four-byte limits, and the list also includes
  // the 64-bit minimum.
  const std::int64_t ints[] = {0,
                               1,
                               -1,
                               127,
                               128,
                               -128,
                               -129,
                               32767,
                               32768,
                               -32768,
                               -32769,
                               2147483647,
                               -2147483648LL - 1,
                               std::numeric_limits<std::int64_t>::min()};
  const std::size_t lengths[] = {0, 1, 127, 128, 255, 256, 32767, 32768};
  // Tags 0 and 14 fit in the head byte, while 15 and 255 need the extra tag byte, so every size
  // helper is checked with both head lengths.
  for (int tag : {0, 14, 15, 255}) {
    for (std::int64_t v : ints) {
      Writer w;
      ASSERT_TRUE(w.WriteInt64(tag, v));
      EXPECT_EQ(Writer::IntSize(tag, v), w.Len()) << "tag " << tag << " int " << v;
    }
    for (std::size_t n : lengths) {
      const std::string text(n, 'x');
      Writer ws;
      ASSERT_TRUE(ws.WriteString(tag, text));
      EXPECT_EQ(Writer::StringSize(tag, n), ws.Len()) << "tag " << tag << " text " << n;
      Writer wb;
      ASSERT_TRUE(wb.WriteBytes(tag, std::string_view(text)));
      EXPECT_EQ(Writer::BytesSize(tag, n), wb.Len()) << "tag " << tag << " bytes " << n;
    }
    // Keys and values of 256 and 300 bytes cross the one-byte length limit inside map entries.
    const StringMap texts = {{"", ""}, {"k", std::string(300, 'v')}, {std::string(256, 'k'), "v"}};
    // Values of 128 and 40000 bytes make the length integer take its two- and four-byte forms, and
    // the empty value its zero form.
    const BytesMap bytes = {{"a", ByteBuffer(128, 1)}, {"b", {}}, {"c", ByteBuffer(40000, 2)}};
    for (const auto& m : {StringMap{}, texts}) {
      Writer w;
      ASSERT_TRUE(w.WriteMapStringString(tag, m));
      EXPECT_EQ(Writer::MapSize(tag, m), w.Len()) << "tag " << tag << " map of " << m.size();
    }
    for (const auto& m : {BytesMap{}, bytes}) {
      Writer w;
      ASSERT_TRUE(w.WriteMapStringBytes(tag, m));
      EXPECT_EQ(Writer::MapSize(tag, m), w.Len()) << "tag " << tag << " map of " << m.size();
    }
  }
}

TEST(Writer, ContinuesAfterAGivenPrefix) {
  ByteBuffer prefix = {0xAA, 0xBB};
  // Reserving capacity first means the write needs no reallocation, so the data pointer can be
  // compared afterwards.
  prefix.reserve(64);
  const auto* storage = prefix.data();
  // The Writer adopts the given buffer and appends after its existing bytes instead of starting
  // empty.
  Writer w(std::move(prefix));
  ASSERT_TRUE(w.WriteInt32(1, 5));
  const ByteBuffer out = std::move(w).Take();
  EXPECT_EQ(Hex(out), "AA BB 10 05");
  EXPECT_EQ(out.data(), storage);  // the reserved buffer itself, not a copy
}

}  // namespace
}  // namespace quillot::taf
