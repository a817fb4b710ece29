// Telnet server on 127.0.0.1 with an ephemeral port, driven by raw TCP
// clients: banner, commands and their framing, relay under back-pressure,
// disconnects, refusals, the listening socket's retries and the login.
#include "sysutil/USERCMD/telnet.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OS/log.h"
#include "OS/threads.h"
#include "tests/support/log_records.h"
#include "tests/support/proc_counts.h"
#include "tests/support/pty.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"
#include "sysutil/USERCMD/appinfo.h"
#include "sysutil/USERCMD/callcmd.h"
#include "sysutil/USERCMD/ftcmd.h"
#include "sysutil/USERCMD/session.h"
#include "sysutil/USERCMD/sockutil.h"
#include "sysutil/USERCMD/stdcmds.h"
#include "sysutil/USERCMD/telnet_password.h"
#include "sysutil/USERCMD/usercmd.h"
#include "OS/locks.h"

namespace {

int const kMacSetting = [] {
  setenv("ZEL_SIM_MACID", "17", 1);
  return 0;
}();

// What a client sees after each command: the terminal turns "\n" into CR LF.
std::string const kPrompt = "17>\x1a";

// "ztecho <word>": prints "reply-<word>;", result 0.
class TelEchoCmd : public UserCmd {
 public:
  TelEchoCmd() : UserCmd("ztecho", "<word>") {}
  int Execute(TokenList& w, FILE*, FILE* out) override {
    fprintf(out, "reply-%s;\n", w.Count() > 1 ? w[1] : "");
    return 0;
  }
};

// "ztbig <lines>": prints numbered lines of 50 characters.
class TelBigCmd : public UserCmd {
 public:
  TelBigCmd() : UserCmd("ztbig", "<lines>") {}
  int Execute(TokenList& w, FILE*, FILE* out) override {
    long n = w.Count() > 1 ? atol(w[1]) : 0;
    for (long i = 0; i < n; ++i) fprintf(out, "%06ld %s\n", i, BigLine());
    return 0;
  }
  static char const* BigLine() { return "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH"; }
};

// "ztmute <on|off> <lines> [said]": turns the echo of its terminal off or
// on (with "said" it tells the session so), then prints numbered lines as
// ztbig does.
class TelMuteCmd : public UserCmd {
 public:
  TelMuteCmd() : UserCmd("ztmute", "<on|off> <lines> [said]") {}
  int Execute(TokenList& w, FILE* in, FILE* out) override {
    termios t{};
    if (w.Count() < 3 || tcgetattr(fileno(in), &t) != 0) return 4;
    if (strcmp(w[1], "on") == 0)
      t.c_lflag |= ECHO;
    else
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(fileno(in), TCSANOW, &t) != 0) return 4;
    if (w.Count() > 3) UserCmdTask::TerminalChanged();
    for (long i = 0, n = atol(w[2]); i < n; ++i) fprintf(out, "%06ld %s\n", i, TelBigCmd::BigLine());
    return 0;
  }
};

// "ztorigin": prints "origin-<session origin>;".
class TelOriginCmd : public UserCmd {
 public:
  TelOriginCmd() : UserCmd("ztorigin", "") {}
  int Execute(TokenList&, FILE*, FILE* out) override {
    fprintf(out, "origin-%s;\n", UserCmd::SessionOrigin());
    return 0;
  }
};

void RegisterCommands() {
  static TelEchoCmd echo;
  static TelBigCmd big;
  static TelMuteCmd mute;
  static TelOriginCmd origin;
  FtpCmdInit();
}

using Records = zeltest::LogRecords;

class Client {
 public:
  explicit Client(unsigned short port) : fd(sockutil_connect(htonl(INADDR_LOOPBACK), htons(port))) {}
  // A client from another loopback address (host order, e.g. 127.0.0.2).
  Client(unsigned short port, uint32_t from) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0))
      Close();
  }
  struct Adopt {};
  Client(int socket, Adopt) : fd(socket) {}
  ~Client() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  bool Send(std::string const& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size(); }
  // Reads until `want` has appeared after position from, the peer closes or
  // the time-out passes.
  bool ReadUntil(std::string const& want, size_t from = 0, int timeoutMs = 20000) {
    return zeltest::ReadFdUntil(fd, got, closed, [&] { return got.find(want, from) != std::string::npos; }, timeoutMs);
  }
  // True when the peer closed the connection within the time-out.
  bool WaitClosed(int timeoutMs = 20000) {
    return zeltest::ReadFdUntil(fd, got, closed, [&] { return closed; }, timeoutMs);
  }
  int fd;
  std::string got;
  bool closed = false;
};

bool WaitSessions(int n, int timeoutMs = 20000) {
  for (int i = 0; i < timeoutMs / 10 && AdmCmdServ::Sessions() != n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return AdmCmdServ::Sessions() == n;
}

std::string Banner() {
  std::string stars(80, '*');
  return stars + "\r\n\r\n     Welcome to the TST application version 7.8.9\r\n"
                 "     Build date Jan  2 2031 01:02:03\r\n     a notice line\r\n\r\n" +
         stars + "\r\n\r\n";
}

class TelnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterCommands();
    appinfo::Set("TST", 7, 8, 9, 1);
    appinfo::SetBuild("Jan  2 2031", "01:02:03");
    appinfo::SetNotice("a notice line");
  }
  void TearDown() override {
    server.reset();
    // Every session ends once its client is gone.
    EXPECT_TRUE(WaitSessions(0));
  }
  void Start(std::string const& hash = "", uint32_t loginTimeoutS = 30) {
    TelnetSettings s;
    s.address = htonl(INADDR_LOOPBACK);
    s.port = 0;
    s.passwordHash = hash;
    s.loginTimeoutS = loginTimeoutS;
    server = std::make_unique<AdmCmdServ>(10, s);
    ASSERT_TRUE(server->WaitListening(20000));
    port = server->BoundPort();
    ASSERT_NE(port, 0);
  }
  std::unique_ptr<AdmCmdServ> server;
  unsigned short port = 0;
};

TEST_F(TelnetTest, BannerPromptAndCommandFraming) {
  Start();
  Client c(port);
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(c.ReadUntil(kPrompt)) << c.got;
  EXPECT_EQ(c.got, Banner() + kPrompt);
  size_t mark = c.got.size();
  ASSERT_TRUE(c.Send("ztecho hello\n"));
  // Echo of the line by the terminal, the output, the result and the prompt.
  ASSERT_TRUE(c.ReadUntil("$0\r\n" + kPrompt, mark)) << c.got;
  EXPECT_EQ(c.got.substr(mark), "ztecho hello\r\nreply-hello;\r\n$0\r\n" + kPrompt);
  mark = c.got.size();
  ASSERT_TRUE(c.Send("nosuch\n"));
  ASSERT_TRUE(c.ReadUntil("$1\r\n" + kPrompt, mark)) << c.got;
  EXPECT_NE(c.got.find("Unknown command: 'nosuch'.", mark), std::string::npos);
}

TEST_F(TelnetTest, SessionOriginNamesThePeer) {
  Start();
  Client c(port);
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(c.ReadUntil(kPrompt)) << c.got;
  size_t mark = c.got.size();
  ASSERT_TRUE(c.Send("ztorigin\n"));
  ASSERT_TRUE(c.ReadUntil("$0\r\n" + kPrompt, mark)) << c.got;
  EXPECT_NE(c.got.find("origin-telnet 127.0.0.1;", mark), std::string::npos) << c.got;
}

// A telnet client in line mode ends its lines with CR LF and sends a CR of
// its own as CR NUL: each is one line end, so each line gets one result and
// one prompt, also when the CR and the LF come in separate segments.
TEST_F(TelnetTest, CrLfAndCrNulEndOneLine) {
  Start();
  Client c(port);
  ASSERT_TRUE(c.ReadUntil(kPrompt));
  size_t const mark = c.got.size();
  std::vector<std::vector<std::string>> const lines = {
      {"ztecho a\r\n"}, {"ztecho b\r", "\n"}, {"ztecho c\r", std::string(1, '\0')}, {"ztecho d\n"}};
  std::string want;
  for (auto const& pieces : lines) {
    size_t const from = c.got.size();
    for (auto const& piece : pieces) {
      ASSERT_TRUE(c.Send(piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(c.ReadUntil("$0\r\n" + kPrompt, from)) << c.got.substr(mark);
    char const word = pieces[0][7];
    want += std::string("ztecho ") + word + "\r\nreply-" + word + ";\r\n$0\r\n" + kPrompt;
  }
  EXPECT_EQ(c.got.substr(mark), want);
}

// The stock telnet client offers its options when it connects to port 23,
// sends IAC IAC for a byte 0xFF, and for Ctrl-C sends IAC IP and a timing
// mark, then shows nothing until the mark is answered.
TEST_F(TelnetTest, StockClientIsRefusedItsOptionsAndGetsItsCtrlC) {
  Start();
  Client c(port);
  ASSERT_TRUE(c.ReadUntil(kPrompt));
  size_t mark = c.got.size();
  std::string const offers = "\xff\xfd\x26\xff\xfb\x26\xff\xfd\x03\xff\xfb\x18\xff\xfb\x1f\xff\xfd\x05";
  std::string const refusals = "\xff\xfc\x26\xff\xfe\x26\xff\xfc\x03\xff\xfe\x18\xff\xfe\x1f\xff\xfc\x05";
  ASSERT_TRUE(c.Send(offers));
  ASSERT_TRUE(c.Send("ztecho a\xff\xff" "b\r\n"));
  ASSERT_TRUE(c.ReadUntil("$0\r\n" + kPrompt, mark)) << ::testing::PrintToString(c.got.substr(mark));
  // Nothing of the offers reached the session; the 0xFF of its echo and
  // output comes doubled.
  EXPECT_EQ(c.got.substr(mark), refusals + "ztecho a\xff\xff" "b\r\nreply-a\xff\xff" "b;\r\n$0\r\n" + kPrompt)
      << ::testing::PrintToString(c.got.substr(mark));

  mark = c.got.size();
  ASSERT_TRUE(c.Send("zthalf\xff\xf4\xff\xfd\x06"));
  ASSERT_TRUE(c.ReadUntil(kPrompt, mark)) << ::testing::PrintToString(c.got.substr(mark));
  size_t const answer = c.got.find("\xff\xfb\x06", mark);
  EXPECT_LT(answer, c.got.find(kPrompt, mark)) << ::testing::PrintToString(c.got.substr(mark));
  size_t const after = c.got.size();
  ASSERT_TRUE(c.Send("ztecho after\r\n"));
  ASSERT_TRUE(c.ReadUntil("$0\r\n" + kPrompt, after)) << ::testing::PrintToString(c.got.substr(mark));
  EXPECT_NE(c.got.find("reply-after;", after), std::string::npos);
  EXPECT_EQ(c.got.find("Unknown command", mark), std::string::npos) << ::testing::PrintToString(c.got.substr(mark));

  // A Synch: IAC in the stream, its DM as urgent data.
  mark = c.got.size();
  ASSERT_TRUE(c.Send("\xff"));
  ASSERT_EQ(send(c.fd, "\xf2", 1, MSG_OOB | MSG_NOSIGNAL), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(c.Send("ztecho synch\r\n"));
  ASSERT_TRUE(c.ReadUntil("$0\r\n" + kPrompt, mark)) << ::testing::PrintToString(c.got.substr(mark));
  EXPECT_EQ(c.got.substr(mark), "ztecho synch\r\nreply-synch;\r\n$0\r\n" + kPrompt);
}

// Answers to a client that does not read for a while wait behind the
// output already on its way and lose nothing of it.
// Gives the listening socket of this process on port a small send buffer,
// which the sockets of its clients inherit, so that the server's output to
// a client that does not read backs up in the relay soon.
bool ShrinkSendBuffers(unsigned short port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool done = false;
  while (dirent* e = readdir(dir)) {
    int const fd = atoi(e->d_name);
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (fd <= 2 || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 || ntohs(a.sin_port) != port)
      continue;
    int const size = 4096;
    done = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
  }
  closedir(dir);
  return done;
}

TEST_F(TelnetTest, AnswersToASlowReaderComeWithTheWholeOutput) {
  Start();
  ASSERT_TRUE(ShrinkSendBuffers(port));
  Client c(port);
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(c.ReadUntil(kPrompt));
  size_t const mark = c.got.size();
  int const lines = 6000;
  int const marks = 300;
  ASSERT_TRUE(c.Send("ztbig " + std::to_string(lines) + "\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string asks;
  for (int i = 0; i < marks; ++i) asks += "\xff\xfd\x06\xff\xf6";
  ASSERT_TRUE(c.Send(asks));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string const will = "\xff\xfb\x06", yes = "\r\n[Yes]\r\n";
  ASSERT_TRUE(c.ReadUntil("$0\r\n" + kPrompt, mark, 120000));
  // The answers to bytes sent before a line come before its echo.
  ASSERT_TRUE(c.Send("ztecho end\n"));
  ASSERT_TRUE(c.ReadUntil("reply-end;\r\n$0\r\n" + kPrompt, mark, 20000));
  std::string seen = c.got.substr(mark);
  auto const take = [&seen](std::string const& what) {
    int n = 0;
    for (size_t at; (at = seen.find(what)) != std::string::npos; ++n) seen.erase(at, what.size());
    return n;
  };
  EXPECT_EQ(take(will), marks);
  EXPECT_EQ(take(yes), marks);
  std::string want = "ztbig " + std::to_string(lines) + "\r\n";
  char line[80];
  for (int i = 0; i < lines; ++i) {
    snprintf(line, sizeof line, "%06d %s\r\n", i, TelBigCmd::BigLine());
    want += line;
  }
  want += "$0\r\n" + kPrompt + "ztecho end\r\nreply-end;\r\n$0\r\n" + kPrompt;
  ASSERT_EQ(seen.size(), want.size());
  EXPECT_TRUE(seen == want);
}

TEST_F(TelnetTest, ClientDisconnectEndsItsSession) {
  Records log;
  Start();
  {
    Client c(port);
    ASSERT_TRUE(c.ReadUntil(kPrompt));
    EXPECT_TRUE(WaitSessions(1));
  }
  EXPECT_TRUE(WaitSessions(0));
  EXPECT_TRUE(log.WaitCount(" => ", 1)) << log.All();
  Log::Flush(10000);
  std::lock_guard<Mutex> g(log.lock);
  bool found = false;
  for (auto const& r : log.seen)
    if (r.source == "AdmCmdServer" && (r.text == "EOF on input => Client is closing user command session" ||
                                       r.text == "Error reading input => Lost connection to client"))
      found = true;
  EXPECT_TRUE(found);
}

using zeltest::PtyCount;
using zeltest::ThreadCount;

TEST_F(TelnetTest, EndlessCommandsEndWithTheirClients) {
  SleepCmdInit();
  RepeatCmdInit();
  CallCmdInit();
  HelpCmdInit();
  ScratchDir scratch("zctel");
  ASSERT_FALSE(scratch.path.empty());
  std::string const batch = scratch.path + "/slow.bat";
  std::ofstream(batch) << "sleep 4294967294\nsleep 4294967294\n";
  Start();
  size_t const threads = ThreadCount();
  size_t const ptys = PtyCount();
  char const* const lines[] = {
      "ft get /dev/zero\n",                 // writes without end
      "repeat 100000000 help\n",            // writes without end
      "sleep 4294967294\n",                 // 49 days
      "!repeat 100000000 sleep 1000\n",     // pauses, output discarded
      "call ",                              // a batch file that sleeps
      "!ft getbin /dev/zero\n",             // encodes without end, output discarded
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (char const* line : lines) {
    clients.push_back(std::make_unique<Client>(port));
    Client& c = *clients.back();
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(c.ReadUntil(kPrompt)) << c.got;
    std::string text = line;
    if (text == "call ") text += batch + "\n";
    ASSERT_TRUE(c.Send(text));
    text.pop_back();
    ASSERT_TRUE(c.ReadUntil(text + "\r\n")) << c.got;
  }
  size_t const n = sizeof lines / sizeof lines[0];
  ASSERT_TRUE(WaitSessions(static_cast<int>(n)));
  EXPECT_GE(ThreadCount(), threads + n);
  EXPECT_GE(PtyCount(), ptys + n);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  clients.clear();
  auto const start = std::chrono::steady_clock::now();
  auto gone = [&] { return AdmCmdServ::Sessions() == 0 && ThreadCount() <= threads && PtyCount() <= ptys; };
  while (!gone() && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone()) << AdmCmdServ::Sessions() << " sessions, " << ThreadCount() << " threads (" << threads
                      << " before), " << PtyCount() << " pseudo-terminals (" << ptys << " before)";
}

TEST_F(TelnetTest, ManyLinesAtOnceAllRunInOrder) {
  Start();
  Client c(port);
  ASSERT_TRUE(c.ReadUntil(kPrompt));
  std::string burst;
  int const n = 3000;   // more than the terminal and socket buffers hold
  for (int i = 0; i < n; ++i) burst += "ztecho " + std::to_string(i) + "\n";
  ASSERT_TRUE(c.Send(burst));
  ASSERT_TRUE(c.ReadUntil("reply-" + std::to_string(n - 1) + ";", 0, 60000)) << c.got.size();
  // The terminal echoes the lines still coming in wherever the output
  // breaks its lines: only each reply up to its ";" stays in one piece.
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    pos = c.got.find("reply-" + std::to_string(i) + ";", pos);
    ASSERT_NE(pos, std::string::npos) << i;
  }
  EXPECT_EQ(c.got.find("Unknown command"), std::string::npos);
}

// "ft put" through the terminal: control characters that a terminal would
// take for signals, flushes or editing arrive as bytes, SUB ends the file at
// once without a line end after it, and the line typed ahead after it still
// runs.
TEST_F(TelnetTest, FtPutEndedBySubStoresEveryByte) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  std::string const file = scratch.path + "/put.txt";
  Start();
  Client c(port);
  ASSERT_TRUE(c.ReadUntil(kPrompt));
  size_t mark = c.got.size();
  // ^C, ^\\, ^V, ^W, ^R, ^O, ^S, ^Q raw; ESC "Z" and ESC "[" give SUB and ESC.
  std::string const sent = "alpha\nbeta\x03gamma\x1c\n\x16\x17\x12\x0f\x13\x11\x1bZ\x1b[omega\x1a";
  std::string const stored = "alpha\nbeta\x03gamma\x1c\n\x16\x17\x12\x0f\x13\x11\x1a\x1bomega";
  ASSERT_TRUE(c.Send("ft put " + file + "\n" + sent + "ztecho after\n"));
  ASSERT_TRUE(c.ReadUntil("reply-after;", mark)) << c.got.substr(mark);
  size_t result = c.got.find("$0\r\n" + kPrompt, mark);
  EXPECT_LT(result, c.got.find("reply-after;", mark)) << c.got.substr(mark);
  std::ifstream in(file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, stored);
}

TEST_F(TelnetTest, LargeOutputToASlowReaderArrivesWhole) {
  Start();
  Client c(port);
  ASSERT_TRUE(c.ReadUntil(kPrompt));
  size_t mark = c.got.size();
  int const lines = 6000;   // about 320 kB
  ASSERT_TRUE(c.Send("ztbig " + std::to_string(lines) + "\n"));
  // Not reading for a while fills the socket buffers: the relay must keep
  // what it could not write.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(c.ReadUntil("$0\r\n" + kPrompt, mark, 120000));
  std::string want = "ztbig " + std::to_string(lines) + "\r\n";
  char line[80];
  for (int i = 0; i < lines; ++i) {
    snprintf(line, sizeof line, "%06d %s\r\n", i, TelBigCmd::BigLine());
    want += line;
  }
  want += "$0\r\n" + kPrompt;
  std::string seen = c.got.substr(mark);
  ASSERT_EQ(seen.size(), want.size());
  EXPECT_TRUE(seen == want);
}

TEST_F(TelnetTest, ConcurrentClientsGetTheirOwnReplies) {
  Start();
  int const clients = 6;
  int const commands = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      Client c(port);
      if (!c.ReadUntil(kPrompt)) return;
      for (int i = 0; i < commands; ++i) {
        std::string token = "c" + std::to_string(k) + "n" + std::to_string(i);
        size_t mark = c.got.size();
        if (!c.Send("ztecho " + token + "\n")) return;
        if (!c.ReadUntil("$0\r\n" + kPrompt, mark)) return;
        if (c.got.substr(mark) != "ztecho " + token + "\r\nreply-" + token + ";\r\n$0\r\n" + kPrompt) return;
      }
      good++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), clients);
}

TEST_F(TelnetTest, StoppingTheServerClosesItsClients) {
  Start();
  Client a(port);
  Client b(port);
  ASSERT_TRUE(a.ReadUntil(kPrompt));
  ASSERT_TRUE(b.ReadUntil(kPrompt));
  server.reset();
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(WaitSessions(0));
}

// Occupies every free descriptor below `limit` except `leave` of them.
class DescriptorFill {
 public:
  DescriptorFill(int limit, int leave) {
    std::vector<int> all;
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      if (fd >= limit) {
        close(fd);
        break;
      }
      all.push_back(fd);
    }
    // Free the highest ones.
    for (int i = 0; i < leave && !all.empty(); ++i) {
      close(all.back());
      all.pop_back();
    }
    fds = all;
  }
  ~DescriptorFill() {
    for (int fd : fds) close(fd);
  }
  std::vector<int> fds;
};

TEST_F(TelnetTest, DescriptorsBeyondTheRelayTableAreRefused) {
  Records log;
  Start();
  struct Case {
    int leave;          // free descriptors below 150 when the client comes
    char const* text;   // part of the logged refusal
  } const cases[] = {
      {0, "client refused: descriptor"},          // the client socket itself
      {1, "client refused: partner descriptor"},  // its pseudo-terminal master
  };
  for (auto const& c : cases) {
    int before = log.Count(c.text);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    {
      DescriptorFill fill(SocketServer::kRelaySize, c.leave);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_TRUE(log.WaitCount(c.text, before + 1)) << log.All();
    }
    Client refused(fd, Client::Adopt{});
    EXPECT_TRUE(refused.WaitClosed()) << c.text;
    EXPECT_TRUE(WaitSessions(0));
  }
  // The server goes on.
  Client ok(port);
  EXPECT_TRUE(ok.ReadUntil(kPrompt));
}

// A server started while more than 1,023 descriptors are open gets a
// listening socket and a wake-up pipe beyond what select() can watch; it
// listens and serves all the same.
TEST_F(TelnetTest, ServerMadeWithManyDescriptorsOpenServes) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 1100) {
    lim.rlim_cur = lim.rlim_max < 1100 ? lim.rlim_max : 1100;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 1100) GTEST_SKIP() << "no room for 1100 descriptors";
  {
    DescriptorFill fill(1040, 0);
    Start();
  }
  Client c(port);
  ASSERT_GE(c.fd, 0);
  EXPECT_TRUE(c.ReadUntil(kPrompt)) << c.got;
}

TEST_F(TelnetTest, ClientWithoutPseudoTerminalIsRefused) {
  Records log;
  Start();
  {
    // A first client, so that nothing the server thread does for a client
    // is done for the first time while descriptors are short.
    Client warm(port);
    ASSERT_TRUE(warm.ReadUntil(kPrompt));
  }
  ASSERT_TRUE(WaitSessions(0));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  bool closed = false;
  {
    // One descriptor left: the accepted socket takes it, the pseudo-terminal
    // finds none. Nothing here may need a descriptor of its own.
    rlimit low = saved;
    low.rlim_cur = SocketServer::kRelaySize;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    DescriptorFill fill(SocketServer::kRelaySize, 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd p{fd, POLLIN, 0};
      char b;
      closed = poll(&p, 1, 20000) == 1 && recv(fd, &b, 1, 0) <= 0;
    }
    setrlimit(RLIMIT_NOFILE, &saved);
  }
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(log.WaitCount("no pseudo-terminal", 1)) << log.All();
  EXPECT_EQ(AdmCmdServ::Sessions(), 0);
  Client ok(port);
  EXPECT_TRUE(ok.ReadUntil(kPrompt));
}

TEST_F(TelnetTest, BusyPortIsRetriedUntilFree) {
  Records log;
  int busy = sockutil_listen_on(htonl(INADDR_LOOPBACK), 0);
  ASSERT_GE(busy, 0);
  unsigned short p = ntohs(sockutil_port(busy));
  TelnetSettings s;
  s.address = htonl(INADDR_LOOPBACK);
  s.port = p;
  server = std::make_unique<AdmCmdServ>(10, s);
  std::string text = "bind() on port " + std::to_string(p) + " returned " + std::to_string(EADDRINUSE);
  ASSERT_TRUE(log.WaitCount(text, 1)) << log.All();
  EXPECT_EQ(server->BoundPort(), 0);
  server->SetRetryDelay(20);
  ASSERT_TRUE(log.WaitCount(text, 3)) << log.All();
  close(busy);
  ASSERT_TRUE(server->WaitListening(20000));
  EXPECT_EQ(server->BoundPort(), p);
  Client c(p);
  EXPECT_TRUE(c.ReadUntil(kPrompt));
}

// ------------------------------------------------------------------ login

uint8_t const kSalt[] = {0x5a, 0x17, 0x00, 0xff, 0x10, 0x20};

// While the terminal does not echo (the password prompt) the server offers
// its echo, so that a client which echoes locally stops; it withdraws the
// offer once the terminal echoes again, when the client agreed.
std::string const kOffer = "\xff\xfb\x01", kWithdrawal = "\xff\xfc\x01";
// The answers of a telnet client: agreement and the acknowledgement.
std::string const kAgree = "\xff\xfd\x01", kAcknowledge = "\xff\xfe\x01";
// What a client sees first.
std::string const kAsked = kOffer + "Password: ";

// What a client that agreed to the offer saw, with the withdrawal taken out.
// It comes once the login ended, after the last refusal and before the
// banner: the relay puts it before the first output it reads once the echo
// is back, which may be the line end after the password (or, typed ahead,
// the last question). A withdrawal missing or elsewhere is shown as such.
std::string WithdrawnAfterLogin(std::string const& got) {
  std::string const refused = "Login incorrect\r\n";
  size_t const w = got.find(kWithdrawal);
  size_t const last = got.rfind(refused);
  if (w == std::string::npos || w > got.find('*') || (last != std::string::npos && w < last + refused.size()))
    return "(withdrawal missing or misplaced) " + got;
  return got.substr(0, w) + got.substr(w + kWithdrawal.size());
}

// The relay follows the terminal's echo that a command changes (offer before
// the next prompt, withdrawal once it echoes again; before the command's
// output when the command says so), and reads the echo once per prompt, not
// at every piece of a long output.
TEST_F(TelnetTest, EchoChangedByACommandIsFollowedOncePerPrompt) {
  Start();
  Client c(port);
  ASSERT_TRUE(c.ReadUntil(kPrompt));
  struct Step {
    char const* line;
    std::string command;   // to the client before the next prompt
    std::string before;    // ... and before this output
  } const steps[] = {
      {"ztmute off 300\n", kOffer, kPrompt},
      {"ztmute on 300\n", kWithdrawal, kPrompt},
      {"ztmute off 300 said\n", kOffer, "000000 "},
      {"ztmute on 300 said\n", kWithdrawal, "000000 "},
  };
  for (auto const& st : steps) {
    SCOPED_TRACE(st.line);
    size_t mark = c.got.size();
    uint32_t readsBefore = server->TerminalReads();
    ASSERT_TRUE(c.Send(st.line));
    ASSERT_TRUE(c.ReadUntil("000299 " + std::string(TelBigCmd::BigLine()) + "\r\n", mark));
    ASSERT_TRUE(c.ReadUntil(kPrompt, mark));
    std::string seen = c.got.substr(mark);
    // Once, in time (it may come before the end of the output, which the
    // relay may read after the session has written it all).
    size_t cmd = seen.find(st.command);
    EXPECT_LT(cmd, seen.find(st.before)) << ::testing::PrintToString(seen.substr(0, 60));
    EXPECT_EQ(seen.find(st.command, cmd + 1), std::string::npos);
    // About 200 reads of output; the echo is read for the prompt (and
    // where the command said so) alone.
    EXPECT_LE(server->TerminalReads() - readsBefore, 2u);
    // As the stock client: it agrees to the offer (and acknowledges the
    // withdrawal).
    ASSERT_TRUE(c.Send(st.command == kOffer ? kAgree : kAcknowledge));
  }
  // This server's warning of no login is not left for the next test.
  Log::Flush(10000);
}

TEST_F(TelnetTest, NoLoginIsWarnedOnce) {
  Records log;
  Start();
  Client a(port);
  Client b(port);
  ASSERT_TRUE(a.ReadUntil(kPrompt));
  ASSERT_TRUE(b.ReadUntil(kPrompt));
  Log::Flush(10000);
  EXPECT_EQ(log.Count("telnet has no login"), 1);
}

TEST_F(TelnetTest, PasswordAskedBeforeBannerWithoutEcho) {
  Records log;
  Start(telnet_password_hash("s3cret", kSalt, sizeof kSalt, 50));
  Client c(port);
  ASSERT_TRUE(c.ReadUntil("Password: "));
  EXPECT_EQ(c.got, kAsked);
  // As the stock client: it agrees, and acknowledges the withdrawal.
  ASSERT_TRUE(c.Send(kAgree + "s3cret\r\n"));
  ASSERT_TRUE(c.ReadUntil(kPrompt)) << c.got;
  EXPECT_EQ(WithdrawnAfterLogin(c.got), kAsked + "\r\n" + Banner() + kPrompt) << ::testing::PrintToString(c.got);
  size_t mark = c.got.size();
  ASSERT_TRUE(c.Send(kAcknowledge + "ztecho in\n"));
  ASSERT_TRUE(c.ReadUntil("reply-in;\r\n$0\r\n" + kPrompt, mark));
  // The terminal echoes again; the acknowledgement is not answered.
  EXPECT_EQ(c.got.substr(mark), "ztecho in\r\nreply-in;\r\n$0\r\n" + kPrompt)
      << ::testing::PrintToString(c.got.substr(mark));
  Log::Flush(10000);
  EXPECT_EQ(log.Count("telnet has no login"), 0);
  EXPECT_EQ(log.Count("s3cret"), 0);
}

// The terminal does not echo from the first question until the login ends,
// so the offer of the server's echo stays made, and nothing typed ahead
// (after a refusal, during the pause before the next question) is shown.
TEST_F(TelnetTest, PasswordsTypedAheadAreNotShown) {
  struct Case {
    char const* name;
    std::vector<std::string> answers;   // each sent once the one before it was refused
    std::string seen;     // all the client receives (with the withdrawal taken out)
    bool closed;          // refused: the connection closes, the offer still made
  } const cases[] = {
      {"right after one failure", {"wrong1\n", "s3cret\n"},
       kAsked + "\r\nLogin incorrect\r\nPassword: \r\n" + Banner() + kPrompt, false},
      {"right after two failures", {"wrong1\n", "wrong2\n", "s3cret\n"},
       kAsked + "\r\nLogin incorrect\r\nPassword: \r\nLogin incorrect\r\nPassword: \r\n" + Banner() + kPrompt,
       false},
      {"three failures", {"wrong1\n", "wrong2\n", std::string(300, 'L') + "\n"},
       kAsked + "\r\nLogin incorrect\r\nPassword: \r\nLogin incorrect\r\nPassword: \r\nLogin incorrect\r\n", true},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.name);
    Records log;
    Start(telnet_password_hash("s3cret", kSalt, sizeof kSalt, 50));
    Client c(port);
    ASSERT_TRUE(c.ReadUntil("Password: "));
    // As the stock client: it agrees to the offer.
    std::string const wrong = "Login incorrect\r\n";
    size_t mark = 0;
    for (auto const& a : k.answers) {
      ASSERT_TRUE(c.Send((&a == &k.answers[0] ? kAgree : "") + a));
      if (&a == &k.answers.back()) break;
      ASSERT_TRUE(c.ReadUntil(wrong, mark)) << ::testing::PrintToString(c.got);
      mark = c.got.find(wrong, mark) + wrong.size();
    }
    if (k.closed)
      ASSERT_TRUE(c.WaitClosed()) << c.got;
    else
      ASSERT_TRUE(c.ReadUntil(kPrompt, mark)) << ::testing::PrintToString(c.got);
    EXPECT_EQ(k.closed ? c.got : WithdrawnAfterLogin(c.got), k.seen) << ::testing::PrintToString(c.got);
    Log::Flush(10000);
    if (k.closed) {
      EXPECT_TRUE(log.WaitCount("login refused from 127.0.0.1 after 3 failures", 1)) << log.All();
      EXPECT_EQ(log.Count("login failed from 127.0.0.1"), 3);
    }
    EXPECT_EQ(log.Count("wrong"), 0);
    EXPECT_EQ(log.Count("LLLL"), 0);
    EXPECT_EQ(log.Count("s3cret"), 0);
    c.Close();
    server.reset();
    EXPECT_TRUE(WaitSessions(0));
  }
}

TEST_F(TelnetTest, MalformedHashRefusesEveryLogin) {
  Records log;
  Start("pbkdf2-sha256:nonsense");
  Client c(port);
  ASSERT_TRUE(c.ReadUntil("Password: "));
  ASSERT_TRUE(c.Send("\nnonsense\nx\ny\n"));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.got.find(kPrompt), std::string::npos);
  EXPECT_TRUE(log.WaitCount("password hash is malformed", 1)) << log.All();
}

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

uint32_t const kOtherAddress = 0x7f000002;   // 127.0.0.2

TEST_F(TelnetTest, SilentClientIsDisconnectedAfterTheLoginTime) {
  Records log;
  Start(telnet_password_hash("s3cret", kSalt, sizeof kSalt, 50), 1);
  {
    Client c(port);
    ASSERT_TRUE(c.ReadUntil("Password: "));
    auto asked = Clock::now();
    ASSERT_TRUE(c.WaitClosed(10000)) << c.got;
    EXPECT_GE(MsSince(asked), 900);
    // A client that sends plain bytes never answers the offer: it sees
    // the offer alone, and no withdrawal.
    EXPECT_EQ(c.got, kAsked + "\r\nLogin timed out\r\n");
  }
  EXPECT_TRUE(log.WaitCount("login timed out from 127.0.0.1", 1)) << log.All();
  ASSERT_TRUE(WaitSessions(0));
  // The slot serves the next client, who logs in in time.
  Client next(port);
  ASSERT_TRUE(next.ReadUntil("Password: "));
  ASSERT_TRUE(next.Send("s3cret\n"));
  EXPECT_TRUE(next.ReadUntil(kPrompt)) << next.got;
}

TEST_F(TelnetTest, FailedTriesPaceTheNextTryOfThatAddressOnly) {
  Start(telnet_password_hash("s3cret", kSalt, sizeof kSalt, 50));
  Client a(port);
  ASSERT_TRUE(a.ReadUntil("Password: "));
  struct Step {
    long minMs;   // before the next question to the same address
  } const steps[] = {{900}, {1900}};   // doubling
  for (auto const& st : steps) {
    size_t mark = a.got.size();
    ASSERT_TRUE(a.Send("wrong\n"));
    std::string const wrong = "Login incorrect\r\n";
    ASSERT_TRUE(a.ReadUntil(wrong, mark)) << a.got;
    auto failed = Clock::now();
    mark = a.got.find(wrong, mark) + wrong.size();
    // Another address is asked at once meanwhile.
    Client b(port, kOtherAddress);
    ASSERT_GE(b.fd, 0);
    ASSERT_TRUE(b.ReadUntil("Password: ")) << b.got;
    EXPECT_LT(MsSince(failed), st.minMs - 100);
    ASSERT_TRUE(a.ReadUntil("Password: ", mark)) << a.got;
    EXPECT_GE(MsSince(failed), st.minMs);
  }
  size_t mark = a.got.size();
  ASSERT_TRUE(a.Send("s3cret\n"));
  ASSERT_TRUE(a.ReadUntil(kPrompt, mark)) << a.got;
  // The login forgave the address.
  auto now = Clock::now();
  Client again(port);
  ASSERT_TRUE(again.ReadUntil("Password: "));
  EXPECT_LT(MsSince(now), 800);
}

// A client takes kClientDescriptors of the relay table (the session's
// notices take none), so the table's free descriptors hold that many
// clients' worth of sessions. The test's own ends of the connections are
// put above the table, as a remote client's are elsewhere.
TEST_F(TelnetTest, RelayTableHoldsAClientForEachClientsWorthOfDescriptors) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < SocketServer::kRelaySize + 200) GTEST_SKIP() << "no room above the relay table";
  Start();
  // Two spare for descriptors that other threads of the test open.
  int const want = (SocketServer::FreeRelayDescriptors() - 2) / AdmCmdServ::kClientDescriptors;
  ASSERT_GT(want, 10);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < want; ++i) {
    auto c = std::make_unique<Client>(port);
    ASSERT_GE(c->fd, 0);
    int const high = fcntl(c->fd, F_DUPFD_CLOEXEC, SocketServer::kRelaySize + 50);
    ASSERT_GE(high, 0);
    close(c->fd);
    c->fd = high;
    ASSERT_TRUE(c->ReadUntil(kPrompt)) << "client " << i + 1 << " of " << want << ": " << c->got;
    clients.push_back(std::move(c));
  }
  EXPECT_EQ(AdmCmdServ::Sessions(), want);
  // Each still answers.
  Client& last = *clients.back();
  size_t const mark = last.got.size();
  ASSERT_TRUE(last.Send("ztecho last\n"));
  EXPECT_TRUE(last.ReadUntil("reply-last;", mark)) << last.got;
}

TEST_F(TelnetTest, ClientsAtThePromptLeaveSlotsForAnotherAddress) {
  Records log;
  Start(telnet_password_hash("s3cret", kSalt, sizeof kSalt, 50));
  std::vector<std::unique_ptr<Client>> silent;
  std::string refusal;
  for (int i = 0; i < SocketServer::kRelaySize && refusal.empty(); ++i) {
    auto c = std::make_unique<Client>(port);
    ASSERT_GE(c->fd, 0);
    Client& r = *c;
    zeltest::ReadFdUntil(r.fd, r.got, r.closed, [&] { return r.closed || r.got == kAsked; }, 20000);
    if (r.closed)
      refusal = r.got;
    else
      silent.push_back(std::move(c));
    ASSERT_TRUE(r.closed || r.got == kAsked) << i << ": " << r.got;
  }
  EXPECT_EQ(refusal, "Too many logins in progress, try again later\r\n");
  EXPECT_GT(silent.size(), 3u);
  EXPECT_TRUE(log.WaitCount("client from 127.0.0.1 refused: the free slots are kept for other addresses", 1))
      << log.All();
  // The engineer, from another address, still gets a session.
  Client engineer(port, kOtherAddress);
  ASSERT_GE(engineer.fd, 0);
  ASSERT_TRUE(engineer.ReadUntil("Password: ")) << engineer.got;
  ASSERT_TRUE(engineer.Send("s3cret\n"));
  ASSERT_TRUE(engineer.ReadUntil(kPrompt)) << engineer.got;
  size_t mark = engineer.got.size();
  ASSERT_TRUE(engineer.Send("ztecho in\n"));
  EXPECT_TRUE(engineer.ReadUntil("reply-in;", mark));
}

TEST_F(TelnetTest, NulInAPasswordLineIsAWrongPassword) {
  Records log;
  Start(telnet_password_hash("s3cret", kSalt, sizeof kSalt, 50));
  Client c(port);
  ASSERT_TRUE(c.ReadUntil("Password: "));
  ASSERT_TRUE(c.Send(std::string("s3\0cret\n", 8)));
  std::string const wrong = "Login incorrect\r\n";
  ASSERT_TRUE(c.ReadUntil(wrong, 0, 5000)) << c.got;
  size_t mark = c.got.find(wrong) + wrong.size();
  // The next line is read on its own.
  ASSERT_TRUE(c.ReadUntil("Password: ", mark));
  ASSERT_TRUE(c.Send("s3cret\n"));
  ASSERT_TRUE(c.ReadUntil(kPrompt, mark)) << c.got;
  EXPECT_EQ(log.Count("login failed from 127.0.0.1 (1 of 3)"), 1);
}

// The priority of a session thread that shows that status (null: any);
// -1 when none does.
int PriorityOfSessionIn(char const* status) {
  for (pthread_t t = linuxHlpTaskNext(0); t != 0; t = linuxHlpTaskNext(t)) {
    char const* name = linuxHlpTaskName(t);
    char const* now = linuxHlpTaskStatusGet(t);
    if (name && now && strcmp(name, "AdmCmdServer") == 0 && (!status || strcmp(now, status) == 0)) return linuxHlpTaskPri(t);
  }
  return -1;
}

// The priority of the thread named name; -1 when there is none.
int PriorityOfThread(char const* name) {
  for (pthread_t t = linuxHlpTaskNext(0); t != 0; t = linuxHlpTaskNext(t)) {
    char const* n = linuxHlpTaskName(t);
    if (n && strcmp(n, name) == 0) return linuxHlpTaskPri(t);
  }
  return -1;
}

// A server given priority 10 runs its thread, the password check and the
// session at the console session's priority (0, no real-time scheduling):
// what clients make them do never takes real-time time from the cycle.
TEST_F(TelnetTest, ServerAndSessionsRunAtMostAtTheConsolePriority) {
  // Slow enough a hash to be seen at work.
  Start(telnet_password_hash("s3cret", kSalt, sizeof kSalt, 300000));
  EXPECT_EQ(PriorityOfThread("AdmCmdDaemon"), 0);
  Client c(port);
  ASSERT_TRUE(c.ReadUntil("Password: "));
  ASSERT_TRUE(c.Send("s3cret\n"));
  int seen = -1;
  for (auto start = Clock::now(); seen < 0 && MsSince(start) < 20000;) seen = PriorityOfSessionIn("password check");
  EXPECT_EQ(seen, 0);
  ASSERT_TRUE(c.ReadUntil(kPrompt)) << c.got;
  EXPECT_EQ(PriorityOfSessionIn(nullptr), 0);
}

// ------------------------------------------------------------------ pieces

TEST(TelnetLineEnds, CrLfAndCrNulBecomeOneCr) {
  struct Case {
    std::vector<std::string> reads;   // one client, read after read
    std::string passed;               // all that goes to the terminal
  } const cases[] = {
      {{"ls\r\n"}, "ls\r"},
      {{"ls\r", "\n"}, "ls\r"},                       // CR and LF in two reads
      {{"ls\r", std::string(1, '\0')}, "ls\r"},        // CR NUL, split too
      {{std::string("a\r\0b\r\nc\n", 8)}, "a\rb\rc\n"},
      {{"a\n\n", "\r\r\n"}, "a\n\n\r\r"},              // lone LF and a bare CR stay
      {{"\r", "", "\n"}, "\r"},                         // an empty read keeps the CR in mind
      {{"\r", "x", "\n"}, "\rx\n"},                     // an LF after other bytes stays
      {{std::string("\0a\0", 3)}, std::string("\0a\0", 3)},
      {{"ft put f\r\n", "\x1a"}, "ft put f\r\x1a"},
  };
  for (auto const& c : cases) {
    TelnetLineEnds ends;
    std::string passed;
    for (std::string read : c.reads) {
      size_t n = ends.Take(reinterpret_cast<uint8_t*>(read.data()), read.size());
      ASSERT_LE(n, read.size());
      passed += read.substr(0, n);
    }
    EXPECT_EQ(passed, c.passed) << ::testing::PrintToString(c.reads);
  }
}

// What a telnet client sends: commands out and answered, data through.
TEST(TelnetInput, CommandsAreTakenOutAndAnswered) {
  std::string const iac = "\xff";
  std::string const will = "\xff\xfb", wont = "\xff\xfc", doo = "\xff\xfd", dont = "\xff\xfe";
  std::string const nul(1, '\0');
  std::string const echo = "\x01";
  // Not reads: the session's terminal echoes (on) or not (off) from here.
  std::string const on = "<terminal echo on>", off = "<terminal echo off>";
  struct Case {
    char const* what;
    std::vector<std::string> reads;   // one client, read after read
    std::string terminal;             // all that goes to the terminal
    std::string reply;                // all that goes back to the client
  } const cases[] = {
      // What the stock client offers when it connects to port 23.
      {"offers at connect",
       {doo + "\x26" + will + "\x26" + doo + "\x03" + will + "\x18" + will + "\x1f" + will + "\x20" + will +
        "\x21" + will + "\x22" + will + "\x27" + doo + "\x05"},
       "",
       wont + "\x26" + dont + "\x26" + wont + "\x03" + dont + "\x18" + dont + "\x1f" + dont + "\x20" + dont +
           "\x21" + dont + "\x22" + dont + "\x27" + wont + "\x05"},
      {"refusals are not answered", {wont + "\x01" + dont + "\x03" + wont + "\x06" + dont + "\x06"}, "", ""},
      {"timing mark", {doo + "\x06"}, "", will + "\x06"},
      {"timing mark offered", {will + "\x06"}, "", dont + "\x06"},
      {"Ctrl-C of a client in line mode", {iac + "\xf4" + doo + "\x06", "rtc\r\n"}, "\x03rtc\r", will + "\x06"},
      {"IAC IAC is the byte 0xFF", {"a" + iac + iac + "b" + iac, iac + "c"}, "a\xff" "b\xff" "c", ""},
      {"erase character and line", {"ab" + iac + "\xf7" + "c" + iac + "\xf8" + "d"}, "ab\x7f" "c\x15" "d", ""},
      {"are you there", {"x" + iac + "\xf6" + "y"}, "xy", "\r\n[Yes]\r\n"},
      {"dropped commands", {iac + "\xf1" + iac + "\xf2" + iac + "\xf3" + iac + "\xf5" + iac + "\xf9" + iac + "\xf0" +
                            iac + "\xee" + iac + "\xed" + iac + "\xec" + "ok"},
       "ok", ""},
      {"subnegotiation skipped, IAC IAC inside",
       {"a" + iac + "\xfa\x18" + nul + "xt" + iac + iac + "erm" + iac + "\xf0" + "b"}, "ab", ""},
      {"subnegotiation across reads", {"a" + iac, "\xfa", "\x1f" + nul, "\x50" + iac, iac + nul + iac, "\xf0" "b"},
       "ab", ""},
      {"subnegotiation cut short by a command", {iac + "\xfa\x18" + "junk" + iac + "\xf4" + "x"}, "\x03x", ""},
      {"option under way across reads", {"q" + iac, "\xfd", "\x18", "r"}, "qr", wont + "\x18"},
      {"line ends as before", {"ls\r" + nul + "a\r", "\nb\n"}, "ls\ra\rb\n", ""},
      {"a command between CR and LF", {"ls\r" + iac + "\xf1", "\n"}, "ls\r", ""},
      {"plain bytes unchanged", {std::string("abc\x03\x1a\x7f\x80\xfe", 8)}, std::string("abc\x03\x1a\x7f\x80\xfe", 8), ""},
      // The server's echo, offered while the terminal does not echo.
      {"echo offered, agreed, withdrawn and acknowledged",
       {off, doo + echo, "pw\r", on, dont + echo}, "pw\r", will + echo + wont + echo},
      {"echo refused: no withdrawal", {off, dont + echo, on}, "", will + echo},
      {"a refused offer made again at the next prompt", {off, dont + echo, on, off, doo + echo}, "",
       will + echo + will + echo},
      {"the terminal echoes again before the client agreed: withdrawn when it does",
       {off, on, doo + echo, dont + echo}, "", will + echo + wont + echo},
      {"the terminal stops echoing again before the withdrawal is acknowledged: offered when it is",
       {off, doo + echo, on, off, dont + echo, doo + echo}, "", will + echo + wont + echo + will + echo},
      {"a DONT once agreed is acknowledged", {off, doo + echo, dont + echo, on}, "", will + echo + wont + echo},
      {"a DO repeated once agreed is not answered", {off, doo + echo, doo + echo}, "", will + echo},
      {"a DO while the terminal echoes is refused", {doo + echo, off, doo + echo, on, dont + echo, doo + echo}, "",
       wont + echo + will + echo + wont + echo + wont + echo},
      {"a DO unasked while the terminal does not echo is agreed to", {off, dont + echo, doo + echo}, "",
       will + echo + will + echo},
      {"the terminal's echo unchanged: nothing said", {on, off, doo + echo, off, on, on}, "", will + echo + wont + echo},
      {"the client's own echo is refused as before", {off, will + echo, wont + echo}, "", will + echo + dont + echo},
  };
  for (auto const& c : cases) {
    TelnetInput input;
    std::string terminal;
    std::string reply;
    for (std::string read : c.reads) {
      if (read == on || read == off) {
        // The output's way: the terminal's echo, told before a piece.
        uint8_t said[TelnetInput::kCommandSize + 1];
        said[TelnetInput::kCommandSize] = 0xAA;
        size_t n = input.TerminalEcho(read == on, said);
        ASSERT_LE(n, TelnetInput::kCommandSize) << c.what;
        EXPECT_EQ(said[TelnetInput::kCommandSize], 0xAA) << c.what;
        reply += std::string(said, said + n);
        continue;
      }
      std::vector<uint8_t> answer(TelnetInput::ReplyRoom(read.size()) + 1, 0xAA);
      size_t answerLen = 0;
      size_t n = input.Take(reinterpret_cast<uint8_t*>(read.data()), read.size(), answer.data(), &answerLen);
      ASSERT_LE(n, read.size()) << c.what;
      ASSERT_LE(answerLen, TelnetInput::ReplyRoom(read.size())) << c.what;
      EXPECT_EQ(answer[answerLen], 0xAA) << c.what;
      terminal += read.substr(0, n);
      reply += std::string(answer.begin(), answer.begin() + static_cast<long>(answerLen));
    }
    EXPECT_EQ(terminal, c.terminal) << c.what;
    EXPECT_EQ(reply, c.reply) << c.what;
  }
}

TEST(TelnetInput, EscapeOutputDoublesIac) {
  std::string const in("a\xff\xff" "b\xfe\xff", 6);
  std::vector<uint8_t> out(2 * in.size());
  size_t n = TelnetEscapeOutput(reinterpret_cast<uint8_t const*>(in.data()), in.size(), out.data());
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)),
            std::string("a\xff\xff\xff\xff" "b\xfe\xff\xff", 9));
}

TEST(TelnetPassword, Pbkdf2KnownAnswers) {
  struct Case {
    uint32_t iterations;
    char const* hex;
  } const cases[] = {
      {1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (auto const& c : cases) {
    std::string stored = telnet_password_hash("password", reinterpret_cast<uint8_t const*>("salt"), 4, c.iterations);
    EXPECT_EQ(stored, "pbkdf2-sha256:" + std::to_string(c.iterations) + ":73616c74:" + c.hex);
  }
  // A key longer than a SHA-256 block is hashed first.
  std::string longPw(100, 'p');
  std::string stored = telnet_password_hash(longPw.c_str(), kSalt, sizeof kSalt, 3);
  EXPECT_TRUE(telnet_password_check(stored.c_str(), longPw.c_str()));
  EXPECT_FALSE(telnet_password_check(stored.c_str(), std::string(99, 'p').c_str()));
}

TEST(TelnetPassword, CheckAndStoredForms) {
  std::string stored = telnet_password_hash("pw", kSalt, sizeof kSalt, 10);
  EXPECT_TRUE(telnet_hash_valid(stored.c_str()));
  EXPECT_TRUE(telnet_password_check(stored.c_str(), "pw"));
  EXPECT_FALSE(telnet_password_check(stored.c_str(), "pW"));
  EXPECT_FALSE(telnet_password_check(stored.c_str(), ""));
  std::string key = stored.substr(stored.rfind(':') + 1);
  char const* bad[] = {
      "",
      "pbkdf2-sha256",
      "pbkdf2-sha1:10:00:00",
      "pbkdf2-sha256:0:5a17:",
      "pbkdf2-sha256:10000001:5a17:",
      "pbkdf2-sha256:010:5a17:",
      "pbkdf2-sha256:10::",
      "pbkdf2-sha256:10:5g17:",
      "pbkdf2-sha256:10:5a1:",
  };
  for (char const* b : bad) {
    std::string s = b;
    if (s.size() > 16 && s.back() == ':') s += key;
    EXPECT_FALSE(telnet_hash_valid(s.c_str())) << s;
    EXPECT_FALSE(telnet_password_check(s.c_str(), "pw")) << s;
  }
  std::string shortKey = stored.substr(0, stored.size() - 2);
  EXPECT_FALSE(telnet_hash_valid(shortKey.c_str()));
  EXPECT_FALSE(telnet_hash_valid((stored + "0").c_str()));
  std::string longSalt = "pbkdf2-sha256:10:" + std::string(130, 'a') + ":" + key;
  EXPECT_FALSE(telnet_hash_valid(longSalt.c_str()));
}

TEST(TelnetSettingsTest, FromEnvironment) {
  struct Case {
    char const* addr;
    char const* port;
    char const* addrWant;
    unsigned portWant;
  } const cases[] = {
      {nullptr, nullptr, "127.0.0.1", 23},   // the simulated board's defaults
      {"10.1.2.3", "2323", "10.1.2.3", 2323},
      {"0.0.0.0", "0", "0.0.0.0", 0},
      {"10.1.2", "65536", "127.0.0.1", 23},
      {"bogus", "23x", "127.0.0.1", 23},
      {"", "-1", "127.0.0.1", 23},
  };
  for (auto const& c : cases) {
    if (c.addr) setenv("ZEL_TELNET_ADDR", c.addr, 1); else unsetenv("ZEL_TELNET_ADDR");
    if (c.port) setenv("ZEL_TELNET_PORT", c.port, 1); else unsetenv("ZEL_TELNET_PORT");
    setenv("ZEL_TELNET_PASSWORD_HASH", "h", 1);
    TelnetSettings s = TelnetSettingsFromEnv();
    char text[20];
    in_addr a{s.address};
    EXPECT_STREQ(inet_ntop(AF_INET, &a, text, sizeof text), c.addrWant) << (c.addr ? c.addr : "-");
    EXPECT_EQ(s.port, c.portWant) << (c.port ? c.port : "-");
    EXPECT_EQ(s.passwordHash, "h");
  }
  unsetenv("ZEL_TELNET_ADDR");
  unsetenv("ZEL_TELNET_PORT");
  unsetenv("ZEL_TELNET_PASSWORD_HASH");
  struct Timeout {
    char const* text;
    unsigned want;
  } const timeouts[] = {{nullptr, 30}, {"1", 1}, {"3600", 3600}, {"0", 30}, {"3601", 30}, {"5s", 30}, {"-5", 30}};
  for (auto const& t : timeouts) {
    if (t.text) setenv("ZEL_TELNET_LOGIN_TIMEOUT", t.text, 1); else unsetenv("ZEL_TELNET_LOGIN_TIMEOUT");
    EXPECT_EQ(TelnetSettingsFromEnv().loginTimeoutS, t.want) << (t.text ? t.text : "-");
  }
  unsetenv("ZEL_TELNET_LOGIN_TIMEOUT");
}

TEST(SockUtil, ListenConnectAndLocalNames) {
  int l = sockutil_listen_on(htonl(INADDR_LOOPBACK), 0);
  ASSERT_GE(l, 0);
  uint16_t p = sockutil_port(l);
  EXPECT_NE(p, 0);
  EXPECT_NE(p, 65535);
  EXPECT_EQ(sockutil_address(l), htonl(INADDR_LOOPBACK));
  int c = sockutil_connect(htonl(INADDR_LOOPBACK), p);
  ASSERT_GE(c, 0);
  EXPECT_EQ(sockutil_address(c), htonl(INADDR_LOOPBACK));
  close(c);
  close(l);
  // Nobody listens there any more.
  EXPECT_EQ(sockutil_connect(htonl(INADDR_LOOPBACK), p), -1);
  EXPECT_EQ(sockutil_port(-1), 65535);
  EXPECT_EQ(sockutil_address(-1), 0xFFFFFFFFu);
}

}  // namespace
