// "mem" and MapMemList: windows listed and looked up, dumps in byte and word
// mode, writes, files placed into memory, and addresses that cannot be read
// or written (shown as "??" or refused, never a fault).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sysutil/USERCMD/cmd_test_util.h"

using namespace cmdtest;

namespace {

// Memory-backed windows, registered once per process:
//   zcwinA  two pages, the first readable and writable, the second not
//           accessible at all
//   zcwinB  one page that cannot be accessed
//   zcwinRO one page that can be read but not written
struct Windows {
  // Base of the two-page zcwinA mapping; it stays null if any of the three mmap calls failed, and
  // SetUp then stops the test.
  uint8_t* a = nullptr;
  uint8_t* b = nullptr;
  uint8_t* ro = nullptr;
  // Page size from sysconf, used to size every mapping and to find where zcwinA's readable first
  // page ends.
  size_t page = 0;
};

// Physical addresses the windows are registered under; dumps and write replies label lines with
// these, not with the mapped pointers.
constexpr uintptr_t kPhysA = 0x7e000000;
constexpr uintptr_t kPhysB = 0x7e100000;
constexpr uintptr_t kPhysRO = 0x7e200000;

// MapMemList::Add and Lookup take pointers, so the integer addresses are cast rather than
// dereferenced.
void* Phys(uintptr_t p) { return reinterpret_cast<void*>(p); }

// The function-local static is initialised only once, so however many tests call Win() the pages
// are mapped and the windows registered once per process; on an mmap failure nothing is
// registered.
Windows& Win() {
  static Windows w = [] {
    Windows x;
    x.page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* a = mmap(nullptr, 2 * x.page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* b = mmap(nullptr, x.page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Mapped writable at first so that memset can fill it with 0x5a; only then is it made
    // read-only, and a later test checks that the 0x5a survives a refused write.
    void* ro = mmap(nullptr, x.page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (a == MAP_FAILED || b == MAP_FAILED || ro == MAP_FAILED) return x;
    x.a = static_cast<uint8_t*>(a);
    x.b = static_cast<uint8_t*>(b);
    x.ro = static_cast<uint8_t*>(ro);
    mprotect(x.a + x.page, x.page, PROT_NONE);
    memset(x.ro, 0x5a, x.page);
    mprotect(x.ro, x.page, PROT_READ);
    MapMemList::Add(Phys(kPhysA), x.a, "zcwinA");
    MapMemList::Add(Phys(kPhysB), x.b, "zcwinB");
    MapMemList::Add(Phys(kPhysRO), x.ro, "zcwinRO");
    // Two windows whose names share the prefix zcdup, so a lookup by that prefix matches both and
    // is refused.
    MapMemList::Add(Phys(0x7e300000), x.a, "zcdup-first");
    MapMemList::Add(Phys(0x7e400000), x.a, "zcdup-second");
    // A name longer than 20 characters, used to check that Report truncates it.
    MapMemList::Add(Phys(0x7e500000), x.a, "zclongname-0123456789abcdef");
    return x;
  }();
  return w;
}

class MemTest : public ::testing::Test {
 protected:
  // Fills zcwinA's first page so that each byte equals its offset modulo 256, for example a[0x21]
  // == 0x21 and a[0x30] == '0', which lets tests predict dumps and detect bytes that were not
  // written.
  void SetUp() override {
    InitCommands();
    ASSERT_NE(Win().a, nullptr);
    for (size_t i = 0; i < Win().page; ++i) Win().a[i] = static_cast<uint8_t>(i);
    WordMode(false);
  }
  // Selecting zcnone leaves no window preselected (base 0), so the next test does not inherit this
  // test's window or access mode.
  void TearDown() override {
    WordMode(false);
    Exec("mem map zcnone");
  }
  // "mem wm" toggles the mode and names the new one, so it is run a second time only if the first
  // run left the wrong mode. For example, if on is false and the first reply names word mode, the
  // comparison gives true != false, and the second run switches back to byte mode.
  static void WordMode(bool on) {
    Result r = RunText("mem wm");
    if ((r.text == "now using word access mode\n") != on) r = RunText("mem wm");
    ASSERT_EQ(r.text, on ? "now using word access mode\n" : "now using byte access mode\n");
  }
  static std::vector<std::string> Lines(std::string const& text) { return zeltest::Lines(text); }
  // Byte values " %02x" of n bytes from p.
  static std::string Hex(uint8_t const* p, int n) {
    std::string s;
    char buf[8];
    for (int i = 0; i < n; ++i) {
      snprintf(buf, sizeof buf, " %02x", p[i]);
      s += buf;
    }
    return s;
  }
  // The same bytes as characters.
  static std::string Chars(uint8_t const* p, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += p[i] >= 32 && p[i] <= 126 ? static_cast<char>(p[i]) : '.';
    return s;
  }
  // Expected byte-mode line of 16 bytes from p, labelled label.
  static std::string ByteLine(unsigned long label, uint8_t const* p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%#10lx:", label);
    return buf + Hex(p, 16) + "  " + Chars(p, 16);
  }
};

TEST_F(MemTest, MapMemListReportsAndLooksUpWindows) {
  Out out;
  MapMemList::Report(out.get());
  std::string text = out.Text();
  // rfind with position 0 equal to 0 means the text begins with the header and its 40 dashes.
  EXPECT_EQ(text.rfind("Name                 physAddr  mappedAddr\n" + std::string(40, '-') + "\n", 0), 0u);
  char line[128];
  snprintf(line, sizeof line, "%-20s %8p  %8p\n", "zcwinB", Phys(kPhysB), static_cast<void*>(Win().b));
  EXPECT_TRUE(Contains(text, line)) << text;
  // Names are kept to 20 characters.
  EXPECT_TRUE(Contains(text, "zclongname-012345678 ")) << text;
  EXPECT_FALSE(Contains(text, "zclongname-0123456789")) << text;
  // Windows stay in the order added.
  EXPECT_LT(text.find("zcwinA"), text.find("zcwinB"));

  EXPECT_EQ(MapMemList::Lookup("ZCWINB"), Phys(kPhysB));     // case ignored
  EXPECT_EQ(MapMemList::Lookup("zcwinR"), Phys(kPhysRO));    // the beginning of a name
  EXPECT_EQ(MapMemList::Lookup("zcdup"), nullptr);           // two windows match
  EXPECT_EQ(MapMemList::Lookup("zcwinAx"), nullptr);
  // A lookup by a window's physical address gives its mapped address, but an address inside the
  // window gives null.
  EXPECT_EQ(MapMemList::Lookup(Phys(kPhysA)), static_cast<void*>(Win().a));
  EXPECT_EQ(MapMemList::Lookup(Phys(0x7e000004)), nullptr);
}

TEST_F(MemTest, MapSelectsAWindowByNameOrAddress) {
  struct Case {
    char const* line;
    char const* base;
  } const cases[] = {
      {"mem map zcwinB", "0x7e100000"},
      {"mem map 0x7e200000", "0x7e200000"},   // a window's physical address
      {"mem map 0x7e200010", "0"},            // inside a window, not its address
      {"mem map zcdup", "0"},                 // ambiguous
      {"mem map zcnone", "0"},
  };
  for (Case const& c : cases) {
    Result r = RunText(c.line);
    EXPECT_EQ(r.code, CMD_OK);
    EXPECT_EQ(r.text, std::string("\ncurrent preselected (physical) address is now : ") + c.base + "\n") << c.line;
  }
  // With no argument, map lists the windows and then prints the current base, which is 0 after the
  // zcnone case.
  Result list = RunText("mem map");
  EXPECT_EQ(list.text.rfind("Name                 physAddr  mappedAddr\n", 0), 0u);
  EXPECT_TRUE(Contains(list.text, "\ncurrent preselected (physical) address is now : 0\n"));
}

TEST_F(MemTest, ByteDumpShowsPhysicalAddressesAndDoesNotAdvance) {
  Exec("mem map zcwinA");
  // The offset is hexadecimal, so 10 starts the dump at byte 0x10 of the window: eight 16-byte
  // lines follow, and then a note line.
  Result r = RunText("mem dump 10");
  EXPECT_EQ(r.code, CMD_OK);
  std::vector<std::string> lines = Lines(r.text);
  ASSERT_EQ(lines.size(), 9u) << r.text;
  for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(lines[k], ByteLine(kPhysA + 0x10 + 16 * k, Win().a + 0x10 + 16 * k));
  EXPECT_EQ(lines[8], "(physical addresses shown)");
  // Printable bytes show as themselves.
  EXPECT_EQ(lines[2].substr(lines[2].size() - 16), std::string("0123456789:;<=>?"));
  // A bare "mem" and a "mem dump" without an offset both repeat the same dump, so dumping does not
  // move the current offset.
  EXPECT_EQ(RunText("mem").text, r.text);
  EXPECT_EQ(RunText("mem dump").text, r.text);
}

TEST_F(MemTest, WordDumpLabelsEachLineWithItsByteAddress) {
  Exec("mem map zcwinA");
  WordMode(true);
  Result r = RunText("mem dump 20");
  std::vector<std::string> lines = Lines(r.text);
  ASSERT_EQ(lines.size(), 9u) << r.text;
  for (unsigned k = 0; k < 8; ++k) {
    uint8_t const* p = Win().a + 0x20 + 16 * k;
    char buf[64];
    snprintf(buf, sizeof buf, "%#10lx:", static_cast<unsigned long>(kPhysA + 0x20 + 16 * k));
    std::string want = buf;
    for (int i = 0; i < 16; i += 2) {
      uint16_t v;
      // Each pair of bytes is read as a 16-bit value in host byte order, and labels still advance
      // by 16 byte addresses per line.
      memcpy(&v, p + i, 2);
      snprintf(buf, sizeof buf, " %04x", v);
      want += buf;
    }
    EXPECT_EQ(lines[k].substr(0, want.size()), want) << k;
    EXPECT_EQ(lines[k].substr(want.size()), "  " + Chars(p, 16)) << k;
  }
}

TEST_F(MemTest, UnreadableAddressesShowQuestionMarks) {
  Exec("mem map zcwinB");
  std::vector<std::string> lines = Lines(RunText("mem dump 0").text);
  ASSERT_EQ(lines.size(), 9u);
  std::string unreadable;
  for (int i = 0; i < 16; ++i) unreadable += " ??";
  EXPECT_EQ(lines[0], "0x7e100000:" + unreadable + "  ????????????????");

  // A line that runs off the end of the readable page.
  Exec("mem map zcwinA");
  // With 4096-byte pages this is offset 0xff8, so the line shows 8 readable bytes followed by 8
  // from the inaccessible second page.
  size_t const last = Win().page - 8;
  char offset[32];
  snprintf(offset, sizeof offset, "mem dump %zx", last);
  lines = Lines(RunText(offset).text);
  ASSERT_EQ(lines.size(), 9u);
  uint8_t const* end = Win().a + last;
  EXPECT_EQ(lines[0].substr(11), Hex(end, 8) + " ?? ?? ?? ?? ?? ?? ?? ??  " + Chars(end, 8) + "????????");

  WordMode(true);
  lines = Lines(RunText("mem dump").text);
  // Skips the 11-character label and the four readable words of 5 characters each; "mem dump"
  // without an offset reuses 0xff8.
  EXPECT_EQ(lines[0].substr(11 + 20), " ???? ???? ???? ????  " + Chars(end, 8) + "????????");
}

TEST_F(MemTest, SetWritesCheckedValuesAndReadsThemBack) {
  Exec("mem map zcwinA");
  struct Case {
    char const* line;
    char const* text;
  } const bytes[] = {
      {"mem set 171 20", "0x7e000020: ab\n"},
      {"mem setx 0xcd", "0x7e000020: cd\n"},   // the offset stays
      {"mem setx ee", "0x7e000020: ee\n"},
      {"mem set 256", "illegal value\n"},
      {"mem set -1", "illegal value\n"},
      {"mem set abc", "'abc' is not a whole number\n"},      // not a number: nothing written
      {"mem setx 1zz", "'1zz' is not a hexadecimal number\n"},
  };
  for (Case const& c : bytes) {
    Result r = RunText(c.line);
    // Only a success reply echoes "address: value", so a text containing ':' is expected with
    // CMD_OK and every other text with CMD_ILLEGAL_PARAM.
    EXPECT_EQ(r.code, r.text.find(':') != std::string::npos ? CMD_OK : CMD_ILLEGAL_PARAM) << c.line;
    EXPECT_EQ(r.text, c.text) << c.line;
  }
  EXPECT_EQ(Win().a[0x20], 0xee);
  // The neighbouring byte still holds SetUp's value, so a byte-mode write changes exactly one
  // byte.
  EXPECT_EQ(Win().a[0x21], 0x21);

  WordMode(true);
  EXPECT_EQ(RunText("mem setx 0x1234 40").text, "0x7e000040: 1234\n");
  uint16_t v;
  memcpy(&v, Win().a + 0x40, 2);
  EXPECT_EQ(v, 0x1234);
  // Word mode accepts values up to 65535 and odd offsets such as 0x43.
  EXPECT_EQ(RunText("mem set 65535 43").text, "0x7e000043: ffff\n");   // unaligned
  memcpy(&v, Win().a + 0x43, 2);
  EXPECT_EQ(v, 0xffff);
  EXPECT_EQ(RunText("mem set 65536").text, "illegal value\n");
}

TEST_F(MemTest, WritesToUnwritableAddressesAreRefused) {
  struct Case {
    char const* map;
    char const* line;
    char const* text;
  } const cases[] = {
      {"mem map zcwinB", "mem set 1 0", "cannot write to address 0x7e100000\n"},
      {"mem map zcwinRO", "mem set 1 8", "cannot write to address 0x7e200008\n"},   // readable only
      {"mem map zcwinRO", "mem setx 0x12 9", "cannot write to address 0x7e200009\n"},
  };
  for (Case const& c : cases) {
    Exec(c.map);
    Result r = RunText(c.line);
    EXPECT_EQ(r.text, c.text) << c.line;
    EXPECT_EQ(r.code, CMD_ILLEGAL_PARAM) << c.line;
  }
  // The 0x5a fill written in Win() is still there, so the refused writes changed nothing.
  EXPECT_EQ(Win().ro[8], 0x5a);
  // A word whose second byte lies beyond the writable page.
  Exec("mem map zcwinA");
  WordMode(true);
  char line[64];
  snprintf(line, sizeof line, "mem setx 0x1234 %zx", Win().page - 1);
  Result r = RunText(line);
  EXPECT_TRUE(Contains(r.text, "cannot write to address")) << r.text;
  EXPECT_EQ(r.code, CMD_ILLEGAL_PARAM);
  // The first byte keeps SetUp's value, so a word that is only partly writable is not half
  // written.
  EXPECT_EQ(Win().a[Win().page - 1], static_cast<uint8_t>(Win().page - 1));
}

TEST_F(MemTest, SetfPlacesAFileUpToTheFirstUnwritableAddress) {
  char path[] = "/tmp/zcmemXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  uint8_t const data[10] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9};
  ASSERT_EQ(write(fd, data, 5), 5);
  close(fd);

  Exec("mem map zcwinA");
  Result r = RunText(std::string("mem setf ") + path + " 100");
  EXPECT_EQ(r.code, CMD_OK);
  // The end address is inclusive: 5 bytes from 0x100 end at 0x104.
  EXPECT_EQ(r.text, "placed 5 bytes from 0x7e000100 to 0x7e000104\n");
  EXPECT_EQ(memcmp(Win().a + 0x100, data, 5), 0);
  // The byte after the file still holds SetUp's value, so nothing beyond the file's length is
  // written.
  EXPECT_EQ(Win().a[0x105], 0x05);

  WordMode(true);
  EXPECT_EQ(RunText(std::string("mem setf ") + path + " 201").text, "placed 5 bytes from 0x7e000201 to 0x7e000205\n");
  EXPECT_EQ(memcmp(Win().a + 0x201, data, 5), 0);

  // Ten bytes four before the end of the writable page: four are placed.
  fd = open(path, O_WRONLY | O_TRUNC);
  ASSERT_EQ(write(fd, data, 10), 10);
  close(fd);
  for (bool word : {false, true}) {
    WordMode(word);
    char line[128];
    // Four bytes before the inaccessible page only 4 of the 10 bytes fit; the loop checks the same
    // outcome in byte and word mode.
    snprintf(line, sizeof line, "mem setf %s %zx", path, Win().page - 4);
    char want[128];
    snprintf(want, sizeof want, "placed 4 bytes from %#lx to %#lx\n",
             static_cast<unsigned long>(kPhysA + Win().page - 4), static_cast<unsigned long>(kPhysA + Win().page - 1));
    EXPECT_EQ(RunText(line).text, want) << word;
    EXPECT_EQ(memcmp(Win().a + Win().page - 4, data, 4), 0);
  }
  // A file that cannot be placed is refused: named, nothing written.
  unlink(path);
  // Sentinel bytes that show the refused setf calls write nothing.
  memset(Win().a + 0x300, 0x33, 8);
  struct Refused {
    std::string line;
    std::string text;
  } const refused[] = {
      {std::string("mem setf ") + path + " 300", std::string("file '") + path + "' not found\n"},
      {"mem setf /tmp 300", std::string("file '/tmp' cannot be read: ") + strerror(EISDIR) + "\n"},
  };
  for (Refused const& c : refused) {
    Result rr = RunText(c.line);
    EXPECT_EQ(rr.text, c.text) << c.line;
    EXPECT_EQ(rr.code, CMD_ILLEGAL_PARAM) << c.line;
  }
  EXPECT_EQ(Win().a[0x300], 0x33);
}

TEST_F(MemTest, ProcessAddressesWithoutAWindow) {
  static uint8_t buffer[64];
  for (int i = 0; i < 64; ++i) buffer[i] = static_cast<uint8_t>(0x40 + i);
  Exec("mem map zcnone");
  char line[64];
  // With no window selected, the address is taken as an address in the test's own process; the
  // buffer is static so it outlives the command.
  snprintf(line, sizeof line, "mem dump %lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(buffer)));
  std::vector<std::string> lines = Lines(RunText(line).text);
  ASSERT_EQ(lines.size(), 8u);   // no "(physical addresses shown)"
  EXPECT_EQ(lines[0], ByteLine(reinterpret_cast<uintptr_t>(buffer), buffer));
  // set writes at the offset left by the last dump, here buffer[0].
  EXPECT_EQ(RunText("mem set 7").code, CMD_OK);
  EXPECT_EQ(buffer[0], 7);
}

TEST_F(MemTest, OtherFormsAndResults) {
  zeltest::ShellCase const cases[] = {
      {"mem set", CMD_ILLEGAL_PARAM, ""},
      {"mem setx", CMD_ILLEGAL_PARAM, ""},
      {"mem setf", CMD_ILLEGAL_PARAM, ""},
      {"mem bogus", CMD_ILLEGAL_PARAM, ""},
      {"mem heap", CMD_OK, "** heap_report not implemented **\n"},
  };
  zeltest::ExpectShellCases(cases);
  Result help = RunText("help mem");
  // rfind at position 0 checks that the help text begins with its usage examples.
  EXPECT_EQ(help.text.rfind("ex. of usage:\n'mem'                   dumps memory from current location.\n", 0), 0u);
  EXPECT_TRUE(Contains(help.text, "\nindication of an unreachable / illegal address (ex. BERR)\n"));
}

}  // namespace
