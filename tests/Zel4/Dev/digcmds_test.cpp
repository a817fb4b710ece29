// The "digin" and "digout" grids, the choice of the port, the bit numbering
// with a display offset, and the log line of every bit "digout" sets.
#include "Zel4/Dev/digcmds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "OS/platform/platform.h"
#include "Zel4/Dev/zeldigital.h"
#include "tests/support/log_records.h"
#include "tests/support/shell_line.h"

namespace {

using zeltest::ShellCase;

// A 32-bit port over two host words that can stop answering.
class WordsPort : public Port {
 public:
  bool Operational() const override { return up; }
  WORD GetBit(WORD idx) const override { return (w[idx / 16] >> (idx % 16)) & 1u; }
  WORD GetAt(WORD idx, WORD len) const override {
    WORD v = 0;
    for (WORD i = 0; i < len; ++i) v |= static_cast<WORD>(GetBit(idx + i) << i);
    return v;
  }
  void SetBit(WORD idx, bool on) override {
    if (on)
      w[idx / 16] |= static_cast<WORD>(1u << (idx % 16));
    else
      w[idx / 16] &= static_cast<WORD>(~(1u << (idx % 16)));
  }
  WORD w[2] = {0, 0};
  bool up = true;
};

const std::string kHeader =
    "                 | 1| 2| 3| 4| 5| 6| 7| 8| 9|10|11|12|13|14|15|16|\n"
    "    -------------+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+\n";

// A row label as the grid writes it ("    %-13s|").
std::string Label(const std::string& name) {
  std::string l = "    " + name;
  while (l.size() < 17) l += ' ';
  return l + "|";
}

class DigCmdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DiginCmdInit();
    DigoutCmdInit();
  }
  const std::string board = zelplat::Identity().name;
};

TEST_F(DigCmdTest, DiginShowsNothingWithoutManagersAndOffsetCells) {
  ASSERT_EQ(nullptr, ZelDiginManager::GetNext(nullptr));
  const ShellCase none[] = {{"digin", 0, ""}};
  zeltest::ExpectShellCases(none);

  // First bit 2 of the port, 8 bits, numbering offset 20: 4 empty cells.
  WordsPort* port = new WordsPort;
  port->w[0] = 0x0014;  // port bits 2 and 4: the manager's first and third bit
  ZelDiginManager in(*port, 2, 8, FxPrefix("IOA"), "Digin", "DiPort", 20);
  const ShellCase cases[] = {
      {"digin", 0,
       kHeader + "    IOA          |  |  |  |  | 1| 0| 1| 0| 0| 0| 0| 0|  |  |  |  |\n"},
  };
  zeltest::ExpectShellCases(cases);
  EXPECT_EQ(4u, in.DisplayOffset());
}

TEST_F(DigCmdTest, DigoutAddressesPortsByLabelAndColumn) {
  WordsPort* own = new WordsPort;
  WordsPort* ext = new WordsPort;
  WordsPort* off = new WordsPort;
  ZelDigoutManager boardMgr(*own, 0, 16, FxPrefix(), 0, "Digout", "DoPort");
  ZelDigoutManager extMgr(*ext, 0, 20, FxPrefix("EXT"), 16, "Digout", "DoPort");
  ZelDigoutManager offMgr(*off, 4, 8, FxPrefix("OFF"), 4, "Digout", "DoPort");
  ext->up = false;
  own->w[0] = 0x8000;

  const std::string empty4 = "  |  |  |  |";
  const std::string boardRow = Label(board) + " 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 1|\n";
  const std::string offRow = Label("OFF") + empty4 + " 1| 0| 0| 0| 0| 0| 0| 0|" + empty4 + "\n";
  const std::string extRows = Label("EXT") + " 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| (dead!)\n" +
                              Label("EXT") + " 0| 0| 0| 1|  |  |  |  |  |  |  |  |  |  |  |  | (dead!)\n";
  const std::string boardBit1 = Label(board) + " 1| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 1|\n";

  const ShellCase cases[] = {
      {"digout OFF 5 1", 0, kHeader + offRow},
      {"digout off 4 1", 3, "out of range\n"},
      {"digout OFF 13 1", 3, "out of range\n"},
      {"digout EXT 20 1", 0, kHeader + extRows},
      {"digout EXT 21 1", 3, "out of range\n"},
      {"digout EXT 0 1", 3, "out of range\n"},
      {"digout NOPE 1 1", 2, "port not found\n"},
      {"digout 1 1", 0, kHeader + boardBit1},
      {"digout 1 0", 0, kHeader + boardRow},
      {"digout", 0, kHeader + offRow + extRows + boardRow},
  };
  zeltest::ExpectShellCases(cases);
  EXPECT_EQ(0x0010, off->w[0]) << "bit 5 with display offset 4 is the manager's first bit, port bit 4";
  EXPECT_EQ(0x0008, ext->w[1]) << "column 20 is port bit 19";
}

// A bit or a value that is not a whole number as typed, or a value other
// than 0 and 1, is refused with a message naming the word: no bit changes.
TEST_F(DigCmdTest, DigoutRefusesWordsThatAreNoBitOrValue) {
  WordsPort* port = new WordsPort;
  ZelDigoutManager mgr(*port, 0, 16, FxPrefix("RF"), 0, "Digout", "DoPort");
  const std::string bit5 = Label("RF") + " 0| 0| 0| 0| 1| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0|\n";
  const ShellCase cases[] = {
      {"digout RF 4 2", 3, "'2' is out of range (0 to 1)\n"},
      {"digout RF 4 -1", 3, "'-1' is out of range (0 to 1)\n"},
      {"digout RF 4 on", 3, "'on' is not a whole number\n"},
      {"digout RF 4 1.0", 3, "'1.0' is not a whole number\n"},
      {"digout RF four 1", 3, "'four' is not a whole number\n"},
      {"digout RF 4x 1", 3, "'4x' is not a whole number\n"},
      {"digout RF 99999999999 1", 3, "'99999999999' is out of range (-2147483648 to 2147483647)\n"},
      {"digout RF 0x5 0x1", 0, kHeader + bit5},   // C notation: hexadecimal
  };
  zeltest::ExpectShellCases(cases);
  EXPECT_EQ(0x0010, port->w[0]) << "only the last line set a bit";
}

TEST_F(DigCmdTest, DigoutWithoutBoardManagerFindsNoPort) {
  ZelDigoutManager extMgr(*new WordsPort, 0, 8, FxPrefix("EXT"), 0, "Digout", "DoPort");
  const ShellCase cases[] = {{"digout 1 1", 2, "port not found\n"}};
  zeltest::ExpectShellCases(cases);
}

TEST_F(DigCmdTest, DigoutLogsEveryBitItSetsWithTheSession) {
  zeltest::LogRecords log;
  log.Forget();
  WordsPort* port = new WordsPort;
  ZelDigoutManager mgr(*port, 0, 8, FxPrefix("LOGP"), 0, "Digout", "DoPort");
  // Taken by the output device: digout writes past it all the same.
  ASSERT_NE(nullptr, mgr.Create("LOGP/Digout3"));

  std::thread session([] {
    UserCmd::SetSessionOrigin("telnet 127.0.0.1");
    FILE* out = tmpfile();
    EXPECT_EQ(0, zeltest::RunLine("digout LOGP 3 1", nullptr, out));
    EXPECT_EQ(3, zeltest::RunLine("digout LOGP 9 1", nullptr, out));
    std::fclose(out);
  });
  session.join();
  EXPECT_EQ(0x0004, port->w[0]);
  EXPECT_TRUE(log.WaitFor("digout", "LOGP bit 3 set to 1 (port bit 2) by telnet 127.0.0.1"));
  Log::Flush(10000);
  EXPECT_EQ(1, log.Count("LOGP bit")) << "a refused line logs nothing";
}

}  // namespace
