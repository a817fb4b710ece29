// Image archive reader: archives in both byte orders built byte by byte,
// search by name and extension, piecewise reads, and bad archives.
#include "lib/core/sys/cpio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One member as it is to be written. namesize 0 takes the name's length
// plus its terminating zero; a name is written with its zero unless
// unterminated is set.
struct Member {
  std::string name;
  Bytes data;
  unsigned namesize = 0;
  bool unterminated = false;
};

void Put16(Bytes& out, unsigned v, bool big) {
  uint8_t hi = static_cast<uint8_t>(v >> 8), lo = static_cast<uint8_t>(v);
  if (big) {
    out.push_back(hi);
    out.push_back(lo);
  } else {
    out.push_back(lo);
    out.push_back(hi);
  }
}

// 32-bit fields: high half first, each half in the writer's byte order.
void Put32(Bytes& out, uint32_t v, bool big) {
  Put16(out, v >> 16, big);
  Put16(out, v & 0xFFFF, big);
}

void AppendMember(Bytes& out, Member const& m, bool big) {
  unsigned namesize = m.namesize ? m.namesize
                                 : static_cast<unsigned>(m.name.size()) + (m.unterminated ? 0 : 1);
  Put16(out, 0x71C7, big);
  Put16(out, 0x0801, big);        // device
  Put16(out, 1234, big);          // inode
  Put16(out, 0100644, big);       // mode
  Put16(out, 0, big);             // user
  Put16(out, 0, big);             // group
  Put16(out, 1, big);             // links
  Put16(out, 0, big);             // special device
  Put32(out, 0x5F5E1000, big);    // modification time
  Put16(out, namesize, big);
  Put32(out, static_cast<uint32_t>(m.data.size()), big);
  Bytes name(m.name.begin(), m.name.end());
  name.resize(namesize, 0);
  if (namesize & 1) name.push_back(0);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), m.data.begin(), m.data.end());
  if (m.data.size() & 1) out.push_back(0);
}

Bytes Archive(std::vector<Member> const& members, bool big, bool trailer = true) {
  Bytes out;
  for (auto const& m : members) AppendMember(out, m, big);
  if (trailer) AppendMember(out, Member{kCpioTrailer, {}}, big);
  return out;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Reads the rest of the current member in pieces of the given size.
Bytes ReadAll(Cpio& c, unsigned piece) {
  Bytes out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    int r = c.CpioRead(buf.data(), piece);
    if (r <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + r);
  }
  return out;
}

// The archive written to an unlinked temporary file.
class TempArchive {
 public:
  explicit TempArchive(Bytes const& bytes) : file(tmpfile()) {
    if (file) {
      fwrite(bytes.data(), 1, bytes.size(), file);
      fflush(file);
    }
  }
  ~TempArchive() {
    if (file) fclose(file);
  }
  int Fd() const { return file ? fileno(file) : -1; }

 private:
  FILE* file;
};

// The header fields of a little-endian header written out by hand: every
// 16-bit field low byte first, the 32-bit fields high half first.
TEST(CpioHeader, DecodesEachFieldInTheWritersOrder) {
  uint8_t const le[kCpioHeaderSize] = {
      0xC7, 0x71,  0x01, 0x08,  0xD2, 0x04,  0xA4, 0x81,  0x05, 0x00,  0x06, 0x00,
      0x01, 0x00,  0x00, 0x00,  0x34, 0x12,  0x78, 0x56,  0x0B, 0x00,  0x01, 0x00,
      0x02, 0x00};
  CpioHeader h;
  ASSERT_EQ(CpioDecodeHeader(le, sizeof le, &h), nullptr);
  EXPECT_FALSE(h.bigEndian);
  EXPECT_EQ(h.dev, 0x0801);
  EXPECT_EQ(h.ino, 1234);
  EXPECT_EQ(h.mode, 0100644);
  EXPECT_EQ(h.uid, 5);
  EXPECT_EQ(h.gid, 6);
  EXPECT_EQ(h.nlink, 1);
  EXPECT_EQ(h.mtime, 0x12345678u);
  EXPECT_EQ(h.namesize, 11);
  EXPECT_EQ(h.filesize, 0x00010002u);

  uint8_t be[kCpioHeaderSize];
  for (unsigned i = 0; i < kCpioHeaderSize; i += 2) {
    be[i] = le[i + 1];
    be[i + 1] = le[i];
  }
  CpioHeader b;
  ASSERT_EQ(CpioDecodeHeader(be, sizeof be, &b), nullptr);
  EXPECT_TRUE(b.bigEndian);
  EXPECT_EQ(b.mtime, h.mtime);
  EXPECT_EQ(b.filesize, h.filesize);
  EXPECT_EQ(b.namesize, h.namesize);

  be[0] = 0x70;
  EXPECT_STREQ(CpioDecodeHeader(be, sizeof be, &b), "bad magic");
  EXPECT_STREQ(CpioDecodeHeader(le, kCpioHeaderSize - 1, &b), "short header");
}

class CpioOrder : public ::testing::TestWithParam<bool> {};

// Members with odd and even name and data sizes are each found and read
// back whole, by name and by extension, from a file and from memory.
TEST_P(CpioOrder, FindsAndReadsEveryMember) {
  bool big = GetParam();
  std::vector<Member> members = {
      {"ab", Pattern(3, 1)},              // name size 3, data 3: both padded
      {"fpga.rbf", Pattern(2500, 2)},     // name size 9
      {"dsp.ldr", Pattern(0, 3)},         // empty member
      {"c", Pattern(1, 4)},               // name size 2, data 1
      {"last.bin", Pattern(64, 5)},
  };
  Bytes bytes = Archive(members, big);
  TempArchive file(bytes);
  ASSERT_GE(file.Fd(), 0);
  CpioMemorySource memory(bytes.data(), bytes.size());
  Cpio fromFile(file.Fd());
  Cpio fromMemory(memory);
  for (Cpio* c : {&fromFile, &fromMemory}) {
    // In reverse order, so each search must start again from the beginning.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      unsigned size = 12345;
      ASSERT_TRUE(c->BinaryCpioFindFile(it->name.c_str(), &size)) << it->name << ": " << c->Error();
      EXPECT_EQ(c->Error(), nullptr);
      EXPECT_EQ(size, it->data.size());
      EXPECT_EQ(ReadAll(*c, 7), it->data) << it->name;
    }
    unsigned size = 0;
    ASSERT_TRUE(c->BinaryCpioFindFile(".rbf", &size));
    EXPECT_EQ(size, 2500u);
    EXPECT_TRUE(c->BinaryCpioFindFile(".ldr", nullptr));
    EXPECT_EQ(c->CpioRead(&size, 1), 0);   // empty member
  }
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, CpioOrder, ::testing::Values(true, false),
                         [](auto const& info) { return info.param ? "BigEndian" : "LittleEndian"; });

TEST(Cpio, ReadsAMemberInPieces) {
  Bytes data = Pattern(2500, 9);
  TempArchive file(Archive({{"x.bin", Pattern(11, 1)}, {"image", data}, {"y", Pattern(5, 2)}}, true));
  Cpio c(file.Fd());
  ASSERT_TRUE(c.BinaryCpioFindFile("image", nullptr));
  std::vector<uint8_t> buf(1000);
  Bytes got;
  std::vector<int> results;
  for (int i = 0; i < 5; ++i) {
    int r = c.CpioRead(buf.data(), 1000);
    results.push_back(r);
    if (r > 0) got.insert(got.end(), buf.begin(), buf.begin() + r);
  }
  EXPECT_EQ(results, (std::vector<int>{1000, 1000, 500, 0, 0}));
  EXPECT_EQ(got, data);
}

TEST(Cpio, MatchesWholeNamesOrTheExtensionFromTheFirstDot) {
  struct Case {
    char const* wanted;
    char const* member;
    bool match;
  } const cases[] = {
      {"fpga.rbf", "fpga.rbf", true},
      {"fpga.rbf", "FPGA.rbf", false},      // case matters
      {"fpga", "fpga.rbf", false},          // whole names only
      {".rbf", "fpga.rbf", true},
      {".rbf", "fpga.RBF", false},
      {".rbf", "fpga.v2.rbf", false},       // from the first "." on
      {".v2.rbf", "fpga.v2.rbf", true},
      {".rbf", "rbf", false},               // no "." at all
      {".rbf", ".rbf", true},
      {"", "", true},
  };
  for (auto const& k : cases)
    EXPECT_EQ(CpioNameMatches(k.wanted, k.member), k.match) << k.wanted << " / " << k.member;
  EXPECT_FALSE(CpioNameMatches(nullptr, "a"));
}

TEST(Cpio, StopsAtTheTrailer) {
  Bytes bytes = Archive({{"a", Pattern(4, 1)}}, false);
  AppendMember(bytes, {"behind", Pattern(4, 2)}, false);   // after the trailer
  CpioMemorySource src(bytes.data(), bytes.size());
  Cpio c(src);
  EXPECT_FALSE(c.BinaryCpioFindFile("missing", nullptr));
  EXPECT_STREQ(c.Error(), "member not found");
  EXPECT_FALSE(c.BinaryCpioFindFile("behind", nullptr));
  EXPECT_FALSE(c.BinaryCpioFindFile(kCpioTrailer, nullptr));
  EXPECT_TRUE(c.BinaryCpioFindFile("a", nullptr));
}

// Every kind of bad archive fails the search with its reason and leaves
// nothing to read; none reads past the name buffer or the archive.
TEST(Cpio, RejectsBadArchives) {
  Bytes good = Archive({{"first", Pattern(10, 1)}, {"image", Pattern(20, 2)}}, true);
  auto longName = [](size_t n) { return std::string(n, 'n'); };
  struct Case {
    char const* what;
    Bytes bytes;
    char const* error;
  };
  std::vector<Case> cases = {
      {"empty", {}, "member not found"},
      {"bad magic", Bytes(26, 0x07), "bad magic"},
      {"short header", Bytes{0x71, 0xC7, 0x00, 0x00}, "truncated header"},
      {"no trailer, no member", Archive({{"first", Pattern(10, 1)}}, true, false), "member not found"},
      {"name size 0", Archive({{"", {}, 0, true}}, true), "empty member name"},
      {"name size 81", Archive({{longName(80), Pattern(4, 1)}}, true), "member name too long"},
      {"name size 82", Archive({{longName(81), Pattern(4, 1)}}, false), "member name too long"},
      {"name size 0xFFFF", Archive({{"x", Pattern(4, 1), 0xFFFF}}, true), "member name too long"},
      {"name without its zero", Archive({{"abcd", Pattern(4, 1), 0, true}}, true),
       "member name not terminated"},
      {"odd name without its zero", Archive({{"abc", {}, 3, true}}, true),
       "member name not terminated"},
  };
  Bytes magic = good;
  magic[26 + 6 + 10] ^= 0xFF;   // the second header's magic
  cases.push_back({"second magic bad", magic, "bad magic"});
  Bytes cutHeader(good.begin(), good.begin() + 26 + 6 + 10 + 20);
  cases.push_back({"second header cut", cutHeader, "truncated header"});
  Bytes cutName(good.begin(), good.begin() + 26 + 6 + 10 + 26 + 3);
  cases.push_back({"second name cut", cutName, "truncated member name"});
  Bytes cutData(good.begin(), good.begin() + 26 + 6 + 5);
  cases.push_back({"first data cut", cutData, "member not found"});

  for (auto const& k : cases) {
    SCOPED_TRACE(k.what);
    // Exactly as long as the bytes, so a sanitizer sees any read past them.
    std::vector<uint8_t> exact(k.bytes);
    exact.shrink_to_fit();
    CpioMemorySource src(exact.data(), exact.size());
    Cpio c(src);
    unsigned size = 77;
    EXPECT_FALSE(c.BinaryCpioFindFile("image", &size));
    EXPECT_STREQ(c.Error(), k.error);
    EXPECT_EQ(size, 77u);
    uint8_t buf[8];
    EXPECT_EQ(c.CpioRead(buf, sizeof buf), 0);
  }
}

TEST(Cpio, TakesTheLongestNameThatFitsTheBuffer) {
  for (size_t length : {78u, 79u}) {   // name sizes 79 and 80: padded to 80
    std::string name(length, 'm');
    Bytes bytes = Archive({{name, Pattern(6, 3)}}, false);
    CpioMemorySource src(bytes.data(), bytes.size());
    Cpio c(src);
    unsigned size = 0;
    EXPECT_TRUE(c.BinaryCpioFindFile(name.c_str(), &size)) << length << ": " << c.Error();
    EXPECT_EQ(size, 6u);
  }
}

TEST(Cpio, AFailedSearchLeavesNothingOfThePreviousMember) {
  Bytes bytes = Archive({{"a", Pattern(40, 1)}}, true);
  CpioMemorySource src(bytes.data(), bytes.size());
  Cpio c(src);
  ASSERT_TRUE(c.BinaryCpioFindFile("a", nullptr));
  EXPECT_FALSE(c.BinaryCpioFindFile("b", nullptr));
  uint8_t buf[8];
  EXPECT_EQ(c.CpioRead(buf, sizeof buf), 0);
}

TEST(Cpio, WithoutADescriptor) {
  Cpio c(-1);
  unsigned size = 5;
  EXPECT_FALSE(c.BinaryCpioFindFile("a", &size));
  EXPECT_STREQ(c.Error(), "no archive");
  uint8_t buf[4];
  EXPECT_EQ(c.CpioRead(buf, sizeof buf), -1);
}

// A source whose reads fail once a number of bytes has been handed out.
class FailingSource : public CpioSource {
 public:
  FailingSource(Bytes bytes, size_t failAt) : bytes(std::move(bytes)), failAt(failAt) {}
  bool Valid() const override { return true; }
  bool Rewind() override {
    at = 0;
    return true;
  }
  int Read(void* buffer, unsigned count) override {
    if (at >= failAt) return -5;
    size_t n = std::min<size_t>({count, bytes.size() - at, failAt - at});
    memcpy(buffer, bytes.data() + at, n);
    at += n;
    return static_cast<int>(n);
  }
  bool Skip(uint64_t count) override {
    at += static_cast<size_t>(std::min<uint64_t>(count, bytes.size() - at));
    return true;
  }

 private:
  Bytes bytes;
  size_t failAt;
  size_t at = 0;
};

TEST(Cpio, PassesAFailingReadOn) {
  Bytes bytes = Archive({{"img", Pattern(100, 1)}}, true);
  FailingSource failing(bytes, 26 + 4 + 30);   // fails 30 bytes into the data
  Cpio c(failing);
  ASSERT_TRUE(c.BinaryCpioFindFile("img", nullptr));
  uint8_t buf[64];
  EXPECT_EQ(c.CpioRead(buf, sizeof buf), 30);
  EXPECT_EQ(c.CpioRead(buf, sizeof buf), -5);

  FailingSource early(bytes, 10);   // fails inside the first header
  Cpio d(early);
  EXPECT_FALSE(d.BinaryCpioFindFile("img", nullptr));
  EXPECT_STREQ(d.Error(), "read failed");
}

}  // namespace
