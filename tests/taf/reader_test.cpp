/*
 * Tests the taf Reader against hex golden vectors: tag lookup that skips lower tags and stops at a
 * higher tag or a struct end marker, bare value decoding, exact error texts, maps and lists of
 * records, limits on sizes the data declares and on nesting depth, and a round trip through the
 * Writer. Pair and Node are small Unmarshalers that the tests read into. Everything both writes
 * and reads every field kind, so one struct exercises both sides. ErrorOf flattens a Status or
 * Result to "ok" or its message so cases can compare text. Each case builds its own Reader over
 * bytes made by Unhex.
 */
#include "taf/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "taf/hex.hpp"
#include "taf/writer.hpp"

namespace quillot::taf {
namespace {

using testing::Hex;
using testing::Unhex;

// A 32-bit integer at tag 0 and a text at tag 1, both optional.
struct Pair : Unmarshaler {
  std::int32_t A = 0;
  std::string B;
  // Each field is optional, so an absent tag leaves the member as it was instead of resetting it.
  Status ReadFrom(Reader& r) override {
    if (auto s = r.ReadInto(0, Field::kOptional, A); !s) return s;
    return r.ReadInto(1, Field::kOptional, B);
  }
};

// A record holding itself at tag 0: nests as deep as the data says.
struct Node : Unmarshaler {
  std::unique_ptr<Node> child;
  Status ReadFrom(Reader& r) override {
    // A fresh child is made on every level, so the recursion only stops when the data stops
    // nesting or the reader refuses to go deeper.
    child = std::make_unique<Node>();
    auto found = r.ReadStruct(0, Field::kOptional, *child);
    if (!found) return std::unexpected(found.error());
    return {};
  }
};

// "ok" stands in for success so each case can check a single expected string.
std::string ErrorOf(const Status& s) {
  return s ? std::string("ok") : s.error().message;
}
template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

TEST(Reader, WorkedExampleWholeMessage) {
  // As the checks show, tag 0 holds 5 and tag 1 holds "abc". Tag 2 is absent, so the optional read
  // gives its default 7 and the required read runs off the end and reports EOF.
  const auto data = Unhex("00 05 16 03 61 62 63");
  {
    Reader r = NewReader(data);
    EXPECT_EQ(r.ReadInt32(0, Field::kOptional, 0).value(), 5);
    EXPECT_EQ(r.ReadString(1, Field::kOptional, "def").value(), "abc");
    EXPECT_EQ(r.ReadInt32(2, Field::kOptional, 7).value(), 7);
    EXPECT_EQ(ErrorOf(r.ReadInt32(2, Field::kRequired, 7)), "EOF");
  }
  {
    // Reading out of order loses the earlier field without an error.
    Reader r{ByteView(data)};
    // Reading tag 1 first passes over tag 0. Lookups only search forward, so the later tag 0 read
    // falls back to its default 9.
    EXPECT_EQ(r.ReadString(1, Field::kOptional, "").value(), "abc");
    EXPECT_EQ(r.ReadInt32(0, Field::kOptional, 9).value(), 9);
  }
}

TEST(Reader, LookupStopsAtHigherTagAndEndMarker) {
  {
    const auto data = Unhex("16 03 61 62 63 0B");
    Reader r{ByteView(data)};
    // The first head found is tag 1, which is above 0, so the lookup stops there. The checked
    // positions show nothing was consumed, which leaves tag 1 readable later.
    EXPECT_EQ(ErrorOf(r.ReadInt32(0, Field::kRequired, 0)), "taf: 未找到 tag=0，遇到 tag=1");
    EXPECT_EQ(r.Position(), 0);
    EXPECT_EQ(r.ReadInt32(0, Field::kOptional, 4).value(), 4);
    EXPECT_EQ(r.Position(), 0);
  }
  {
    // The end marker ends a lookup even when its tag is the one asked for.
    const auto data = Unhex("0B");
    Reader r{ByteView(data)};
    EXPECT_EQ(r.ReadInt32(0, Field::kOptional, 3).value(), 3);
    EXPECT_EQ(ErrorOf(r.ReadInt32(0, Field::kRequired, 3)), "taf: 未找到 tag=0，已到结构尾");
    EXPECT_EQ(r.Position(), 0);
    // Only SkipToStructEnd consumes the marker, moving the position from 0 to 1.
    EXPECT_TRUE(r.SkipToStructEnd());
    EXPECT_EQ(r.Position(), 1);
  }
}

TEST(Reader, NestedRecordSkipsUnaskedFieldsAndItsMarker) {
  // The record at tag 0 carries tags 0 and 1 plus an unread tag 2. ReadStruct must pass over that
  // field and the end marker so the outer tag 1 read finds 7.
  const auto data = Unhex("0A 00 05 16 03 61 62 63 20 09 0B 10 07");
  Reader r{ByteView(data)};
  Pair p;
  EXPECT_EQ(r.ReadStruct(0, Field::kOptional, p).value(), true);
  EXPECT_EQ(p.A, 5);
  EXPECT_EQ(p.B, "abc");
  EXPECT_EQ(r.ReadInt32(1, Field::kOptional, 0).value(), 7);
}

TEST(Reader, MissingFieldInsideRecordLeavesMarker) {
  const auto data = Unhex("0A 00 05 0B 10 07");
  Reader r{ByteView(data)};
  Pair p;
  // Tag 1 is missing inside the record, so B keeps "kept". The end marker is still consumed, which
  // lets the outer tag 1 read reach 7.
  p.B = "kept";
  ASSERT_TRUE(r.ReadStruct(0, Field::kOptional, p).value());
  EXPECT_EQ(p.A, 5);
  EXPECT_EQ(p.B, "kept");
  EXPECT_EQ(r.ReadInt32(1, Field::kOptional, 0).value(), 7);
}

// A lower field of any type is passed over whole before the wanted one.
TEST(Reader, LowerTagsOfEveryTypeAreSkippedWhole) {
  // Each entry is a whole field with a tag below 14, and the target appended after it is tag 14
  // holding 42. Several payloads contain the target's own bytes, so a reader that scanned bytes
  // instead of parsing fields would stop too early.
  const char* lower[] = {
      "00 01",
      "01 01 02",
      "02 01 02 03 04",
      "03 01 02 03 04 05 06 07 08",
      "04 3F C0 00 00",
      "05 3F F8 00 00 00 00 00 00",
      "06 03 E0 2A 0B",                       // text that looks like the target
      "07 00 00 00 02 E0 2A",                 // long text
      "08 00 01 06 01 6B 1A 00 01 0B",        // map with a record value
      "09 00 02 0A 19 00 01 0A 0B 0B 0B 0C",  // list: record holding a list, then 0
      "0A 0A E0 2A 0B 09 0C 0B",              // record with a nested record and list
      "0C",                                   // zero
      "0D 00 00 02 E0 2A",                    // simple list hiding the target
      "F0 03 0C",                             // long head, low tag
  };
  for (const char* l : lower) {
    const auto data = Unhex(std::string(l) + " E0 2A");
    Reader r{ByteView(data)};
    auto v = r.ReadInt32(14, Field::kRequired, 0);
    ASSERT_TRUE(v) << l << ": " << v.error().message;
    EXPECT_EQ(*v, 42) << l;
    // Ending at data.size() shows the lower field and the target were both consumed exactly.
    EXPECT_EQ(r.Position(), static_cast<std::int64_t>(data.size())) << l;
  }
}

TEST(Reader, HeadsAndBareValues) {
  {
    // A head whose tag nibble is F takes its tag from the next byte, so this is tag 5 holding the
    // int8 value 7.
    const auto data = Unhex("F0 05 07");
    Reader r{ByteView(data)};
    auto h = r.PeekHead().value();
    EXPECT_EQ(h.tag, 5);
    EXPECT_EQ(h.type, TypeInt8);
    EXPECT_EQ(r.Position(), 0);
    EXPECT_EQ(r.ReadInt32(5, Field::kRequired, 0).value(), 7);
  }
  {
    // Zero is read as 0 and costs only its head.
    const auto data = Unhex("0C 10 01");
    Reader r{ByteView(data)};
    // The zero type carries no value bytes: the default 9 is ignored and the position moves by the
    // head alone, from 0 to 1.
    EXPECT_EQ(r.ReadInt64(0, Field::kRequired, 9).value(), 0);
    EXPECT_EQ(r.Position(), 1);
  }
  {
    const auto data = Unhex("03 00 00 00 01 00 00 00 05");  // 2^32 + 5
    Reader r{ByteView(data)};
    // A wider value read as int32 keeps only its low 32 bits, so 2^32 + 5 comes back as 5.
    EXPECT_EQ(r.ReadInt32(0, Field::kRequired, 0).value(), 5);
  }
  {
    // Empty text, then negative values sign-extended from their own width.
    const auto data = Unhex("06 00 11 FF 7F 22 FF FF FF FE 30 80");
    Reader r{ByteView(data)};
    EXPECT_EQ(r.ReadString(0, Field::kRequired, "x").value(), "");
    // Each width sign-extends on its own: the two bytes FF 7F are -129 and the one byte 80 is
    // -128.
    EXPECT_EQ(r.ReadInt64(1, Field::kRequired, 0).value(), -129);
    EXPECT_EQ(r.ReadInt64(2, Field::kRequired, 0).value(), -2);
    EXPECT_EQ(r.ReadInt32(3, Field::kRequired, 0).value(), -128);
  }
  {
    // A head cut short leaves a peek where it started.
    const auto data = Unhex("F0");
    Reader r{ByteView(data)};
    EXPECT_EQ(ErrorOf(r.PeekHead()), "EOF");
    EXPECT_EQ(r.Position(), 0);
  }
  {
    const auto data = Unhex("00");
    Reader r{ByteView(data)};
    // Seek rejects a negative position but accepts one past the end. Reading from there reports
    // plain EOF.
    EXPECT_FALSE(r.Seek(-1));
    ASSERT_TRUE(r.Seek(10));
    EXPECT_EQ(ErrorOf(r.ReadHead()), "EOF");
  }
}

TEST(Reader, ErrorTexts) {
  struct Case {
    const char* name;
    const char* hex;
    std::function<std::string(Reader&)> op;
    const char* error;
  };
  // Cases with empty data call the value readers with a given type, so they fail on the type
  // before reading any byte. Texts are compared exactly, so rewording a message breaks these
  // cases.
  const Case cases[] = {
      {"int from text", "", [](Reader& r) { return ErrorOf(r.ReadIntValue(TypeString1)); },
       "taf: 期望整数类型，实际 0x06"},
      {"text from zero", "0C",
       [](Reader& r) { return ErrorOf(r.ReadString(0, Field::kOptional, "")); },
       "taf: 期望字符串类型，实际 0x0c"},
      {"bytes from list", "", [](Reader& r) { return ErrorOf(r.ReadBytesValue(TypeList)); },
       "taf: 期望 bytes，实际 0x09"},
      {"bytes element", "01 00",
       [](Reader& r) { return ErrorOf(r.ReadBytesValue(TypeSimpleList)); },
       "taf: bytes 元素类型不是 int8: 0x01"},
      {"bytes 2^31", "00 03 00 00 00 00 80 00 00 00",
       [](Reader& r) { return ErrorOf(r.ReadBytesValue(TypeSimpleList)); },
       "taf: bytes 长度异常: 2147483648"},
      {"bytes negative", "00 00 FF",
       [](Reader& r) { return ErrorOf(r.ReadBytesValue(TypeSimpleList)); },
       "taf: bytes 长度异常: -1"},
      {"skip simple list", "02", [](Reader& r) { return ErrorOf(r.Skip(TypeSimpleList)); },
       "taf: simple list 元素类型异常: 0x02"},
      {"skip 14", "", [](Reader& r) { return ErrorOf(r.Skip(static_cast<Type>(14))); },
       "taf: 未知字段类型 0x0e"},
      {"skip 15 inside", "0F",
       [](Reader& r) { return ErrorOf(r.ReadInt32(3, Field::kOptional, 0)); },
       "taf: 未知字段类型 0x0f"},
      {"not a map", "16 00",
       [](Reader& r) { return ErrorOf(r.ReadMapStringString(1, Field::kOptional)); },
       "taf: tag=1 不是 map: 0x06"},
      {"not a record", "20 01",
       [](Reader& r) {
         Pair p;
         return ErrorOf(r.ReadStruct(2, Field::kOptional, p));
       },
       "taf: tag=2 不是结构体: 0x00"},
      {"not a list", "3A 0B",
       [](Reader& r) { return ErrorOf(r.ReadListStruct<Pair>(3, Field::kOptional)); },
       "taf: tag=3 不是 list: 0x0a"},
      {"no byte left", "", [](Reader& r) { return ErrorOf(r.ReadIntValue(TypeInt16)); }, "EOF"},
      {"part of an int", "00", [](Reader& r) { return ErrorOf(r.ReadIntValue(TypeInt16)); },
       "unexpected EOF"},
      {"text cut short", "03 61", [](Reader& r) { return ErrorOf(r.ReadStringValue(TypeString1)); },
       "unexpected EOF"},
      {"record without marker", "0A 00 05",
       [](Reader& r) {
         Pair p;
         return ErrorOf(r.ReadStruct(0, Field::kOptional, p));
       },
       "EOF"},
  };
  for (const auto& c : cases) {
    const auto data = Unhex(c.hex);
    Reader r{ByteView(data)};
    EXPECT_EQ(c.op(r), c.error) << c.name;
  }
}

TEST(Reader, SkipPassesOverBytesWithoutLookingAtTheEnd) {
  const auto data = Unhex("AA BB");
  Reader r{ByteView(data)};
  // Skipping a fixed-width type moves the position by the type's width even past the data. The
  // following read then reports EOF.
  EXPECT_TRUE(r.Skip(TypeInt32));
  EXPECT_EQ(ErrorOf(r.ReadHead()), "EOF");
}

TEST(Reader, Maps) {
  {
    const auto data = Unhex("08 00 02 06 01 6B 16 01 31 06 01 6B 16 01 32");
    Reader r{ByteView(data)};
    // The map declares two entries with the same key "k", and only one entry is kept.
    const auto m = r.ReadMapStringString(0, Field::kRequired).value();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.at("k"), "2");  // the later entry wins
  }
  {
    // Only tag 1 is present. The optional map at tag 0 comes back empty without moving the reader.
    const auto data = Unhex("10 01");
    Reader r{ByteView(data)};
    EXPECT_TRUE(r.ReadMapStringBytes(0, Field::kOptional).value().empty());
    EXPECT_EQ(r.Position(), 0);
  }
  {
    const auto data = Unhex("08 00 01 06 01 6B 1D 00 00 02 0A 0B");
    Reader r{ByteView(data)};
    // A map value held as a simple list of int8 comes back as raw bytes.
    const auto m = r.ReadMapStringBytes(0, Field::kRequired).value();
    EXPECT_EQ(Hex(m.at("k")), "0A 0B");
  }
}

TEST(Reader, ListsOfRecords) {
  {
    // A non-record element is passed over; the records around it are kept.
    const auto data = Unhex("09 00 03 0A 00 01 0B 16 01 78 0A 16 01 79 0B");
    Reader r{ByteView(data)};
    const auto list = r.ReadListStruct<Pair>(0, Field::kRequired).value();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].A, 1);
    EXPECT_EQ((*list)[1].B, "y");
  }
  {
    // A list count given as the zero type yields a present, empty list.
    const auto data = Unhex("09 0C");
    Reader r{ByteView(data)};
    const auto list = r.ReadListStruct<Pair>(0, Field::kRequired).value();
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
  }
  {
    const auto data = Unhex("1C");
    Reader r{ByteView(data)};
    // Tag 0 is absent, so the optional list is nullopt. This keeps absent apart from the empty
    // list of the previous case.
    EXPECT_FALSE(r.ReadListStruct<Pair>(0, Field::kOptional).value().has_value());
  }
  {
    // A factory gives the elements.
    const auto data = Unhex("09 00 01 0A 00 03 0B");
    Reader r{ByteView(data)};
    int made = 0;
    // The factory is called once per element read. One element gives made == 1.
    const auto list = r.ReadListStruct(0, Field::kRequired, [&] {
                         ++made;
                         return Pair{};
                       }).value();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(list->at(0).A, 3);
  }
}

TEST(Reader, AbsentRecordIsLeftUntouched) {
  const auto data = Unhex("10 01");
  Reader r{ByteView(data)};
  Pair p;
  p.A = 11;
  // A false result means absent. Neither p nor the position changes.
  EXPECT_EQ(r.ReadStruct(0, Field::kOptional, p).value(), false);
  EXPECT_EQ(p.A, 11);
  EXPECT_EQ(r.Position(), 0);
}

// Declared sizes come from outside: none of them may reserve memory for data
// that is not there, move the position backwards or overflow it.
TEST(Reader, DeclaredSizesBeyondTheDataFailCleanly) {
  struct Case {
    const char* name;
    const char* hex;
    std::function<std::string(Reader&)> op;
    const char* result;
  };
  // Each declared size is far larger than the data, and each read must fail with unexpected EOF
  // once the bytes run out.
  const Case cases[] = {
      {"text of 4 GiB", "07 FF FF FF FF 61",
       [](Reader& r) { return ErrorOf(r.ReadString(0, Field::kOptional, "")); }, "unexpected EOF"},
      {"bytes of 2 GiB", "0D 00 02 7F FF FF FF 01",
       [](Reader& r) { return ErrorOf(r.ReadBytes(0, Field::kOptional, {})); }, "unexpected EOF"},
      {"list of 2^31-1 records", "09 02 7F FF FF FF 0A 0B",
       [](Reader& r) { return ErrorOf(r.ReadListStruct<Pair>(0, Field::kOptional)); },
       "unexpected EOF"},
      {"list of 2^62 records", "09 03 40 00 00 00 00 00 00 00 0A 0B",
       [](Reader& r) { return ErrorOf(r.ReadListStruct<Pair>(0, Field::kOptional)); },
       "unexpected EOF"},
      {"map of 2^31-1 entries", "08 02 7F FF FF FF 06 01 6B 06 01 76",
       [](Reader& r) { return ErrorOf(r.ReadMapStringString(0, Field::kOptional)); },
       "unexpected EOF"},
      {"map of 3 entries in 4 bytes", "08 00 03 0C 0C 0C 0C",
       [](Reader& r) { return ErrorOf(r.ReadMapStringBytes(0, Field::kOptional)); },
       "unexpected EOF"},
      {"skipped list of 2^62", "09 03 40 00 00 00 00 00 00 00 0C 10 01",
       [](Reader& r) { return ErrorOf(r.ReadInt32(1, Field::kOptional, 0)); }, "EOF"},
      {"skipped text past the end", "07 FF FF FF FF 10 01",
       [](Reader& r) { return ErrorOf(r.ReadInt32(1, Field::kOptional, 3)); }, "ok"},
      {"skipped huge simple list", "1C 0D 00 03 7F FF FF FF FF FF FF FF 20 01",
       [](Reader& r) {
         // Remaining() being 0 shows the huge skip stopped at the end of the data instead of
         // overflowing the position.
         auto v = r.ReadInt32(2, Field::kRequired, 3);
         return ErrorOf(v) + " at end: " + std::to_string(r.Remaining() == 0);
       },
       "EOF at end: 1"},
  };
  for (const auto& c : cases) {
    const auto data = Unhex(c.hex);
    Reader r{ByteView(data)};
    EXPECT_EQ(c.op(r), c.result) << c.name;
  }
}

TEST(Reader, NegativeCountsReadNothing) {
  {
    // The list count -1 yields an empty list, and reading continues at tag 1, which holds 5.
    const auto data = Unhex("09 00 FF 10 05");
    Reader r{ByteView(data)};
    const auto list = r.ReadListStruct<Pair>(0, Field::kRequired).value();
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(r.ReadInt32(1, Field::kRequired, 0).value(), 5);
  }
  {
    // The int8 map count 0x80 is -128 and reads the same way, as an empty map.
    const auto data = Unhex("08 00 80 10 05");
    Reader r{ByteView(data)};
    EXPECT_TRUE(r.ReadMapStringString(0, Field::kRequired).value().empty());
    EXPECT_EQ(r.ReadInt32(1, Field::kRequired, 0).value(), 5);
  }
  {
    // A negative simple-list length must not send the reader back over the
    // same bytes.
    const auto data = Unhex("0D 00 00 80 10 05");
    Reader r{ByteView(data)};
    EXPECT_EQ(r.ReadInt32(1, Field::kRequired, 0).value(), 5);
    // Position 6 is the end of the six bytes, so each byte was read exactly once.
    EXPECT_EQ(r.Position(), 6);
  }
}

std::string Repeat(const char* hex, int n) {
  std::string out;
  // The trailing space is harmless because Unhex skips whitespace.
  for (int i = 0; i < n; ++i) (out += hex) += ' ';
  return out;
}

TEST(Reader, NestingDepthIsBounded) {
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
  };
  // 100 levels pass and 101 fail. The unterminated 100000-deep inputs fail on depth before they
  // run out of data. Each list case has 99 or 100 one-element lists wrapped around an innermost
  // empty list.
  const Case cases[] = {
      {"100 records", Repeat("0A", 100) + Repeat("0B", 100), true},
      {"101 records", Repeat("0A", 101) + Repeat("0B", 101), false},
      {"100000 records", Repeat("0A", 100000), false},
      {"100 lists", Repeat("09 00 01", 99) + "09 0C", true},
      {"101 lists", Repeat("09 00 01", 100) + "09 0C", false},
      {"100000 maps", Repeat("08 00 01 0C", 100000), false},
  };
  for (const auto& c : cases) {
    const auto data = Unhex(c.hex);
    Reader r{ByteView(data)};
    // The outermost head is read first, and Skip then walks the value it names, counting each
    // nested level.
    auto h = r.ReadHead().value();
    auto s = r.Skip(h.type);
    if (c.ok) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message;
      EXPECT_EQ(r.Remaining(), 0u) << c.name;
    } else {
      EXPECT_EQ(ErrorOf(s), "taf: 嵌套层数超过 100") << c.name;
    }
  }
  // Records that read themselves recursively are bounded the same way.
  const auto deep = Unhex(Repeat("0A", 5000));
  Reader r{ByteView(deep)};
  Node root;
  // Recursive ReadFrom calls hit the same depth limit at 100 rather than recursing 5000 levels
  // deep.
  EXPECT_EQ(ErrorOf(r.ReadStruct(0, Field::kOptional, root)), "taf: 嵌套层数超过 100");
}

// Every field kind written by the writer comes back from the reader.
struct Everything : Marshaler, Unmarshaler {
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::string Text;
  ByteBuffer Raw;
  StringMap Strings;
  BytesMap Blobs;
  Pair Inner;
  std::vector<Pair> List;

  Status WriteTo(Writer& w) const override {
    // Pair only reads, so PairOut wraps a reference to one to write it for the list and the nested
    // record.
    struct PairOut : Marshaler {
      const Pair& p;
      explicit PairOut(const Pair& pair) : p(pair) {}
      Status WriteTo(Writer& w) const override {
        if (auto s = w.WriteInt32(0, p.A); !s) return s;
        return w.WriteString(1, p.B);
      }
    };
    std::vector<PairOut> list;
    // The PairOuts refer into List, so List must not change until writing is done.
    for (const auto& p : List) list.emplace_back(p);
    // Each step runs only while s still holds success, so the first error is what is returned.
    Status s = w.WriteInt32(0, I32);
    if (s) s = w.WriteInt64(1, I64);
    if (s) s = w.WriteString(2, Text);
    if (s) s = w.WriteBytes(3, ByteView(Raw));
    if (s) s = w.WriteMapStringString(4, Strings);
    if (s) s = w.WriteMapStringBytes(5, Blobs);
    if (s) s = w.WriteStruct(6, PairOut(Inner));
    // Tag 200 cannot fit in a head's four-bit tag, so it exercises the long head form.
    if (s) s = w.WriteListStruct(200, list);
    return s;
  }
  Status ReadFrom(Reader& r) override {
    Status s = r.ReadInto(0, Field::kOptional, I32);
    if (s) s = r.ReadInto(1, Field::kOptional, I64);
    if (s) s = r.ReadInto(2, Field::kOptional, Text);
    if (s) s = r.ReadInto(3, Field::kOptional, Raw);
    if (s) s = r.ReadInto(4, Field::kOptional, Strings);
    if (s) s = r.ReadInto(5, Field::kOptional, Blobs);
    if (s) s = r.ReadInto(6, Field::kOptional, Inner);
    if (s) s = r.ReadInto(200, Field::kOptional, List);
    return s;
  }
};

TEST(Reader, RoundTripOfEveryFieldKind) {
  Everything in;
  // Written this way because 2147483648 is not an int literal. The sum is exactly INT32_MIN.
  in.I32 = -2147483647 - 1;
  // The value needs more than 32 bits, so it cannot be stored in a narrower integer.
  in.I64 = 0x123456789ALL;
  // 300 characters do not fit a one-byte length, so this checks the long text form.
  in.Text = std::string(300, 'q');
  in.Raw = Unhex("00 FF 7F 80");
  // Includes an empty key and value and multi-byte UTF-8 text.
  in.Strings = {{"a", "1"}, {"", ""}, {"积分", "兑换"}};
  in.Blobs = {{"tReq", Unhex("0A 0B")}, {"e", {}}};
  in.Inner.A = 77;
  in.Inner.B = "inner";
  in.List.resize(3);
  // 300 does not fit an int8. List[0] stays all defaults.
  in.List[1].A = 300;
  in.List[2].B = "z";

  Writer w;
  ASSERT_TRUE(w.WriteStruct(3, in));
  // A field written after the struct shows the reader ends exactly past the struct's end marker.
  ASSERT_TRUE(w.WriteInt32(4, 9));
  Reader r(w.Bytes());
  Everything out;
  out.List.resize(5);  // replaced, not appended to
  ASSERT_TRUE(r.ReadStruct(3, Field::kRequired, out).value());
  EXPECT_EQ(out.I32, in.I32);
  EXPECT_EQ(out.I64, in.I64);
  EXPECT_EQ(out.Text, in.Text);
  EXPECT_EQ(out.Raw, in.Raw);
  EXPECT_EQ(out.Strings, in.Strings);
  EXPECT_EQ(out.Blobs, in.Blobs);
  EXPECT_EQ(out.Inner.A, 77);
  EXPECT_EQ(out.Inner.B, "inner");
  ASSERT_EQ(out.List.size(), 3u);
  EXPECT_EQ(out.List[1].A, 300);
  EXPECT_EQ(out.List[2].B, "z");
  EXPECT_EQ(r.ReadInt32(4, Field::kRequired, 0).value(), 9);
}

TEST(Reader, ReadIntoKeepsAbsentFieldsAndClearsAbsentLists) {
  // The lone end marker leaves every field absent. Scalars, text and maps keep their values, while
  // the absent list is emptied.
  const auto data = Unhex("0B");
  Reader r{ByteView(data)};
  Everything e;
  e.I64 = 5;
  e.Text = "kept";
  e.Strings = {{"k", "v"}};
  e.List.resize(2);
  ASSERT_TRUE(e.ReadFrom(r));
  EXPECT_EQ(e.I64, 5);
  EXPECT_EQ(e.Text, "kept");
  EXPECT_EQ(e.Strings.size(), 1u);
  EXPECT_TRUE(e.List.empty());

  // A failing list read leaves the list as it was.
  const auto bad = Unhex("09 00 01 0E");
  Reader rb{ByteView(bad)};
  std::vector<Pair> list(2);
  EXPECT_EQ(ErrorOf(rb.ReadInto(0, Field::kOptional, list)), "taf: 未知字段类型 0x0e");
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace quillot::taf
