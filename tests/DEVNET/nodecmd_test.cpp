// The remote shell commands without a remote: the reader of the remote
// framing fed byte by byte, and the argument checks of "node" and "rlogin"
// with a pipe service that refuses every connection.
#include "DEVNET/nodecmd.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "DEVNET/dnpipe.h"
#include "OS/platform/platform.h"
#include "tests/DEVNET/dn_fixture.h"
#include "tests/support/memstream.h"
#include "tests/support/shell_line.h"

namespace nodecmd_test {

TEST(ResponseBuf, ReadsOutputResultAndPrompt) {
  struct Case {
    std::string remote;
    bool interactive;
    std::string shown;
    int status;
  } const cases[] = {
      {"text\n$0\n6>\x1a", false, "text\n", 0},
      {"$3\n5>\x1a", false, "", 3},
      // A prompt without a result line ends the answer with 0.
      {"6>\x1a", false, "6>", 0},
      // A "$" line too long for a result line is output.
      {"$abcdefghijklmnop\n$2\n6>\x1a", false, "$abcdefghijklmnop\n", 2},
      {"costs $5\n$1\n6>\x1a", false, "costs $5\n", 1},
      // Interactive: everything is shown up to the prompt's SUB.
      {"text\n$0\n6>\x1a", true, "text\n$0\n6>", 0},
      // The other node's control bytes, DEL and bytes above 7E are shown
      // escaped, in its output and in a "$" text; line ends and TAB pass.
      {"a\x1b]0;X\x07\x1b[2J\tb\r\n\xc2\x9b\x7f\x08\n$0\n6>\x1a", false,
       "a\\x1B]0;X\\x07\\x1B[2J\tb\r\n\\xC2\\x9B\\x7F\\x08\n", 0},
      {"$\x1b[2J\x9b" "3\n$1\n6>\x1a", false, "$\\x1B[2J\\x9B3\n", 1},
      {"x\x1b[2J\n6>\x1a", true, "x\\x1B[2J\n6>", 0},
  };
  for (Case const& c : cases) {
    zeltest::MemOut out;
    response_buf rb(out.get());
    rb.reset_buf();
    size_t i = 0;
    while (rb.Status() == response_buf::kReading && i < c.remote.size())
      rb.add(static_cast<unsigned char>(c.remote[i++]), c.interactive);
    rb.dump_and_reset();
    EXPECT_EQ(i, c.remote.size()) << c.remote;
    EXPECT_EQ(rb.Status(), c.status) << c.remote;
    EXPECT_EQ(out.Text(), c.shown) << c.remote;
  }
  // The remote's end of input is an error.
  zeltest::MemOut out;
  response_buf rb(out.get());
  rb.reset_buf();
  rb.add('a', false);
  rb.add(EOF, false);
  EXPECT_EQ(rb.Status(), response_buf::kError);
}

int opened = 0;
int RefusingOpen(int, DnPipe**, int) {
  ++opened;
  errno = EACCES;
  return 2;
}
int NoResolve(FILE*) { return 2032; }

TEST(NodeCmd, ArgumentsAndRefusedConnection) {
  NodeCmdInit();
  dntest::TestNetwork net(dntest::NextNetworkNumber());
  DnPipe::SetHooks(RefusingOpen, NoResolve);
  std::string const n = std::to_string(net.Number());
  std::string const own = std::to_string(zelplat::Identity().macid);
  auto illegal = [](std::string const& w) { return "Illegal DeviceNet number or Mac Id: '" + w + "'\n"; };
  std::string const lines[] = {"node " + n + "/" + own + " ver", "node " + n + "/5 ver", "rlogin " + n + "/5"};
  zeltest::ShellCase const cases[] = {
      {"node 7", 2, "Missing argument\n"},
      {"rlogin", 2, "Missing argument\n"},
      {"node 64 ver", 3, illegal("64")},
      {"node 9999/5 ver", 3, illegal("9999/5")},
      {"rlogin x", 3, illegal("x")},
      {lines[0].c_str(), 3, illegal(n + "/" + own)},
      {lines[1].c_str(), 4, "node 5 is busy\n"},
      {lines[2].c_str(), 4, "node 5 is busy\n"},
  };
  zeltest::ExpectShellCases(cases);
  // Only the two valid addresses reached the pipe service.
  EXPECT_EQ(opened, 2);
}

}  // namespace nodecmd_test
