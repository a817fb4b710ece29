// The File Object server: shares and the names clients send, whole-file
// downloads and uploads through the transfer packets (with repeats, bad
// numbers and checksums), directory listings over several replies, the
// modes of what it makes, and the class and instance services.
//
// Expected checksums are worked out here independently: the byte sum of
// the data, negated modulo 0x10000. Transfers run as a client would run
// them: packets of the transfer size the initiate reply gives.
#include "DEVNET/fileobj.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DEVNET/dnadmit.h"
#include "tests/DEVNET/dn_fixture.h"
#include "tests/support/log_records.h"
#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"

using namespace dntest;
using zeltest::ReadFile;
using zeltest::WriteFile;

namespace {

// Short alias so the class's constants and service numbers read as FO::k... throughout the tests.
typedef FILE_OBJECT_DEF FO;

// The outcome of one execute call. ok is execute's return value. general and additional start at 0
// and 0xFF and keep those values unless execute writes them. data is filled only when ok is true.
struct Answer {
  bool ok = false;
  uint8_t general = 0;
  uint8_t additional = 0xFF;
  Bytes data;
};

// Encodes s as a one-entry string: a fixed eight-byte header whose last byte is the length, then
// the characters. For example, "ab" gives 10 bytes. The empty string encodes as a single 0 byte.
// The length is held in one byte, so only names shorter than 256 bytes encode correctly.
Bytes StringI(std::string const& s) {
  if (s.empty()) return {0};
  Bytes b{1, 'e', 'n', 'g', 0xDA, 4, 0, static_cast<uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// One length byte, then the characters. For example, Short("made") is {4,'m','a','d','e'}. The
// length is a single byte, so names must stay under 256 bytes.
Bytes Short(std::string const& s) {
  Bytes b{static_cast<uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// Returns a copy of a with b appended. a is taken by value, so braced lists such as {0, 0, 0, 0}
// can be passed directly and chained.
Bytes Cat(Bytes a, Bytes const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Little-endian four bytes. For example, Le32(5) is {5,0,0,0} and Le32(0x12345678) is
// {0x78,0x56,0x34,0x12}.
Bytes Le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Sums the bytes as unsigned values with 16-bit wraparound, then takes the two's complement. For
// example, "Z" (90) gives 0x10000 - 90 = 0xFFA6, and the empty string gives 0.
uint16_t Negated(std::string const& data) {
  uint16_t s = 0;
  for (unsigned char c : data) s = static_cast<uint16_t>(s + c);
  return static_cast<uint16_t>(-s);
}

// Deterministic bytes (7*i + 3) mod 256: 3, 10, 17, and so on. Because 7 is coprime to 256, every
// byte value, zero included, appears once in each run of 256.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

// Returns the permission and special bits of the path itself. lstat does not follow a final
// symlink. A missing path gives 0, so it never matches an expected mode.
mode_t ModeOf(std::string const& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each test gets a fresh scratch directory with a "share" subfolder registered under a new share
// name, plus the class object of its own test network. Dynamic instances come from Create and
// Open, and Run drives every service call.
class FileObjectTest : public ::testing::Test {
 protected:
  // Because the mask is 0, the modes the tests check (0644, 0664, 0755) are the ones the server
  // asks for, not ones the mask narrowed.
  void SetUp() override {
    // The program runs with a file-creation mask of 0.
    oldMask = umask(0);
    ASSERT_FALSE(scratch.path.empty());
    folder = scratch.path + "/share";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // A registered share name stays taken (a second AddSharedFolder with it returns 0), so each
    // test needs a name no earlier test used: s1, s2, and so on.
    static int next = 0;
    share = "s" + std::to_string(++next);
    ASSERT_EQ(FILE_OBJECT::AddSharedFolder(share.c_str(), folder.c_str()), 1);
    cls = FILE_OBJECT_C::FindOrCreate(net.Number());
    ASSERT_NE(cls, nullptr);
  }
  // Restores the mask that SetUp replaced, so later tests and the process see the original value.
  void TearDown() override { umask(oldMask); }

  // Calls execute with a 300-byte reply buffer. len is in-out: room on entry, and the count
  // written on success. Callers must keep room at or below 300, the largest used here.
  Answer Run(ASC* object, uint8_t service, Bytes const& request, uint16_t room = 64) {
    uint8_t reply[300];
    uint16_t len = room;
    Answer a;
    a.ok = object->execute(service, request.data(), static_cast<uint16_t>(request.size()), reply, &len,
                           &a.general, &a.additional);
    if (a.ok) a.data.assign(reply, reply + len);
    return a;
  }

  // A dynamic instance; 0 when refused.
  uint16_t Create(std::string const& name) {
    // A successful create must answer exactly three bytes. The first two are the instance number,
    // low byte first.
    Answer a = Run(cls, dn::kCreate, StringI(name));
    if (!a.ok) return 0;
    EXPECT_EQ(a.data.size(), 3u);
    return static_cast<uint16_t>(a.data[0] | a.data[1] << 8);
  }
  // Looks up instance n of the class on this test's network. After a delete this gives nullptr.
  ASC* Instance(uint16_t n) { return ASC::instance(net.Number(), FO::kClassId, n); }
  // An instance on a share-qualified name.
  ASC* Open(std::string const& rest) {
    // Names dynamic instances o1, o2, and so on from a counter, so Create's refusal of a duplicate
    // name never triggers. Attribute 4 is then set to the share name followed by rest, which must
    // start with ':'.
    uint16_t n = Create("o" + std::to_string(++opened));
    EXPECT_NE(n, 0);
    Answer a = Run(Instance(n), dn::kSetAttributeSingle, Cat({4}, StringI(share + rest)));
    EXPECT_TRUE(a.ok) << rest << " general " << int(a.general);
    return Instance(n);
  }
  // Attribute 1, first byte. at() throws if the reply is empty.
  uint8_t State(ASC* o) { return Run(o, dn::kGetAttributeSingle, {1}).data.at(0); }

  // Downloads data whole through 0x4C and the transfer packets.
  void Download(ASC* o, std::string const& rest, std::string const& data, uint16_t room = 64) {
    // The initiate request is the 4-byte file size, four zero bytes, then the share-qualified
    // name.
    Answer a = Run(o, FO::kInitiateDownload, Cat(Cat(Le32(data.size()), {0, 0, 0, 0}), StringI(share + rest)),
                   room);
    ASSERT_TRUE(a.ok) << int(a.general) << "/" << int(a.additional);
    // The reply is 7 bytes, and byte 6 is the transfer size. Each packet then carries that size
    // minus 4 data bytes. For example, a size of 12 gives packet = 10 and at most 8 data bytes.
    ASSERT_EQ(a.data.size(), 7u);
    size_t const packet = a.data[6] - 2;
    uint8_t number = 0;
    size_t at = 0;
    // A do-while, so an empty file still sends one packet: n = 0 and last is true at once, giving
    // type 2 with only the checksum. Types run 0 first, 1 middle, 2 last. A single-packet transfer
    // is type 2 even though it is also the first.
    do {
      size_t const n = std::min(packet - 2, data.size() - at);
      bool const last = at + n == data.size();
      Bytes p{number, static_cast<uint8_t>(last ? 2 : at == 0 ? 0 : 1)};
      p.insert(p.end(), data.begin() + at, data.begin() + at + n);
      if (last) {
        // The checksum covers the whole file, not just this packet, and rides only on the last
        // packet as two little-endian bytes.
        uint16_t const c = Negated(data);
        p.push_back(uint8_t(c));
        p.push_back(uint8_t(c >> 8));
      }
      Answer t = Run(o, FO::kDownloadTransfer, p, room);
      ASSERT_TRUE(t.ok) << "packet " << int(number) << ": " << int(t.general) << "/" << int(t.additional);
      // Each packet is acknowledged by a reply holding its own number alone.
      ASSERT_EQ(t.data, Bytes{number});
      at += n;
      // number is one byte and wraps after 255, matching the one-byte number field of the packets.
      ++number;
      if (last) break;
    } while (true);
  }

  // Uploads through 0x4B / 0x4D and the transfer packets; checks the packet
  // types and the checksum of the last packet.
  std::string Upload(ASC* o, uint8_t maximum, uint16_t room = 64, Bytes partial = {}) {
    // Either a whole-file upload with the maximum transfer size, or a partial read whose request
    // puts the caller's offset and length bytes before that maximum.
    Answer a = partial.empty() ? Run(o, FO::kInitiateUpload, {maximum}, room)
                               : Run(o, FO::kInitiatePartialRead, Cat(partial, {maximum}), room);
    EXPECT_TRUE(a.ok) << int(a.general) << "/" << int(a.additional);
    if (!a.ok) return "<fail>";
    std::string got;
    // The packet count is kept unwrapped for the type check, so only the true first packet expects
    // type 0. The number sent is its low byte, which wraps at 256.
    for (uint32_t packet = 0;; ++packet) {
      uint8_t const number = static_cast<uint8_t>(packet);
      Answer t = Run(o, FO::kUploadTransfer, {number}, room);
      EXPECT_TRUE(t.ok) << int(t.general);
      if (!t.ok || t.data.size() < 2) return "<fail>";
      EXPECT_EQ(t.data[0], number);
      uint8_t const type = t.data[1];
      // The last packet holds its data between the 2-byte header and 2 trailing checksum bytes.
      // The checksum is checked against everything received, and the object must be back in the
      // loaded state.
      if (type == 2) {
        EXPECT_GE(t.data.size(), 4u);
        got.append(t.data.begin() + 2, t.data.end() - 2);
        uint16_t const sum = static_cast<uint16_t>(t.data[t.data.size() - 2] | t.data.back() << 8);
        EXPECT_EQ(sum, Negated(got));
        EXPECT_EQ(State(o), FO::kFileLoaded);
        return got;
      }
      EXPECT_EQ(type, packet == 0 ? 0 : 1);
      // Non-last packets have no checksum, so all bytes after the header are data.
      got.append(t.data.begin() + 2, t.data.end());
    }
  }

  mode_t oldMask = 0;
  TestNetwork net{NextNetworkNumber()};
  ScratchDir scratch;
  std::string folder;
  std::string share;
  FILE_OBJECT_C* cls = nullptr;
  int opened = 0;
};

// qualify turns a share-qualified name into a local path, and an empty result means refused.
// Repeated colons collapse, and a symlink that stays inside the share keeps its own name in the
// path. Parents, slashes, links leading out, dangling links, control bytes and embedded NULs are
// refused, as are unknown shares, empty share names, bare names and absolute paths.
TEST_F(FileObjectTest, ClientNamesResolveOnlyInsideTheirShare) {
  std::string const outside = scratch.path + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder + "/node5").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/away").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/x").c_str(), (folder + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink((folder + "/node5").c_str(), (folder + "/here").c_str()), 0);
  struct Case {
    std::string name;
    std::string path;   // "" refused
  } const cases[] = {
      {share + ":", folder},
      {share + ":node5:autoexec.bat", folder + "/node5/autoexec.bat"},
      {share + "::node5::a", folder + "/node5/a"},
      {share + ":here:a", folder + "/here/a"},
      {"nosuch:x", ""},
      {":x", ""},
      {"autoexec.bat", ""},
      {folder + "/node5", ""},
      {share + ":..:outside", ""},
      {share + ":node5:..:..:outside", ""},
      {share + ":node5/../../outside", ""},
      {share + ":away", ""},
      {share + ":away:x", ""},
      {share + ":dangling", ""},
      {share + ":a\x01" "b", ""},
      {share + std::string(":a\0b", 4), ""},
  };
  // The message names the failing input, so one bad case does not hide the others.
  for (Case const& c : cases) EXPECT_EQ(folder_share::qualify(c.name), c.path) << c.name;
}

// Registration is refused for a taken name, an empty name, a regular file and a missing folder. A
// relative folder is resolved against the working directory at the time of the call.
TEST_F(FileObjectTest, SharesNeedANewNameAndAFolder) {
  WriteFile(folder + "/f", "x");
  EXPECT_EQ(FILE_OBJECT::AddSharedFolder(share.c_str(), folder.c_str()), 0);   // exists
  EXPECT_EQ(FILE_OBJECT::AddSharedFolder("", folder.c_str()), 0);
  EXPECT_EQ(FILE_OBJECT::AddSharedFolder((share + "f").c_str(), (folder + "/f").c_str()), 0);
  EXPECT_EQ(FILE_OBJECT::AddSharedFolder((share + "m").c_str(), (folder + "/none").c_str()), 0);
  ASSERT_TRUE(scratch.WorkIn());
  // Entered into scratch, "share" names the fixture's folder, which Find then reports as the
  // absolute path.
  EXPECT_EQ(FILE_OBJECT::AddSharedFolder((share + "r").c_str(), "share"), 1);
  EXPECT_TRUE(scratch.Leave());
  EXPECT_EQ(folder_share::Find(share + "r")->folder, folder);
  // The class object is on every network, also one made later.
  TestNetwork other{NextNetworkNumber()};
  // With two null pointers the call still reports 1. The check after it is on a network made after
  // the fixture's.
  EXPECT_EQ(FILE_OBJECT::AddSharedFolder(nullptr, nullptr), 1);
  EXPECT_NE(dynamic_cast<FILE_OBJECT_C*>(ASC::instance(other.Number(), FO::kClassId, 0)), nullptr);
}

TEST_F(FileObjectTest, WholeFilesGoDownAndComeBackUnchanged) {
  // Upload packets carry 10 data bytes (transfer size 12); the sizes hit an
  // empty file, an exact multiple (a last packet with only the checksum),
  // one byte short of a multiple (no room for the checksum) and a large file.
  for (size_t size : {size_t{0}, size_t{9}, size_t{10}, size_t{30}, size_t{39}, size_t{5000}}) {
    // Each size uses its own instance and its own file, f<size>, so no case sees an earlier one's
    // data.
    std::string const data = Pattern(size);
    ASC* o = Open(":");
    Download(o, ":f" + std::to_string(size), data);
    EXPECT_EQ(State(o), FO::kFileLoaded);
    EXPECT_EQ(ReadFile(folder + "/f" + std::to_string(size)), data) << size;
    EXPECT_EQ(Upload(o, 12), data) << size;
    // A maximum of 255 with only 64 bytes of room still gives the same data, so the packets shrink
    // to fit the room.
    EXPECT_EQ(Upload(o, 255, 64), data) << size;   // cut to the room of the reply
  }
}

// A partial read at offset 5 for 12 bytes gives characters 5 to 16. A partial write at offset 3
// for 4 bytes, sent as one last packet with its checksum, replaces bytes 3 to 6 in place and
// leaves the length at 20.
TEST_F(FileObjectTest, PartialReadsAndWritesWorkAtTheirOffset) {
  WriteFile(folder + "/p", "0123456789abcdefghij");
  ASC* o = Open(":p");
  EXPECT_EQ(Upload(o, 6, 64, Cat(Le32(5), Le32(12))), "56789abcdefg");
  Answer a = Run(o, FO::kInitiatePartialWrite, Cat(Cat(Le32(3), Le32(4)), {0, 0, 0, 0}));
  ASSERT_TRUE(a.ok);
  Answer t = Run(o, FO::kDownloadTransfer, Cat({0, 2}, {'W', 'X', 'Y', 'Z', uint8_t(Negated("WXYZ")),
                                                        uint8_t(Negated("WXYZ") >> 8)}));
  ASSERT_TRUE(t.ok) << int(t.general);
  EXPECT_EQ(ReadFile(folder + "/p"), "012WXYZ789abcdefghij");
}

TEST_F(FileObjectTest, ARepeatedPacketIsSentAgainOrAcknowledgedOnce) {
  std::string const data = Pattern(25);
  WriteFile(folder + "/r", data);
  ASC* o = Open(":r");
  // Upload of a partial read from offset 5 with 4 data bytes a packet; the
  // client asks again for packet 1, which must come from the same place.
  ASSERT_TRUE(Run(o, FO::kInitiatePartialRead, Cat(Cat(Le32(5), Le32(20)), {6})).ok);
  std::string got;
  Answer p0 = Run(o, FO::kUploadTransfer, {0});
  Answer p1 = Run(o, FO::kUploadTransfer, {1});
  Answer again = Run(o, FO::kUploadTransfer, {1});
  // The repeat must be byte-for-byte the same packet, so the read position does not advance twice.
  EXPECT_EQ(again.data, p1.data);
  got.append(p0.data.begin() + 2, p0.data.end());
  got.append(p1.data.begin() + 2, p1.data.end());
  for (uint8_t n = 2;; ++n) {
    Answer t = Run(o, FO::kUploadTransfer, {n});
    ASSERT_TRUE(t.ok);
    if (t.data[1] == 2) {
      got.append(t.data.begin() + 2, t.data.end() - 2);
      EXPECT_EQ(uint16_t(t.data[t.data.size() - 2] | t.data.back() << 8), Negated(got));
      break;
    }
    got.append(t.data.begin() + 2, t.data.end());
  }
  EXPECT_EQ(got, data.substr(5));

  // Download: packet 0 sent twice is written once.
  ASSERT_TRUE(Run(o, FO::kInitiateDownload, Cat(Cat(Le32(6), {0, 0, 0, 0}), StringI(share + ":d"))).ok);
  // Packet 0, type 0, carrying the first three of six declared bytes.
  Bytes const first{0, 0, 'a', 'b', 'c'};
  ASSERT_TRUE(Run(o, FO::kDownloadTransfer, first).ok);
  Answer dup = Run(o, FO::kDownloadTransfer, first);
  ASSERT_TRUE(dup.ok);
  // The duplicate is acknowledged with its number. The final content "abcdef" (not "abcabcdef")
  // shows it was not written again.
  EXPECT_EQ(dup.data, Bytes{0});
  uint16_t const c = Negated("abcdef");
  // Packet 1 is the last (type 2), and its checksum covers all six bytes.
  ASSERT_TRUE(Run(o, FO::kDownloadTransfer, {1, 2, 'd', 'e', 'f', uint8_t(c), uint8_t(c >> 8)}).ok);
  EXPECT_EQ(ReadFile(folder + "/d"), "abcdef");
}

TEST_F(FileObjectTest, AFailedDownloadRemovesOnlyAFileItMade) {
  // A new file with a wrong checksum is gone.
  ASC* o = Open(":");
  ASSERT_TRUE(Run(o, FO::kInitiateDownload, Cat(Cat(Le32(3), {0, 0, 0, 0}), StringI(share + ":new"))).ok);
  // The declared checksum 0 does not match "abc", so the download ends with kChecksumMismatch.
  Answer bad = Run(o, FO::kDownloadTransfer, {0, 2, 'a', 'b', 'c', 0, 0});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.general, FO::kChecksumMismatch);
  EXPECT_FALSE(std::filesystem::exists(folder + "/new"));
  EXPECT_EQ(State(o), FO::kFileEmpty);

  // A partial write into an existing file that fails, at the initiate or in
  // a packet, leaves the file as it was.
  WriteFile(folder + "/keep", "precious");
  ASC* k = Open(":keep");
  // The file holds 8 bytes, so offset 100 is refused with kOffsetBeyondFile. The instance then
  // reports empty although the file is untouched, so Restore is needed before the next request.
  Answer beyond = Run(k, FO::kInitiatePartialWrite, Cat(Cat(Le32(100), Le32(1)), {0, 0, 0, 0}));
  EXPECT_FALSE(beyond.ok);
  EXPECT_EQ(beyond.general, dn::kInvalidParameter);
  EXPECT_EQ(beyond.additional, FO::kOffsetBeyondFile);
  EXPECT_EQ(ReadFile(folder + "/keep"), "precious");
  EXPECT_EQ(State(k), FO::kFileEmpty);
  ASSERT_TRUE(Run(k, dn::kRestore, {}).ok);
  ASSERT_TRUE(Run(k, FO::kInitiatePartialWrite, Cat(Cat(Le32(0), Le32(2)), {0, 0, 0, 0})).ok);
  // Wrong checksum on a partial write, after which the file must still exist.
  EXPECT_FALSE(Run(k, FO::kDownloadTransfer, {0, 2, 'X', 'Y', 0, 0}).ok);
  EXPECT_TRUE(std::filesystem::exists(folder + "/keep"));
}

// A whole download over an existing file: a file is at the name all the
// time (the new one, growing), the earlier one is kept aside until the
// download lands, and is back at its name, whole and alone, whenever the
// download does not land.
TEST_F(FileObjectTest, ADownloadOverAFileKeepsTheEarlierOneUntilItLands) {
  // Sorted names in the share folder, so a file set aside next to f shows up as a second entry.
  auto names = [&] {
    std::vector<std::string> n;
    for (auto const& e : std::filesystem::directory_iterator(folder)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  };
  // Starts a 3-byte download to f on the given instance.
  auto initiate = [&](ASC* o) {
    return Run(o, FO::kInitiateDownload, Cat(Cat(Le32(3), {0, 0, 0, 0}), StringI(share + ":f"))).ok;
  };
  uint16_t const c = Negated("new");
  // The single last packet for "new", carrying its checksum.
  Bytes const last{0, 2, 'n', 'e', 'w', uint8_t(c), uint8_t(c >> 8)};
  struct Case {
    char const* how;
    std::function<void(ASC*)> end;   // after the initiate
    char const* after;               // the file then
  };
  std::vector<Case> const cases = {
      {"a wrong checksum", [&](ASC* o) { EXPECT_FALSE(Run(o, FO::kDownloadTransfer, {0, 2, 'n', 'e', 'w', 0, 0}).ok); },
       "earlier"},
      {"a packet out of turn", [&](ASC* o) { EXPECT_FALSE(Run(o, FO::kDownloadTransfer, {5, 1, 'n'}).ok); },
       "earlier"},
      {"the instance deleted", [&](ASC* o) { EXPECT_TRUE(Run(o, dn::kDelete, {}).ok); }, "earlier"},
      {"begun again, then landed",
       [&](ASC* o) {
         // A type-0 packet with 'x' is accepted, then the download starts over. The result is
         // "new" alone, so the abandoned start leaves nothing behind.
         EXPECT_TRUE(Run(o, FO::kDownloadTransfer, {0, 0, 'x'}).ok);
         ASSERT_TRUE(initiate(o));
         EXPECT_TRUE(Run(o, FO::kDownloadTransfer, last).ok);
       },
       "new"},
      {"landed", [&](ASC* o) { EXPECT_TRUE(Run(o, FO::kDownloadTransfer, last).ok); }, "new"},
  };
  // Each case resets f to "earlier" with mode 0600. After every ending, f keeps mode 0600 even
  // when the new content lands, and it is the only entry left.
  for (Case const& k : cases) {
    SCOPED_TRACE(k.how);
    WriteFile(folder + "/f", "earlier");
    ASSERT_EQ(chmod((folder + "/f").c_str(), 0600), 0);
    ASC* o = Open(":");
    ASSERT_TRUE(initiate(o));
    EXPECT_EQ(ReadFile(folder + "/f"), "") << "the new file at the name";
    EXPECT_EQ(names().size(), 2u) << "the earlier one beside it";
    k.end(o);
    EXPECT_EQ(ReadFile(folder + "/f"), k.after);
    EXPECT_EQ(ModeOf(folder + "/f"), 0600u);
    EXPECT_EQ(names(), std::vector<std::string>{"f"});
  }
}

// Each case runs on a fresh instance of the 10-byte file e and checks both codes and the state
// afterwards.
TEST_F(FileObjectTest, TransferErrorsAnswerTheirCodes) {
  WriteFile(folder + "/e", "0123456789");
  struct Case {
    char const* what;
    uint8_t service;
    Bytes request;
    uint8_t general;
    uint8_t additional;
    uint8_t stateAfter;
  } const cases[] = {
      {"transfer size below 4", FO::kInitiateUpload, {3}, dn::kInvalidParameter, 8, FO::kFileLoaded},
      {"offset beyond the file", FO::kInitiatePartialRead, Cat(Cat(Le32(11), Le32(0)), {20}),
       dn::kInvalidParameter, 2, FO::kFileLoaded},
      {"end beyond the file", FO::kInitiatePartialRead, Cat(Cat(Le32(4), Le32(7)), {20}), dn::kInvalidParameter,
       3, FO::kFileLoaded},
      {"end wraps", FO::kInitiatePartialRead, Cat(Cat(Le32(4), Le32(0xFFFFFFFF)), {20}), dn::kInvalidParameter,
       3, FO::kFileLoaded},
      {"upload without initiate", FO::kUploadTransfer, {0}, dn::kObjectStateConflict, 0xFF, FO::kFileLoaded},
      {"download without initiate", FO::kDownloadTransfer, {0, 0}, dn::kObjectStateConflict, 0xFF,
       FO::kFileLoaded},
      {"download too large", FO::kInitiateDownload, Cat(Cat(Le32(0x7FFFFFFF), {0, 0, 0, 0}), StringI(share + ":z")),
       dn::kInvalidParameter, 4, FO::kFileEmpty},
      {"download name without share", FO::kInitiateDownload, Cat(Cat(Le32(1), {0, 0, 0, 0}), StringI("z")),
       dn::kInvalidParameter, 0x0A, FO::kFileEmpty},
      {"unknown service", 0x60, {}, dn::kServiceNotSupported, 0xFF, FO::kFileLoaded},
  };
  for (Case const& c : cases) {
    ASC* o = Open(":e");
    // Offset 11 lies past the 10 bytes. Offset 4 plus 7 ends at 11. Offset 4 plus 0xFFFFFFFF wraps
    // in 32 bits, and is still answered with code 3 rather than passing as a small end. A download
    // initiate that is refused leaves the instance empty.
    Answer a = Run(o, c.service, c.request);
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.general, c.general) << c.what;
    EXPECT_EQ(a.additional, c.additional) << c.what;
    EXPECT_EQ(State(o), c.stateAfter) << c.what;
  }
  // None of the refused requests changed the file.
  EXPECT_EQ(ReadFile(folder + "/e"), "0123456789");

  // A wrong transfer number ends an upload; the packet type of a download
  // and the first packet's number are checked.
  ASC* o = Open(":e");
  ASSERT_TRUE(Run(o, FO::kInitiateUpload, {6}).ok);
  // Packet 0 was expected, so number 5 ends the upload with kBadTransferNumber while the file
  // stays loaded.
  Answer skip = Run(o, FO::kUploadTransfer, {5});
  EXPECT_EQ(skip.additional, FO::kBadTransferNumber);
  EXPECT_EQ(State(o), FO::kFileLoaded);
  // A type-3 packet, and a 3-byte type-2 packet for a 1-byte download, are each answered with
  // kBadPacket and leave no file q behind.
  for (Bytes const& packet : {Bytes{0, 3, 'a'}, Bytes{0, 2, 'a'}}) {
    ASSERT_TRUE(Run(o, FO::kInitiateDownload, Cat(Cat(Le32(1), {0, 0, 0, 0}), StringI(share + ":q"))).ok);
    Answer a = Run(o, FO::kDownloadTransfer, packet);
    EXPECT_EQ(a.additional, FO::kBadPacket);
    EXPECT_FALSE(std::filesystem::exists(folder + "/q"));
  }
}

// The last packet of an upload carries two checksum bytes after its data:
// a reply room that holds the data but not the checksum is refused, never
// overrun.
TEST_F(FileObjectTest, TheLastUploadPacketFitsItsReplyRoomWithItsChecksum) {
  // A one-byte file needs 2 header bytes, 1 data byte and 2 checksum bytes, so 5 bytes of room.
  // Rooms of 3 and 4 are refused with kReplyDataTooLarge. The upload is initiated again before
  // each try.
  WriteFile(folder + "/one", "Z");
  ASC* o = Open(":one");
  for (uint16_t room : {3, 4}) {
    ASSERT_TRUE(Run(o, FO::kInitiateUpload, {6}).ok);
    Answer a = Run(o, FO::kUploadTransfer, {0}, room);
    EXPECT_FALSE(a.ok) << room;
    EXPECT_EQ(a.general, dn::kReplyDataTooLarge) << room;
    EXPECT_LE(a.data.size(), room);
  }
  ASSERT_TRUE(Run(o, FO::kInitiateUpload, {6}).ok);
  Answer a = Run(o, FO::kUploadTransfer, {0}, 5);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.data, (Bytes{0, 2, 'Z', uint8_t(Negated("Z")), uint8_t(Negated("Z") >> 8)}));
}

// Twelve names of 40 to 95 letters plus a folder, sub. Each entry is a type byte, a length byte
// and the name, so one 120-byte reply holds only a couple. .hidden is not in the expected list, so
// dot names are left out.
TEST_F(FileObjectTest, ListingsOfLongNamesContinueWhereTheReplyEnded) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    std::string n = std::string(40 + i * 5, 'a' + i);
    names.push_back(n);
    WriteFile(folder + "/" + n, "x");
  }
  ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
  names.push_back("sub");
  WriteFile(folder + "/.hidden", "x");
  ASC* o = Open(":");
  // As a client reads it: a reply that ends in a lone type byte is asked
  // again from the first entry it did not hold.
  std::vector<std::string> got;
  int replies = 0;
  for (bool done = false; !done && replies < 50; ++replies) {
    uint16_t const from = static_cast<uint16_t>(got.size());
    // The request is the index of the first entry wanted, low byte first. Here that is the number
    // of entries already read.
    Answer a = Run(o, FO::kDirectory, {uint8_t(from), uint8_t(from >> 8)}, 120);
    ASSERT_TRUE(a.ok) << int(a.general);
    ASSERT_LE(a.data.size(), 120u);
    size_t at = 0;
    done = true;
    while (at < a.data.size()) {
      // A reply ending in a lone byte means more entries remain, so the next request starts at
      // got.size(). The loop stops after 50 replies at most.
      if (at + 1 == a.data.size()) {
        done = false;
        break;
      }
      uint8_t const type = a.data[at];
      uint8_t const n = a.data[at + 1];
      ASSERT_LE(at + 2 + n, a.data.size());
      std::string const name(a.data.begin() + at + 2, a.data.begin() + at + 2 + n);
      // Type 2 marks the folder, and type 1 marks the files.
      EXPECT_EQ(type, name == "sub" ? 2 : 1) << name;
      got.push_back(name);
      at += 2 + n;
    }
  }
  EXPECT_GT(replies, 3);
  std::sort(got.begin(), got.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(got, names);
  // A name that no reply can hold is refused rather than listed for ever.
  WriteFile(folder + "/sub/" + std::string(60, 'z'), "x");
  // A 60-letter name needs 62 bytes, more than a 30-byte room can ever hold.
  EXPECT_EQ(Run(Open(":sub"), FO::kDirectory, {0, 0}, 30).general, dn::kReplyDataTooLarge);
}

TEST_F(FileObjectTest, MakeDirectoryAndRenameStayInsideTheShare) {
  std::string const outside = scratch.path + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/away").c_str()), 0);
  ASC* root = Open(":");
  // Parent steps, absolute paths, backslashes, paths through the outward symlink and the empty
  // name are all refused, and nothing appears outside.
  for (char const* bad : {"../evil", "/tmp/evil", "\\evil", "away/evil", "a/../../evil", ""}) {
    Answer a = Run(root, FO::kMakeDirectory, Short(bad));
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_EQ(a.general, dn::kInvalidParameter) << bad;
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  ASSERT_TRUE(Run(root, FO::kMakeDirectory, Short("made")).ok);
  // A folder made in the share gets mode 0755.
  EXPECT_EQ(ModeOf(folder + "/made"), 0755u);

  WriteFile(folder + "/mv", "data");
  ASC* f = Open(":mv");
  for (std::string const& bad : {std::string("../evil"), outside + "/evil", share + ":away:evil",
                                share + ":..:evil", std::string("nosuch:evil")}) {
    Answer a = Run(f, FO::kRename, Short(bad));
    EXPECT_EQ(a.general, dn::kInvalidParameter) << bad;
    EXPECT_TRUE(std::filesystem::exists(folder + "/mv")) << bad;
  }
  // The rename target is share-qualified. Afterwards attribute 4 reports the new full local path.
  ASSERT_TRUE(Run(f, FO::kRename, Short(share + ":made:moved")).ok);
  EXPECT_EQ(ReadFile(folder + "/made/moved"), "data");
  EXPECT_EQ(Run(f, dn::kGetAttributeSingle, {4}).data, StringI(folder + "/made/moved"));
  EXPECT_TRUE(std::filesystem::is_empty(outside));

  // A builtin file outside every share is not moved into one.
  std::string const local = scratch.path + "/local";
  WriteFile(local, "l");
  ASSERT_EQ(FILE_OBJECT::AddSharedFile(net.Number(), local.c_str()), 1);
  // Open has already taken instances 1 and 2 here, so the builtin file registered next is instance
  // 3.
  ASC* b = Instance(3);
  EXPECT_EQ(Run(b, FO::kRename, Short(share + ":stolen")).general, dn::kInvalidParameter);
  EXPECT_TRUE(std::filesystem::exists(local));
}

TEST_F(FileObjectTest, MadeFilesAndFoldersAreNeverWorldWritable) {
  std::string const group = scratch.path + "/group";
  ASSERT_EQ(mkdir(group.c_str(), 0775), 0);
  std::string const gshare = share + "g";
  ASSERT_EQ(FILE_OBJECT::AddSharedFolder(gshare.c_str(), group.c_str()), 1);
  ASC* o = Open(":");
  Download(o, ":plain", "abc");
  // In the 0755 share a downloaded file gets 0644, and attribute 10 reads 0 because the owner may
  // write it.
  EXPECT_EQ(ModeOf(folder + "/plain"), 0644u);
  EXPECT_EQ(Run(o, dn::kGetAttributeSingle, {10}).data, Bytes{0});   // the owner may write it

  ASC* g = Open(":");
  // An empty download is a single last packet holding only the checksum of nothing, which is 0.
  ASSERT_TRUE(Run(g, FO::kInitiateDownload, Cat(Cat(Le32(0), {0, 0, 0, 0}), StringI(gshare + ":shared"))).ok);
  uint16_t const c = Negated("");
  ASSERT_TRUE(Run(g, FO::kDownloadTransfer, {0, 2, uint8_t(c), uint8_t(c >> 8)}).ok);
  // Under a folder with group write (0775), made files get 0664 and made folders 0775.
  EXPECT_EQ(ModeOf(group + "/shared"), 0664u);
  ASSERT_TRUE(Run(g, dn::kSetAttributeSingle, Cat({4}, StringI(gshare + ":"))).ok);
  ASSERT_TRUE(Run(g, FO::kMakeDirectory, Short("gdir")).ok);
  EXPECT_EQ(ModeOf(group + "/gdir"), 0775u);

  // Restore on a missing file makes it, with the same modes.
  ASSERT_TRUE(Run(g, dn::kSetAttributeSingle, Cat({4}, StringI(share + ":restored"))).general ==
              FO::kStoreOperationFailure);
  ASSERT_TRUE(Run(g, dn::kRestore, {}).ok);
  EXPECT_EQ(ModeOf(folder + "/restored"), 0644u);
  EXPECT_EQ(State(g), FO::kFileLoaded);
}

TEST_F(FileObjectTest, InstanceAttributesDescribeTheFile) {
  WriteFile(folder + "/a", "hello");
  ASSERT_EQ(chmod((folder + "/a").c_str(), 0444), 0);
  ASC* o = Open(":a");
  // Attribute 6 is the size as 4 little-endian bytes, and attribute 7 is the checksum of the
  // content.
  EXPECT_EQ(Run(o, dn::kGetAttributeSingle, {6}).data, Le32(5));
  uint16_t const c = Negated("hello");
  EXPECT_EQ(Run(o, dn::kGetAttributeSingle, {7}).data, (Bytes{uint8_t(c), uint8_t(c >> 8)}));
  // Attribute 10 reads 1 for the 0444 file.
  EXPECT_EQ(Run(o, dn::kGetAttributeSingle, {10}).data, Bytes{1});
  Bytes const stat = Run(o, dn::kGetAttributeSingle, {100}).data;
  ASSERT_GE(stat.size(), 9u);
  EXPECT_EQ(stat[0], 5);   // regular, read-only
  EXPECT_EQ(Bytes(stat.begin() + 1, stat.begin() + 5), Le32(5));
  // The share root, a folder, reports type 2 in attribute 100.
  EXPECT_EQ(Run(Open(":"), dn::kGetAttributeSingle, {100}).data.at(0), 2);
  EXPECT_EQ(Run(o, dn::kGetAttributeSingle, {12}).general, dn::kAttributeNotSupported);
  EXPECT_EQ(Run(o, dn::kSetAttributeSingle, {1, 2}).general, dn::kAttributeNotSettable);

  // Names: one outside every share is refused and changes nothing; an
  // empty one closes the instance.
  Answer bad = Run(o, dn::kSetAttributeSingle, Cat({4}, StringI("/etc/passwd")));
  EXPECT_EQ(bad.general, dn::kInvalidParameter);
  EXPECT_EQ(State(o), FO::kFileLoaded);
  ASSERT_TRUE(Run(o, dn::kSetAttributeSingle, Cat({4}, StringI(""))).ok);
  EXPECT_EQ(State(o), FO::kFileEmpty);
  // Once the name is cleared, attribute 100 reports 128.
  EXPECT_EQ(Run(o, dn::kGetAttributeSingle, {100}).data, Bytes{128});
}

TEST_F(FileObjectTest, ClassCreatesListsAndDeletesInstances) {
  // With no instances yet, the file list (attribute 32) answers kAttributeNotSupported.
  EXPECT_EQ(Run(cls, dn::kGetAttributeSingle, {32}).general, dn::kAttributeNotSupported);
  uint16_t const a = Create("alpha");
  EXPECT_EQ(a, 1);
  Answer dup = Run(cls, dn::kCreate, StringI("alpha"));
  EXPECT_EQ(dup.general, dn::kInvalidParameter);
  EXPECT_EQ(Run(cls, dn::kCreate, StringI("")).general, dn::kInvalidParameter);
  // Attribute 3 is the instance count, low byte first.
  EXPECT_EQ(Run(cls, dn::kGetAttributeSingle, {3}).data, (Bytes{1, 0}));
  WriteFile(folder + "/b", "b");
  ASSERT_EQ(FILE_OBJECT::AddSharedFile(net.Number(), (folder + "/b").c_str()), 1);
  EXPECT_EQ(State(Instance(2)), FO::kFileLoaded);
  // Each entry is the instance number (2 bytes), its name and its file path. alpha has no file
  // yet, so its path is empty. The builtin one is named "i#2".
  EXPECT_EQ(Run(cls, dn::kGetAttributeSingle, {32}, 250).data,
            Cat(Cat(Cat(Cat({1, 0}, StringI("alpha")), StringI("")), Cat({2, 0}, StringI("i#2"))),
                StringI(folder + "/b")));
  // Builtin instances cannot be deleted, and a delete request carrying data is refused.
  EXPECT_EQ(Run(Instance(2), dn::kDelete, {}).general, FO::kPrivilegeViolation);
  EXPECT_EQ(Run(Instance(1), dn::kDelete, {1}).general, dn::kTooMuchData);
  ASSERT_TRUE(Run(Instance(1), dn::kDelete, {}).ok);
  EXPECT_EQ(Instance(1), nullptr);
  // Freed numbers are reused from the lowest up.
  EXPECT_EQ(Create("again"), 1);   // the lowest free number

  zeltest::MemOut out;
  FILE_OBJECT::ShowShares(out.get());
  std::string const text = out.Text();
  EXPECT_NE(text.find("shared folders :\nsharename [" + share + "] -> localpath [" + folder + "]\n"),
            std::string::npos);
  char line[512];
  snprintf(line, sizeof line, "builtin -> dnet[%d]:inst[2], objectname [i#2]\n -> localpath [%s]\n", net.Number(),
           (folder + "/b").c_str());
  EXPECT_NE(text.find(std::string("\ncurrently allocated file-objects :\n")), std::string::npos);
  EXPECT_NE(text.find(line), std::string::npos) << text;

  // Numbers 3 to 199 are all handed out. The next create, and even a builtin registration, is then
  // refused.
  for (int i = 3; i <= 199; ++i) ASSERT_EQ(Create("n" + std::to_string(i)), i);
  EXPECT_EQ(Run(cls, dn::kCreate, StringI("full")).general, dn::kResourceUnavailable);
  EXPECT_EQ(FILE_OBJECT::AddSharedFile(net.Number(), (folder + "/b").c_str()), 0);
}

TEST_F(FileObjectTest, FileSystemInformationOfAShare) {
  // The reply has at least 11 bytes. Bytes 0 to 2 are the block size, low byte first, and byte 10
  // is the length of the type name filling the rest.
  Answer info = Run(cls, FO::kFsInfo, Short(share + ":"));
  ASSERT_TRUE(info.ok) << int(info.general);
  ASSERT_GE(info.data.size(), 11u);
  EXPECT_GT(info.data[0] | info.data[1] << 8 | info.data[2] << 16, 0);   // block size
  EXPECT_EQ(info.data[10], info.data.size() - 11);                        // type name
  EXPECT_EQ(Run(cls, FO::kFsUsage, Short(share + ":")).data.size(), 8u);
  // A path outside every share is refused, and service 0x42 is not offered by the class.
  EXPECT_EQ(Run(cls, FO::kFsInfo, Short("/")).general, dn::kInvalidParameter);
  EXPECT_EQ(Run(cls, 0x42, {}).general, dn::kServiceNotSupported);
}

TEST_F(FileObjectTest, DebugModeLogsEveryRequestWithItsResult) {
  zeltest::LogRecords log;
  // Drops records from earlier tests, so the comparison sees only this test's lines.
  log.Forget();
  zeltest::MemOut out;
  FILE_OBJECT::ToggleDebug(out.get());
  uint16_t const n = Create("dbg");
  Run(Instance(n), dn::kGetAttributeSingle, {99});
  Run(Instance(n), FO::kUploadTransfer, {0});
  FILE_OBJECT::ToggleDebug(out.get());
  // Debug mode is off again, so this request must not appear in the log.
  Run(Instance(n), dn::kGetAttributeSingle, {1});
  EXPECT_EQ(out.Text(), "FILE-OBJECT (server) debug-mode ENABLED\nFILE-OBJECT (server) debug-mode DISABLED\n");
  // The log is flushed before its records are read.
  Log::Flush(10000);
  std::vector<std::string> texts;
  for (auto const& r : log.From("FILE-OBJECT")) texts.push_back(std::to_string(r.sev) + " " + r.text);
  std::string const oid = "oid:" + std::to_string(n);
  EXPECT_EQ(texts, (std::vector<std::string>{"3 oid:0 -> Create() returned 0",
                                             "0 " + oid + " -> GetAttributeSingle(99) returned 20",
                                             "0 " + oid + " -> OtherServices(79) returned 12"}));
}


// Only regular files are served: a FIFO in the share is refused at once,
// as a name, for its checksum and as a download's target, and nothing waits
// for its other end (the requests run under the object tree's mutex).
TEST_F(FileObjectTest, AFifoInTheShareIsRefusedWithoutWaitingForItsOtherEnd) {
  std::string const fifo = folder + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  uint16_t const n = Create("f");
  ASSERT_NE(n, 0);
  ASC* o = Instance(n);
  // The requests run on a detached thread that reports through a shared promise. If one never
  // returns, the test can still stop at the timeout, and the promise stays alive for the thread.
  auto done = std::make_shared<std::promise<std::vector<Answer>>>();
  std::future<std::vector<Answer>> asked = done->get_future();
  std::thread([this, o, done] {
    std::vector<Answer> a;
    a.push_back(Run(o, dn::kSetAttributeSingle, Cat({4}, StringI(share + ":fifo"))));
    a.push_back(Run(o, dn::kGetAttributeSingle, {7}));
    a.push_back(Run(o, dn::kRestore, {}));
    a.push_back(Run(o, FO::kInitiateDownload, Cat(Cat(Le32(1), {0, 0, 0, 0}), StringI(share + ":fifo"))));
    done->set_value(a);
  }).detach();
  if (asked.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    // The waiting request holds the object tree for good: no later test
    // could run.
    fprintf(stderr, "FAILED: a request on the FIFO waits for its other end with the object tree locked\n");
    std::_Exit(1);
  }
  std::vector<Answer> const a = asked.get();
  // Naming the FIFO is refused, its checksum attribute reads {0, 0}, and Restore and a download to
  // it are refused too. The instance stays empty.
  EXPECT_EQ(a[0].general, FO::kStoreOperationFailure);
  ASSERT_TRUE(a[1].ok);
  EXPECT_EQ(a[1].data, (Bytes{0, 0}));
  EXPECT_EQ(a[2].general, FO::kStoreOperationFailure);
  EXPECT_EQ(a[3].general, FO::kStoreOperationFailure);
  EXPECT_EQ(State(o), FO::kFileEmpty);
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  // The FIFO is still in place and was not replaced by the refused download.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// With the cabinet secret, a node that has not proven itself reads the
// builtin instances and nothing else; without it every node may do all.
TEST_F(FileObjectTest, WithTheSecretAStrangerOnlyReadsBuiltinInstances) {
  WriteFile(folder + "/b", "builtin");
  WriteFile(folder + "/s", "shared");
  ASSERT_EQ(FILE_OBJECT::AddSharedFile(net.Number(), (folder + "/b").c_str()), 1);
  uint16_t builtin = 0;
  // Finds the builtin instance by scanning every number up to kMaxInstance for one whose Builtin()
  // is true.
  for (uint16_t i = 1; i <= FO::kMaxInstance && builtin == 0; ++i)
    if (auto* o = dynamic_cast<FILE_OBJECT_O*>(Instance(i)); o != nullptr && o->Builtin()) builtin = i;
  ASSERT_NE(builtin, 0);
  ASC* dynamic = Open(":s");
  // From here on this node counts as not yet admitted. Only reads on builtin instances and the
  // class count are served, and everything else answers kPrivilegeViolation.
  DnAdmit::SetSecret("cabinet");
  struct Case {
    char const* what;
    ASC* object;
    uint8_t service;
    Bytes request;
    bool served;
  };
  Case const cases[] = {
      {"builtin attribute", Instance(builtin), dn::kGetAttributeSingle, {6}, true},
      {"builtin upload", Instance(builtin), FO::kInitiateUpload, {64}, true},
      {"class count", cls, dn::kGetAttributeSingle, {3}, true},
      {"class file list", cls, dn::kGetAttributeSingle, {32}, false},
      {"create", cls, dn::kCreate, StringI("x"), false},
      {"file-system information", cls, FO::kFsInfo, Short(share + ":"), false},
      {"share file attribute", dynamic, dn::kGetAttributeSingle, {6}, false},
      {"share file upload", dynamic, FO::kInitiateUpload, {64}, false},
      {"share file name", dynamic, dn::kSetAttributeSingle, Cat({4}, StringI(share + ":b")), false},
      {"download", dynamic, FO::kInitiateDownload, Cat(Cat(Le32(1), {0, 0, 0, 0}), StringI(share + ":s")), false},
      {"builtin download", Instance(builtin), FO::kInitiatePartialWrite, Cat(Cat(Le32(0), Le32(1)), {0, 0, 0, 0}), false},
      {"builtin restore", Instance(builtin), dn::kRestore, {}, false},
      {"clear", dynamic, FO::kClearFile, {}, false},
  };
  for (Case const& c : cases) {
    Answer const a = Run(c.object, c.service, c.request);
    if (c.served)
      EXPECT_TRUE(a.ok) << c.what << ": " << int(a.general);
    else
      EXPECT_EQ(a.general, FO::kPrivilegeViolation) << c.what;
  }
  // None of the refused requests changed the shared file.
  EXPECT_EQ(ReadFile(folder + "/s"), "shared");
  // With the secret cleared, the file list and a share-file upload are served again.
  DnAdmit::SetSecret("");
  EXPECT_TRUE(Run(cls, dn::kGetAttributeSingle, {32}, 300).ok);
  EXPECT_TRUE(Run(dynamic, FO::kInitiateUpload, {64}).ok);
}

}  // namespace
