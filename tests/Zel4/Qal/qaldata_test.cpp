// QAL message codec: byte tables of every integer and real form, command
// numbers, readers and their sentinels, decode and its precedence, invalid
// messages, the pool, names and paths.
//
// Expected bytes are worked out by hand from the tagged forms: tag 0 is
// v + 8; tag 1 the word (v + 2048) | 0x1000; tag 2 the three bytes of
// (v + 0x80000) | 0x200000; tag 3 the four bytes of (v + 0x8000000) |
// 0x30000000; tag 4 0x40 and v; singles 0x50 and their IEEE bits (0.5 is
// 3F000000, 1e10 is 501502F9), doubles 0x60 and theirs (0.1 is
// 3FB999999999999A).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <bit>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Zel4/Qal/qaldata.h"
#include "lib/core/sys/moduleinfo.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the bytes behind the header. A valid message stops at its length; an invalid one runs to
// its capacity, so that a table can still compare what was written before the message went bad.
Bytes Body(const QalData& d) {
  return Bytes(d.Buffer() + 1, d.Buffer() + (d.IsValid() ? d.Length() : d.Capacity()));
}

// A message of the given bytes behind header 0, for the readers.
struct Msg {
  // Byte 0 of the store is a zero header and the body is copied in behind it, so every reader in
  // these tests starts at position 1.
  explicit Msg(const Bytes& body) : store(body.size() + 1, 0) {
    for (size_t i = 0; i < body.size(); ++i) store[i + 1] = body[i];
    data = std::make_unique<QalDataStatic>(store.data(), static_cast<uint32_t>(store.size()));
  }
  // The store is declared before the wrapper, so it is destroyed after it; the wrapper only views
  // this memory and must never outlive it.
  Bytes store;
  std::unique_ptr<QalDataStatic> data;
};

// A sender that keeps a byte copy of each message it is given and always accepts it; it has no
// lock because only the calling thread uses it.
struct Collect : QalDataSender {
  QalName port{"lan1"};
  std::vector<Bytes> sent;
  const QalName& NetworkPort() const override { return port; }
  bool SendData(const QalData& m) override {
    sent.emplace_back(m.Buffer(), m.Buffer() + m.Length());
    return true;
  }
};

// A pooled message freed at the end of the scope.
struct Pooled {
  // Takes a message from the pool with the given header, small or large, and hands it back to the
  // pool when the scope ends; d is used directly where a reference is needed.
  explicit Pooled(uint8_t header = 0, bool large = false) : d(QalData::Create(header, large)) {}
  ~Pooled() { QalData::Free(d); }
  QalData* operator->() { return d; }
  QalData* d;
};

struct IntCase {
  int32_t v;
  Bytes bytes;
};

// Each pair of cases sits on the two sides of a tag's range. For example, -9 falls just outside
// tag 0, so it takes tag 1: -9 + 2048 = 2039 = 0x7F7, OR 0x1000 gives 0x17F7, written as 0x17
// 0xF7.
TEST(QalCodec, IntegersUseTheShortestTaggedFormAndReadBack) {
  const IntCase cases[] = {
      {-8, {0x00}},
      {7, {0x0F}},
      {0, {0x08}},
      {-9, {0x17, 0xF7}},
      {8, {0x18, 0x08}},
      {-2048, {0x10, 0x00}},
      {2047, {0x1F, 0xFF}},
      {-2049, {0x27, 0xF7, 0xFF}},
      {2048, {0x28, 0x08, 0x00}},
      {-524288, {0x20, 0x00, 0x00}},
      {524287, {0x2F, 0xFF, 0xFF}},
      {-524289, {0x37, 0xF7, 0xFF, 0xFF}},
      {-134217728, {0x30, 0x00, 0x00, 0x00}},
      {134217727, {0x3F, 0xFF, 0xFF, 0xFF}},
      {-134217729, {0x40, 0xF7, 0xFF, 0xFF, 0xFF}},
      {0x7FFFFFFF, {0x40, 0x7F, 0xFF, 0xFF, 0xFF}},
      {INT32_MIN, {0x40, 0x80, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    Pooled m;
    m->append("i", c.v);
    EXPECT_EQ(Body(*m.d), c.bytes);
    // Reading starts at 1 to skip the header; get_int must leave the position exactly at the end
    // of the one value.
    uint32_t pos = 1;
    EXPECT_EQ(m->get_int(pos), c.v);
    EXPECT_EQ(pos, m->Length());
    pos = 1;
    // The generic number reader reads the same bytes again and must report the integer kind with
    // the same value.
    QalNum n = m->get_num(pos);
    EXPECT_EQ(n.kind(), QalNum::Integer);
    EXPECT_EQ(n.as_int(), c.v);
  }
}

struct RealCase {
  const char* letter;
  double v;
  Bytes bytes;
};

// An integral real that fits 32 bits is written in integer form: 3.0 becomes tag 0, 3 + 8 = 0x0B.
// Of the two edge values, -2147483648 fits int32 and takes tag 4, while 2147483648 does not and is
// written as a single.
TEST(QalCodec, RealsUseIntegerSingleOrDoubleForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const RealCase cases[] = {
      {"f", 3.0, {0x0B}},
      {"f", -2049.0, {0x27, 0xF7, 0xFF}},
      {"f", 0.5, {0x50, 0x3F, 0x00, 0x00, 0x00}},
      {"d", 0.5, {0x50, 0x3F, 0x00, 0x00, 0x00}},
      {"r", 3.0, {0x0B}},
      {"d", 0.1, {0x60, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      // Integral but beyond 32 bits: a single, never an integer conversion.
      {"f", 1e10, {0x50, 0x50, 0x15, 0x02, 0xF9}},
      {"d", 1e10, {0x50, 0x50, 0x15, 0x02, 0xF9}},
      {"f", -4294967296.0, {0x50, 0xCF, 0x80, 0x00, 0x00}},
      {"f", 2147483648.0, {0x50, 0x4F, 0x00, 0x00, 0x00}},
      {"f", -2147483648.0, {0x40, 0x80, 0x00, 0x00, 0x00}},
      {"f", inf, {0x50, 0x7F, 0x80, 0x00, 0x00}},
      {"f", -inf, {0x50, 0xFF, 0x80, 0x00, 0x00}},
      {"d", inf, {0x60, 0x7F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"d", 1e300, {0x60, 0x7E, 0x37, 0xE4, 0x3C, 0x88, 0x00, 0x75, 0x9C}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.letter) + " " + std::to_string(c.v));
    Pooled m;
    m->append(c.letter, c.v);
    EXPECT_EQ(Body(*m.d), c.bytes);
    uint32_t pos = 1;
    // Under f the value read back is the one rounded through float; d and r must read back exactly
    // the double that was written.
    EXPECT_EQ(m->get_real(pos), c.letter[0] == 'f' ? static_cast<double>(static_cast<float>(c.v)) : c.v);
    EXPECT_EQ(pos, m->Length());
  }
}

TEST(QalCodec, NaNAndHugeValuesAreWrittenAsReals) {
  Pooled m;
  // A NaN under f is written as 0x50 plus four bytes and under d as 0x60 plus eight, so the
  // message is 1 + 5 + 9 = 15 bytes, with the second tag at offset 6.
  m->append("fd", std::nan(""), std::nan(""));
  ASSERT_TRUE(m->IsValid());
  EXPECT_EQ(m->Buffer()[1], 0x50);
  EXPECT_EQ(m->Buffer()[6], 0x60);
  EXPECT_EQ(m->Length(), 15u);
  uint32_t pos = 1;
  EXPECT_TRUE(std::isnan(m->get_real(pos)));
  // The first get_real has already moved past the single, so this reads the double NaN, which is
  // of the real kind.
  QalNum n = m->get_num(pos);
  EXPECT_EQ(n.kind(), QalNum::Real);
  EXPECT_TRUE(n.IsNaN());

  // A double beyond the range of a single given to f is an infinite single.
  Pooled big;
  // The rounding to float overflows to +infinity, so these bytes match the infinite-single case of
  // the table above.
  big->append("f", 1e300);
  EXPECT_EQ(Body(*big.d), (Bytes{0x50, 0x7F, 0x80, 0x00, 0x00}));
}

// What each real reader makes of each form (values by hand: 0x8B is the
// scaled form of 3, so 3/4096; 0x50 3FC00000 is 1.5).
TEST(QalCodec, RealReadersAcceptTheirForms) {
  const double nan = std::nan("");
  struct Case {
    Bytes body;
    double asFloat, asDouble, asReal;
    QalNum::Kind kind;
  } const cases[] = {
      {{0x0B}, 3, 3, 3, QalNum::Integer},
      {{0x50, 0x3F, 0xC0, 0, 0}, 1.5, 1.5, 1.5, QalNum::Real},
      {{0x60, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, nan, 1.5, 1.5, QalNum::Real},
      {{0x8B}, nan, nan, 3.0 / 4096, QalNum::Real},
      {{0x90, 0x00}, nan, nan, -2048.0 / 4096, QalNum::Real},
      {{0xC0, 0x00, 0x00, 0x10, 0x00}, nan, nan, 1.0, QalNum::Real},
      {{0x70}, nan, nan, nan, QalNum::Invalid},
      {{0xF0}, nan, nan, nan, QalNum::Invalid},
      {{0xD0, 1, 2, 3, 4, 5}, nan, nan, nan, QalNum::Real},   // scaled tag 5: no such form
      {{0x50, 0x3F}, nan, nan, nan, QalNum::Real},            // cut single
      {{0x1F}, -1, -1, -1, QalNum::Invalid},                  // cut word
  };
  // The tables use NaN to mean "refused", so two NaNs count as equal here even though they never
  // compare equal.
  auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.body));
    Msg m(c.body);
    uint32_t len = m.data->Length();
    uint32_t p = 1;
    EXPECT_TRUE(same(m.data->get_float(p), c.asFloat));
    // Even when the float reader refuses a form, such as a double, it still moves past the value
    // to the end.
    if (std::isnan(c.asFloat)) {
      EXPECT_EQ(p, len);
    }
    p = 1;
    EXPECT_TRUE(same(m.data->get_double(p), c.asDouble));
    p = 1;
    // get_real and get_num end at the message's end in every case here, including cut values and
    // unknown tags; -1 is the sentinel for the cut word.
    EXPECT_TRUE(same(m.data->get_real(p), c.asReal));
    EXPECT_EQ(p, len);
    p = 1;
    QalNum n = m.data->get_num(p);
    EXPECT_EQ(n.kind(), c.kind);
    EXPECT_EQ(p, len);
  }
}

TEST(QalCodec, CommandNumbersWriteAndPop) {
  struct Case {
    qal_cmd cmd;
    Bytes bytes;
    uint32_t pos;
  } const cases[] = {{0, {0x00}, 2}, {254, {0xFE}, 2}, {255, {0xFF, 0x00}, 3},
                     {257, {0xFF, 0x02}, 3}, {264, {0xFF, 0x09}, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    Pooled m(0x05);
    // The byte 7 behind the number shows exactly where the number's bytes end.
    m->append("cb", c.cmd, 7u);
    Bytes want = c.bytes;
    want.push_back(7);
    EXPECT_EQ(Body(*m.d), want);
    // The read position is set somewhere else first, yet pop_qalcmd still reads the number
    // straight behind the header and then leaves the position just past it: 2 for one byte, 3 for
    // two.
    m->SetReadPos(9);
    EXPECT_EQ(m->pop_qalcmd(), c.cmd);
    EXPECT_EQ(m->ReadPos(), c.pos);
  }
  // Too short for a number: 265 and the position stays.
  for (Bytes body : {Bytes{}, Bytes{0xFF}}) {
    Msg m(body);
    EXPECT_EQ(m.data->pop_qalcmd(), QAL_CMD_NONE);
    // A refused pop leaves the read position where it started.
    EXPECT_EQ(m.data->ReadPos(), 1u);
  }
}

TEST(QalCodec, PlainReadersGiveSentinelsAndStopAtTheEnd) {
  // Byte layout: a big-endian word 0x1234, the text "ab" with its NUL, then a single byte 0x77.
  // The message is 7 bytes long with its header.
  Msg m({0x12, 0x34, 'a', 'b', 0, 0x77});
  QalData& d = *m.data;
  uint32_t p = 1;
  EXPECT_EQ(d.get_word(p), 0x1234);
  EXPECT_STREQ(d.get_string(p), "ab");
  // 1 + 2 + 3: the word, the two letters and the NUL.
  EXPECT_EQ(p, 6u);
  // When a reader cannot finish, it still moves to the end, and every later read there returns its
  // sentinel and stays put.
  EXPECT_EQ(d.get_word(p), 65535);   // one byte left
  EXPECT_EQ(p, 7u);
  EXPECT_EQ(d.get_byte(p), 255);
  EXPECT_EQ(p, 7u);

  p = 6;
  EXPECT_EQ(d.get_dword(p), 0xFFFFFFFFu);
  EXPECT_EQ(p, 7u);
  p = 6;
  EXPECT_EQ(d.get_string(p), nullptr);   // no NUL before the end
  EXPECT_EQ(p, 7u);
  p = 1;
  // Seven bytes are asked for but only six remain, so the result is null and the position goes to
  // the end.
  EXPECT_EQ(d.get_bytes(p, 7), nullptr);
  EXPECT_EQ(p, 7u);
  p = 1;
  // Exactly the six remaining bytes are returned as a pointer into the message buffer itself, not
  // into a copy.
  EXPECT_EQ(d.get_bytes(p, 6), d.Buffer() + 1);
  EXPECT_EQ(p, 7u);
  p = 1;
  EXPECT_EQ(d.get_int(p, 5), -1);
  EXPECT_EQ(p, 7u);
  // A position past the end is pulled back to the length, 7, after the sentinel is returned.
  p = 100;
  EXPECT_EQ(d.get_byte(p), 255);
  EXPECT_EQ(d.get_int(p), -1);
  EXPECT_EQ(p, 7u);
}

TEST(QalCodec, WriteReadRoundTripOfEveryLetter) {
  Pooled m(0x21);
  const uint8_t raw[3] = {9, 8, 7};
  // Arguments in letter order: c is given 300, f and d get doubles, and x takes a pointer followed
  // by its length.
  m->append("bcwuifdsx", 200u, 300u, 0xBEEFu, uint32_t{0xDEADBEEF}, int32_t{-100000}, 0.25,
            -1.0e-3, "text", static_cast<const void*>(raw), 3u);
  ASSERT_TRUE(m->IsValid());
  uint32_t p = 1;
  EXPECT_EQ(m->get_byte(p), 200);
  m->SetReadPos(0);
  QalData& d = *m.d;
  // Starting at 2 skips the header and the b byte; the explicit position q does not depend on the
  // message's own read position.
  uint32_t q = 2;
  // The command 300 reads as two plain bytes, 0xFF and 45 (300 - 255).
  EXPECT_EQ(d.get_byte(q), 0xFF);
  EXPECT_EQ(d.get_byte(q), 300 - 255);
  EXPECT_EQ(d.get_word(q), 0xBEEF);
  EXPECT_EQ(d.get_dword(q), 0xDEADBEEFu);
  EXPECT_EQ(d.get_int(q), -100000);
  EXPECT_EQ(d.get_real(q), 0.25);
  EXPECT_EQ(d.get_real(q), -1.0e-3);
  EXPECT_STREQ(d.get_string(q), "text");
  const uint8_t* r = d.get_bytes(q, 3);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(memcmp(r, raw, 3), 0);
  EXPECT_EQ(q, d.Length());

  // The array form writes the same bytes for its letters.
  Pooled a(0x21);
  float f = 0.25f;
  double dd = -1.0e-3;
  // In the array form integers are passed by value, reals by pointer (f to a float, d to a double)
  // and texts as a pointer.
  QalArg args[6];
  args[0].u = 200;
  args[1].u = 0xBEEF;
  args[2].i = -100000;
  args[3].f = &f;
  args[4].d = &dd;
  args[5].s = "text";
  a->append_array("bwifds", args);
  Pooled v(0x21);
  v->append("bwifds", 200u, 0xBEEFu, int32_t{-100000}, 0.25, -1.0e-3, "text");
  EXPECT_EQ(Body(*a.d), Body(*v.d));
}

// One letter of a record: how append writes a value and how read takes it
// back (true when it is the same value).
struct LetterCase {
  // letters serves only as the trace label; readBack returns true only when the same value comes
  // back, and it advances p.
  const char* letters;
  void (*write)(QalData&);
  bool (*readBack)(const QalData&, uint32_t&);
};

const uint8_t kRaw[3] = {9, 8, 7};

// The i cases take a value at the edge of each integer width, and the r cases cover both the
// integral and the double path.
const LetterCase kLetters[] = {
    {"b", [](QalData& m) { m.append("b", 200u); },
     [](const QalData& m, uint32_t& p) { uint8_t v = 0; return m.read(p, "b", &v) && v == 200; }},
    {"c short", [](QalData& m) { m.append("c", 254u); },
     [](const QalData& m, uint32_t& p) { qal_cmd v = 0; return m.read(p, "c", &v) && v == 254; }},
    {"c long", [](QalData& m) { m.append("c", 264u); },
     [](const QalData& m, uint32_t& p) { qal_cmd v = 0; return m.read(p, "c", &v) && v == 264; }},
    {"w", [](QalData& m) { m.append("w", 0xBEEFu); },
     [](const QalData& m, uint32_t& p) { uint16_t v = 0; return m.read(p, "w", &v) && v == 0xBEEF; }},
    {"u", [](QalData& m) { m.append("u", uint32_t{0xDEADBEEF}); },
     [](const QalData& m, uint32_t& p) { uint32_t v = 0; return m.read(p, "u", &v) && v == 0xDEADBEEFu; }},
    {"i 1 byte", [](QalData& m) { m.append("i", int32_t{-8}); },
     [](const QalData& m, uint32_t& p) { int32_t v = 0; return m.read(p, "i", &v) && v == -8; }},
    {"i 2 bytes", [](QalData& m) { m.append("i", int32_t{2047}); },
     [](const QalData& m, uint32_t& p) { int32_t v = 0; return m.read(p, "i", &v) && v == 2047; }},
    {"i 3 bytes", [](QalData& m) { m.append("i", int32_t{-524288}); },
     [](const QalData& m, uint32_t& p) { int32_t v = 0; return m.read(p, "i", &v) && v == -524288; }},
    {"i 4 bytes", [](QalData& m) { m.append("i", int32_t{134217727}); },
     [](const QalData& m, uint32_t& p) { int32_t v = 0; return m.read(p, "i", &v) && v == 134217727; }},
    {"i 5 bytes", [](QalData& m) { m.append("i", int32_t{INT32_MIN}); },
     [](const QalData& m, uint32_t& p) { int32_t v = 0; return m.read(p, "i", &v) && v == INT32_MIN; }},
    {"f integral", [](QalData& m) { m.append("f", -3.0); },
     [](const QalData& m, uint32_t& p) { float v = 0; return m.read(p, "f", &v) && v == -3.0f; }},
    {"f single", [](QalData& m) { m.append("f", 0.25); },
     [](const QalData& m, uint32_t& p) { float v = 0; return m.read(p, "f", &v) && v == 0.25f; }},
    {"d double", [](QalData& m) { m.append("d", 0.1); },
     [](const QalData& m, uint32_t& p) { double v = 0; return m.read(p, "d", &v) && v == 0.1; }},
    {"r double", [](QalData& m) { m.append("r", -1.0e-3); },
     [](const QalData& m, uint32_t& p) { double v = 0; return m.read(p, "r", &v) && v == -1.0e-3; }},
    {"r integral", [](QalData& m) { m.append("r", 100000.0); },
     [](const QalData& m, uint32_t& p) { double v = 0; return m.read(p, "r", &v) && v == 100000.0; }},
    {"n integer", [](QalData& m) { m.append("i", int32_t{-100000}); },
     [](const QalData& m, uint32_t& p) {
       QalNum v;
       return m.read(p, "n", &v) && v.kind() == QalNum::Integer && v.as_int() == -100000;
     }},
    {"n real", [](QalData& m) { m.append("r", 2.5); },
     [](const QalData& m, uint32_t& p) {
       QalNum v;
       return m.read(p, "n", &v) && v.kind() == QalNum::Real && v.as_real() == 2.5;
     }},
    {"s", [](QalData& m) { m.append("s", "text"); },
     [](const QalData& m, uint32_t& p) { const char* v = nullptr; return m.read(p, "s", &v) && strcmp(v, "text") == 0; }},
    {"x", [](QalData& m) { m.append("x", static_cast<const void*>(kRaw), 3u); },
     [](const QalData& m, uint32_t& p) {
       // The raw reader is told to expect three bytes.
       QalRaw v(3);
       return m.read(p, "x", &v) && v.data != nullptr && memcmp(v.data, kRaw, 3) == 0;
     }},
    // A whole record: every letter in one format, as a reply holds them.
    {"bcwuifdsx",
     [](QalData& m) {
       m.append("bcwuifdsx", 200u, 300u, 0xBEEFu, uint32_t{0xDEADBEEF}, int32_t{-100000}, 0.25, -1.0e-3,
                "text", static_cast<const void*>(kRaw), 3u);
     },
     [](const QalData& m, uint32_t& p) {
       uint8_t b = 0;
       qal_cmd c = 0;
       uint16_t w = 0;
       uint32_t u = 0;
       int32_t i = 0;
       float f = 0;
       double d = 0;
       const char* s = nullptr;
       QalRaw x(3);
       return m.read(p, "bcwuifdsx", &b, &c, &w, &u, &i, &f, &d, &s, &x) && b == 200 && c == 300 &&
              w == 0xBEEF && u == 0xDEADBEEFu && i == -100000 && f == 0.25f && d == -1.0e-3 &&
              strcmp(s, "text") == 0 && memcmp(x.data, kRaw, 3) == 0;
     }},
};

// Every letter reads back what it wrote, to the end of the record; the
// record cut short at any byte is refused, and the read never goes past
// the cut (the copy is exactly as long as the cut record).
TEST(QalCodec, EveryLetterReadsBackWhatItWroteAndACutRecordIsRefused) {
  for (const LetterCase& k : kLetters) {
    SCOPED_TRACE(k.letters);
    Pooled m(0x21);
    k.write(*m.d);
    ASSERT_TRUE(m->IsValid());
    uint32_t p = 1;
    EXPECT_TRUE(k.readBack(*m.d, p));
    // The read must end exactly at the end of what was written, with no byte left over and none
    // read past it.
    EXPECT_EQ(p, m->Length());
    // The cuts run from the header alone up to one byte short of the whole record.
    for (uint32_t cut = 1; cut < m->Length(); ++cut) {
      SCOPED_TRACE(cut);
      // The bytes are copied into a vector of exactly cut bytes, so any read past the cut would
      // leave that allocation.
      std::vector<uint8_t> bytes(m->Buffer(), m->Buffer() + cut);
      QalDataStatic part(bytes.data(), cut);
      uint32_t q = 1;
      EXPECT_FALSE(k.readBack(part, q));
      EXPECT_LE(q, cut);
    }
  }
}

// After a value that cannot be read, every later one gets its reader's
// sentinel; a value in another form than its letter is refused.
TEST(QalCodec, ReadGivesSentinelsBehindAFailure) {
  // By the tag-0 rule, 0x0A is 10 - 8 = 2.
  Msg m({0x12, 0x34, 0x0A});   // a word, then a byte that is no single
  QalData& d = *m.data;
  uint32_t p = 1;
  uint16_t w = 0;
  float f = 0;
  const char* s = "x";
  int32_t i = 0;
  // w takes 0x1234 and f takes the integer 2. At that point nothing is left, so s gets null and i
  // gets -1, and the whole read reports failure.
  EXPECT_FALSE(d.read(p, "wfsi", &w, &f, &s, &i));
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(f, 2.0f);   // 0x0A is the integer 2: a single's letter takes it
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(p, d.Length());

  Msg real({0x50, 0x3F, 0x00, 0x00, 0x00});
  p = 1;
  // The integer letter refuses the single form and stores the sentinel -1; the f letter then takes
  // the same bytes without trouble.
  EXPECT_FALSE(real.data->read(p, "i", &i));
  EXPECT_EQ(i, -1);
  p = 1;
  EXPECT_TRUE(real.data->read(p, "f", &f));
  EXPECT_EQ(f, 0.5f);
  // The message's own read position moves as the readers' does.
  Msg own({0x07, 'a', 0});
  uint8_t b = 0;
  // Without an explicit position, read uses the message's own read position and moves it along.
  EXPECT_TRUE(own.data->read("bs", &b, &s));
  EXPECT_EQ(b, 7);
  EXPECT_STREQ(s, "a");
  EXPECT_EQ(own.data->ReadPos(), own.data->Length());
}

TEST(QalCodec, InvalidMessagesAreRefusedBySendTo) {
  Collect out;
  struct Case {
    const char* what;
    void (*build)(QalData&);
  } const cases[] = {
      {"null format", [](QalData& d) { d.append(nullptr); }},
      {"unknown letter", [](QalData& d) { d.append("bq", 1u, 2u); }},
      {"null text", [](QalData& d) { d.append("s", static_cast<const char*>(nullptr)); }},
      {"null raw pointer", [](QalData& d) { d.append("x", static_cast<const void*>(nullptr), 2u); }},
      {"command out of range", [](QalData& d) { d.append("c", 600u); }},
      {"array form letter c", [](QalData& d) {
         // The array form does not accept the letter c, so the message becomes invalid.
         QalArg a[1];
         a[0].u = 1;
         d.append_array("c", a);
       }},
      {"over capacity", [](QalData& d) {
         // This fills the message exactly to capacity. It stays valid, which shows that x adds no
         // bytes of its own; the single b after it overflows.
         Bytes fill(d.Capacity() - d.Length(), 0x11);
         d.append("x", static_cast<const void*>(fill.data()), static_cast<unsigned>(fill.size()));
         ASSERT_TRUE(d.IsValid());
         d.append("b", 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pooled m(0x03);
    c.build(*m.d);
    EXPECT_FALSE(m->IsValid());
    // An invalid message takes no further byte.
    uint32_t len = m->Length();
    m->append("b", 1u);
    EXPECT_EQ(m->Length(), len);
    EXPECT_FALSE(m->SendTo(out));
  }
  EXPECT_TRUE(out.sent.empty());
  Pooled ok(0x03);
  ok->append("b", 1u);
  // A valid message goes out as its header followed by its one byte.
  EXPECT_TRUE(ok->SendTo(out));
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0], (Bytes{0x03, 0x01}));
}

// decode: the record is in host order, read back with memcpy.
TEST(QalCodec, DecodeRepeatsThePartAfterPlus) {
  // b = 5, then three big-endian words: 1, 2 and 3.
  Msg m({5, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03});
  uint8_t rec[16];
  uint32_t n = 99;
  // b is decoded once and w repeats to the end of the message. Success returns null, and n is the
  // record size: 1 + 3 × 2 = 7.
  EXPECT_EQ(m.data->decode("b+w", rec, sizeof rec, n), nullptr);
  EXPECT_EQ(n, 7u);
  uint16_t w[3];
  // The words follow a single byte, so they sit unaligned in the record and are copied out with
  // memcpy.
  memcpy(w, rec + 1, 6);
  EXPECT_EQ(rec[0], 5);
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[2], 3);

  // A half word at the end reads as 65535 and the decode still succeeds.
  Msg half({5, 0x00, 0x01, 0x00, 0x02, 0x00});
  // The final lone byte still yields a third word, the sentinel 65535, so the record is again 7
  // bytes.
  EXPECT_EQ(half.data->decode("b+w", rec, sizeof rec, n), nullptr);
  EXPECT_EQ(n, 7u);
  memcpy(w, rec + 1, 6);
  EXPECT_EQ(w[2], 65535);

  // Without '+' the whole format repeats; the read position is not moved.
  Msg two({0x0B, 0x50, 0x3F, 0x00, 0x00, 0x00, 'x', 0});
  EXPECT_EQ(two.data->decode("ifs", rec, sizeof rec, n), nullptr);
  // 4 for the int, 4 for the float and 2 for "x" with its NUL: the text is copied into the record
  // itself.
  EXPECT_EQ(n, 10u);
  int32_t i;
  float f;
  memcpy(&i, rec, 4);
  memcpy(&f, rec + 4, 4);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(f, 0.5f);
  EXPECT_STREQ(reinterpret_cast<char*>(rec + 8), "x");
  EXPECT_EQ(two.data->ReadPos(), 1u);
}

TEST(QalCodec, DecodeResultsFollowTheirPrecedence) {
  struct Case {
    const char* what;
    Bytes body;
    const char* format;
    uint32_t start;
    uint32_t room;
    const char* result;
  } const cases[] = {
      {"nothing left, any format", {}, "zz", 0, 16, nullptr},
      {"nothing left at start", {1, 2}, "q", 3, 16, nullptr},
      {"start beyond the end", {1, 2}, "b", 4, 16, "decode sizecheck fail"},
      {"other letter", {1, 2}, "bq", 0, 16, "illegal format"},
      {"other letter before a short record", {1, 2, 3}, "bbq", 0, 1, "illegal format"},
      {"null format", {1}, nullptr, 0, 16, "illegal format"},
      {"empty format", {1}, "", 0, 16, "decode sizecheck fail"},
      {"repeat part empty", {1, 2}, "b+", 0, 16, "decode sizecheck fail"},
      {"record too small", {1, 2, 3}, "b", 0, 2, "decode buffer too small"},
      {"text without NUL", {'a', 'b'}, "s", 0, 16, "decode buffer too small"},
      {"start skips bytes", {1, 2, 3}, "w", 2, 16, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Msg m(c.body);
    uint8_t rec[16];
    uint32_t n = 0;
    // The expected results show the order of the checks. With nothing left, decode succeeds before
    // the format is looked at. Then comes the size check on start (start 3 on a two-byte body
    // lands exactly at the message's end, while start 4 passes it), then illegal letters, then the
    // room in the record.
    const char* r = m.data->decode(c.format, rec, c.room, n, c.start);
    if (c.result == nullptr)
      EXPECT_EQ(r, nullptr) << r;
    else
      EXPECT_STREQ(r, c.result);
  }
}

TEST(QalPool, CreateLockFreeAndReuse) {
  uint32_t total0, inuse0;
  // A baseline is taken first, since other tests may still hold pooled messages.
  QalData::Usage(total0, inuse0);
  QalData* a = QalData::Create(0x11, false);
  QalData* b = QalData::Create(0x12, true);
  // A small message has 1440 bytes of capacity and a large one 2000. A new message holds only its
  // header, with the read position just behind it and one lock.
  EXPECT_EQ(a->Capacity(), 1440u);
  EXPECT_EQ(b->Capacity(), 2000u);
  EXPECT_EQ(a->Length(), 1u);
  EXPECT_EQ(a->Header(), 0x11);
  EXPECT_EQ(a->ReadPos(), 1u);
  EXPECT_EQ(a->LockCount(), 1u);

  // Locking a pooled message returns the same object with its count raised.
  QalData* a2 = QalData::DoLock(a);
  EXPECT_EQ(a2, a);
  EXPECT_EQ(a->LockCount(), 2u);
  // Free lowers the count and sets the caller's pointer to null.
  QalData::Free(a2);
  EXPECT_EQ(a2, nullptr);
  EXPECT_EQ(a->LockCount(), 1u);

  uint32_t total, inuse;
  QalData::Usage(total, inuse);
  EXPECT_EQ(inuse, inuse0 + 2);
  // A copy of the pointer is kept because Free sets a to null.
  QalData* keep = a;
  QalData::Free(a);
  EXPECT_EQ(keep->LockCount(), 0u);
  // A free element is taken again before the pool grows.
  QalData::Usage(total, inuse);
  // c takes the freed element, so the pool's total stays the same.
  QalData* c = QalData::Create(0x13, false);
  EXPECT_EQ(c->Header(), 0x13);
  uint32_t total2;
  QalData::Usage(total2, inuse);
  EXPECT_EQ(total2, total);
  EXPECT_EQ(inuse, inuse0 + 2);
  QalData::Free(b);
  QalData::Free(c);
  QalData::Usage(total, inuse);
  EXPECT_EQ(inuse, inuse0);

  QalData* none = nullptr;
  // Locking and freeing a null pointer do nothing.
  EXPECT_EQ(QalData::DoLock(none), nullptr);
  QalData::Free(none);
}

// Locking a wrapped message makes a pooled copy. A length up to 1440 gets a small element and up
// to 2000 a large one; anything longer is refused.
TEST(QalPool, DoLockCopiesWrappedMessagesWithinTheBuffer) {
  struct Case {
    uint32_t length;
    bool copied;
    uint32_t capacity;
  } const cases[] = {{2, true, 1440}, {1440, true, 1440}, {1441, true, 2000},
                     {2000, true, 2000}, {2001, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes mem(c.length);
    // A byte pattern, so the content comparison can catch a copy that is shifted or cut.
    for (uint32_t i = 0; i < c.length; ++i) mem[i] = static_cast<uint8_t>(i * 7);
    QalDataStatic w(mem.data(), c.length);
    w.SetReadPos(2);
    QalData* copy = QalData::DoLock(&w);
    if (!c.copied) {
      EXPECT_EQ(copy, nullptr);
      continue;
    }
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &w);
    EXPECT_TRUE(copy->IsPooled());
    EXPECT_EQ(copy->Capacity(), c.capacity);
    EXPECT_EQ(copy->Length(), c.length);
    // The copy keeps the wrapped message's read position as well as its bytes.
    EXPECT_EQ(copy->ReadPos(), 2u);
    EXPECT_EQ(memcmp(copy->Buffer(), mem.data(), c.length), 0);
    QalData::Free(copy);
  }
  // An invalid wrapped message is not copied.
  uint8_t small[4] = {1, 2, 3, 4};
  // Four bytes with no room left, so a single append makes the message invalid.
  QalData inv(small, 4, 4);
  inv.append("b", 1u);
  EXPECT_FALSE(inv.IsValid());
  EXPECT_EQ(QalData::DoLock(&inv), nullptr);
}

void FreeWrapped() {
  uint8_t mem[2] = {0, 0};
  // A message over the caller's memory and not from the pool, handed to Free.
  QalData* w = new QalData(mem, 2, 2);
  QalData::Free(w);
}

// The same pooled element is freed twice through two pointers.
void FreeTwice() {
  QalData* d = QalData::Create(0);
  QalData* same = d;
  QalData::Free(d);
  QalData::Free(same);
}

TEST(QalPool, BrokenLockInvariantsAreFatal) {
  // The death-test style is taken from the environment: fast when ZEL_UNDER_QEMU is set,
  // threadsafe otherwise.
  GTEST_FLAG_SET(death_test_style, getenv("ZEL_UNDER_QEMU") ? "fast" : "threadsafe");
  // The empty pattern accepts any output, so only the death of the process is checked.
  EXPECT_DEATH(FreeWrapped(), "");
  EXPECT_DEATH(FreeTwice(), "");
}

TEST(QalPool, RegistersForDiagnostics) {
  QalData* d = QalData::Create(0);
  const FreeListDiag* f = FreeListDiag::Next(nullptr);
  while (f != nullptr && strcmp(f->Name(), "qal:data-buf") != 0) f = FreeListDiag::Next(f);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ElementSize(), 2024);
  uint32_t total, inuse;
  QalData::Usage(total, inuse);
  // The diagnostics must report the same totals as QalData::Usage, taken while d is held.
  EXPECT_EQ(f->Usage().allocated, total);
  EXPECT_EQ(f->Usage().inuse, inuse);
  QalData::Free(d);
}

TEST(QalValues, NamesFormatAndCompare) {
  EXPECT_STREQ(QalName("mac", 0).c_str(), "mac");
  // A number is appended to the text, a null text gives an empty name, and the name is cut to 15
  // characters.
  EXPECT_STREQ(QalName("mac", 12).c_str(), "mac12");
  EXPECT_STREQ(QalName(nullptr, 3).c_str(), "");
  EXPECT_STREQ(QalName("abcdefghijklmnop", 0).c_str(), "abcdefghijklmno");
  // Names compare regardless of case, and an empty name equals null.
  EXPECT_TRUE(QalName("lan", 1) == "LAN1");
  EXPECT_TRUE(QalName() == nullptr);
  EXPECT_TRUE(QalName("can", 2) != "can3");
  // The address is given as a 32-bit value and shown in dotted form. Comparison is against that
  // text only, so a host name never matches.
  QalIpName ip(0x7F000001);
  EXPECT_STREQ(ip.c_str(), "127.0.0.1");
  EXPECT_TRUE(ip == "127.0.0.1");
  EXPECT_FALSE(ip == "127.0.0.2");
  EXPECT_FALSE(ip == "localhost");
}

TEST(QalValues, PathsFromTextHopsAndPrefix) {
  // Three hops, ended by a zero byte; RemotePath points to the hops after the first.
  QalPath p("123");
  EXPECT_EQ(p.Hops(), 3u);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[3], 0);
  ASSERT_NE(p.RemotePath(), nullptr);
  EXPECT_EQ(QalPath(p.RemotePath(), 0), QalPath("23"));
  // A path of one hop, or "0", has no remote part.
  EXPECT_EQ(QalPath("0").RemotePath(), nullptr);
  EXPECT_EQ(QalPath("1").RemotePath(), nullptr);
  EXPECT_EQ(QalPath("0"), QalPath::Myself);
  // Nine digits are cut to seven hops.
  EXPECT_EQ(QalPath("123456789").Hops(), 7u);

  const uint8_t hops[] = {2, 3, 0};
  // A non-zero first hop goes in front of the byte path, and 0 adds none. With seven hops already
  // there, the last one is dropped to make room: "9123456".
  EXPECT_EQ(QalPath(hops, 5), QalPath("523"));
  EXPECT_EQ(QalPath(hops, 0), QalPath("23"));
  const uint8_t seven[] = {1, 2, 3, 4, 5, 6, 7, 0};
  EXPECT_EQ(QalPath(seven, 9), QalPath("9123456"));
  // This constructor puts the number in front of the bytes; a null byte pointer gives the single
  // hop alone.
  EXPECT_EQ(QalPath(4, hops), QalPath("234"));
  EXPECT_EQ(QalPath(4, static_cast<const uint8_t*>(nullptr)), QalPath("4"));
  EXPECT_EQ(QalPath(8, seven).Hops(), 7u);
  EXPECT_EQ(QalPath(8, seven)[7], 0);
  EXPECT_TRUE(p.StartsWith(QalPath("12").Bytes()));
  EXPECT_FALSE(p.StartsWith(QalPath("13").Bytes()));
  EXPECT_FALSE(QalPath("1").StartsWith(QalPath("12").Bytes()));
}

TEST(QalValues, NumbersConvert) {
  // A default number is NaN, whose bits are the IEEE quiet NaN.
  EXPECT_TRUE(std::isnan(QalNum().as_real()));
  EXPECT_TRUE(QalNum().IsNaN());
  EXPECT_EQ(std::bit_cast<uint32_t>(QalNum::NaN), 0x7FC00000u);
  EXPECT_EQ(QalNum::Int(-5).as_real(), -5.0);
  EXPECT_FALSE(QalNum::Int(-5).IsNaN());
  EXPECT_EQ(static_cast<uint8_t>(QalNum::Int(200)), 200);
  // Conversion to a byte gives 255 for anything out of range, such as 256 or -1, and for a value
  // of the real kind, even an integral one like 3.
  EXPECT_EQ(static_cast<uint8_t>(QalNum::Int(256)), 255);
  EXPECT_EQ(static_cast<uint8_t>(QalNum::Int(-1)), 255);
  EXPECT_EQ(static_cast<uint8_t>(QalNum::Dbl(3)), 255);
}

TEST(QalValues, WrappedBuffers) {
  // Room for the header and one byte: the first append fits and the second makes the message
  // invalid.
  QalDataBuf<2> e(0x85);
  e.append("b", 2u);
  EXPECT_TRUE(e.IsValid());
  EXPECT_EQ(e.Length(), 2u);
  EXPECT_FALSE(e.IsPooled());
  e.append("b", 3u);
  EXPECT_FALSE(e.IsValid());
  // A wrapper over no memory reads header 0, returns the byte sentinel 255 and fails decode's size
  // check.
  QalDataStatic empty(nullptr, 0);
  EXPECT_EQ(empty.Header(), 0);
  uint32_t p = empty.ReadPos();
  EXPECT_EQ(empty.get_byte(p), 255);
  uint32_t n;
  EXPECT_STREQ(empty.decode("b", nullptr, 0, n), "decode sizecheck fail");
}

}  // namespace
