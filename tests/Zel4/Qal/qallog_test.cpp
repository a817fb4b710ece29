// Log multicast and the log printer: telegrams of text lines and events
// byte by byte, their decoding (and what does not decode), the printed
// record lines, levels, the file, the "log" command, and this node's own
// records reaching the console through the printer.
#include "Zel4/Qal/qallogmcast.h"
#include "Zel4/Qal/qallogprinter.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/elog.h"
#include "OS/log.h"
#include "tests/support/file_limit.h"
#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_line.h"
#include "tests/support/wait_until.h"
#include "lib/core/sys/whole.h"

namespace {

using Message = QalLogMcast::Message;

std::vector<uint8_t> Bytes(const QalData& d) { return {d.Buffer(), d.Buffer() + d.Length()}; }

Message TextLine(int severity, const char* source, const char* text) {
  Message m;
  m.severity = severity;
  m.sec = 0x01020304;
  m.nsec = 5000000;
  snprintf(m.source, sizeof m.source, "%s", source);
  snprintf(m.text, sizeof m.text, "%s", text);
  return m;
}

TEST(QalLogTelegram, TextLineAndEventBytes) {
  QalData* t = QalLogMcast::Build(TextLine(2, "ab", "x"));
  // kind 2, empty path, severity | 128, seconds, nanoseconds, source, text
  EXPECT_EQ(Bytes(*t), (std::vector<uint8_t>{2, 0, 0x82, 1, 2, 3, 4, 0x00, 0x4C, 0x4B, 0x40, 'a', 'b', 0, 'x', 0}));
  QalPath path;
  Message back;
  QalLogMcast::Decode(*t, 3, path, back);
  EXPECT_FALSE(back.event);
  EXPECT_EQ(back.severity, 2);
  EXPECT_STREQ(back.source, "ab");
  EXPECT_STREQ(back.text, "x");
  EXPECT_EQ(back.sec, 0x01020304u);
  EXPECT_EQ(path.Hops(), 1u);
  EXPECT_EQ(path[0], 3);
  QalData::Free(t);

  Message e;
  e.event = true;
  e.module = 13;
  e.type = 3;
  e.code = 3004;
  e.count = 3;
  e.args[0] = {'d', 7, 0.0, ""};
  e.args[1] = {'f', 0, 2.5, ""};
  e.args[2] = {'s', 0, 0.0, "cfg"};
  t = QalLogMcast::Build(e);
  QalLogMcast::Decode(*t, 1, path, back);
  ASSERT_TRUE(back.event);
  EXPECT_EQ(back.module, 13);
  EXPECT_EQ(back.type, 3);
  EXPECT_EQ(back.code, 3004);
  ASSERT_EQ(back.count, 3u);
  EXPECT_EQ(back.args[0].tag, 'd');
  EXPECT_EQ(back.args[0].i, 7);
  EXPECT_EQ(back.args[1].tag, 'f');
  EXPECT_EQ(back.args[1].f, 2.5);
  EXPECT_STREQ(back.args[2].s, "cfg");
  QalData::Free(t);
}

TEST(QalLogTelegram, WhatDoesNotDecodeBecomesAFailureText) {
  Message e;
  e.event = true;
  e.module = 13;
  e.type = 2;
  e.count = 5;
  for (auto& a : e.args) a = {'d', 1, 0.0, ""};
  QalData* t = QalLogMcast::Build(e);
  t->put_byte('i');   // a sixth argument
  t->put_int(1);
  QalPath path;
  Message back;
  QalLogMcast::Decode(*t, 1, path, back);
  EXPECT_FALSE(back.event);
  EXPECT_EQ(back.severity, 3);
  EXPECT_STREQ(back.source, "qal/log");
  EXPECT_STREQ(back.text, "mcast decode failure");
  QalData::Free(t);

  // A text line without its text.
  QalData* cut = QalData::Create(QalLogMcast::kKindLog);
  cut->append("sbuus", "", 0x81u, 0u, 0u, "src");
  QalLogMcast::Decode(*cut, 1, path, back);
  EXPECT_STREQ(back.text, "mcast decode failure");
  QalData::Free(cut);

  // An event cut short anywhere inside its head or an argument: a cut
  // integer must not pass for the code -1 or an argument -1.
  Message whole;
  whole.event = true;
  whole.module = 13;
  whole.type = 2;
  whole.code = 3004;
  whole.count = 1;
  whole.args[0] = {'d', 70000, 0.0, ""};
  QalData* full = QalLogMcast::Build(whole);
  // kind, empty path, module, seconds, nanoseconds, type (1 byte), code (3)
  uint32_t const headEnd = 1 + 1 + 1 + 8 + 1 + 3;
  for (uint32_t n = 3; n < full->Length(); ++n) {
    SCOPED_TRACE(n);
    if (n == headEnd) continue;   // a whole event without arguments
    std::vector<uint8_t> bytes(full->Buffer(), full->Buffer() + n);
    QalDataStatic part(bytes.data(), n);
    QalLogMcast::Decode(part, 1, path, back);
    EXPECT_FALSE(back.event);
    EXPECT_STREQ(back.text, "mcast decode failure");
  }
  QalData::Free(full);

  // An endpoint-event telegram with event 255 is not delivered.
  QalData* ev = QalData::Create(QalLogMcast::kKindEndpointEvent);
  ev->append("sb", "", 255u);
  EXPECT_FALSE(McastForwarder::ReceiveEventTelegram(*ev, 2, "ip"));
  QalData::Free(ev);
}

struct Recording : QalLogMcastReceiver {
  void ReceiveLog(const QalPath&, const Message& m) override { texts.push_back(m.text); }
  std::vector<std::string> texts;
};

class QalLogPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QalLogPrinter::SetOutput(out.get());
    QalLogPrinter::SetDisplay(true);
    QalLogPrinter::SetFile(false);
    QalLogPrinter::SetLevel(0);
  }
  void TearDown() override {
    QalLogPrinter::SetOutput(nullptr);
    QalLogPrinter::SetDisplay(false);
    QalLogPrinter::SetFile(false);
    QalLogPrinter::SetLevel(0);
    QalLogPrinter::SetFileName(nullptr);
  }
  zeltest::MemOut out;
  whole::Held<QalLogPrinter> printer;
};

TEST_F(QalLogPrinterTest, RecordLinesAndLevels) {
  const uint8_t hops[] = {1, 2, 0};
  QalPath path(hops, 0);
  char line[256];
  QalLogPrinter::Format(line, sizeof line, path, TextLine(2, "telnet", "login failed"), false);
  EXPECT_STREQ(line, "log from {12} -> (w) telnet : login failed\n");
  Message e;
  e.event = true;
  e.module = 13;
  e.type = 3;
  e.code = 3004;
  e.count = 3;
  e.args[0] = {'s', 0, 0.0, "a.cfg"};
  e.args[1] = {'d', 4, 0.0, ""};
  e.args[2] = {'x', 0, 0.0, ""};
  QalLogPrinter::Format(line, sizeof line, path, e, false);
  EXPECT_STREQ(line, "elog from {12} -> {unit:13}{error}{code:3004}{arg1:a.cfg}{arg2:4}{arg3:** ? **}\n");

  // At level "warning": severity 0 (info, level 1) is left out, severity 1
  // (error, level 3) shown; endpoint events only at "debug".
  QalLogPrinter::SetLevel(2);
  printer->ReceiveLog(path, TextLine(0, "s", "quiet"));
  printer->ReceiveLog(path, TextLine(1, "s", "loud"));
  printer->ReceiveEvt(path, 2);
  QalLogPrinter::SetLevel(0);
  printer->ReceiveEvt(path, 2);
  std::string text = out.Text();
  EXPECT_EQ(text.find("quiet"), std::string::npos);
  EXPECT_NE(text.find(": log from {12} -> (e) s : loud\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 25), "evt from {12} -> offline\n");
  EXPECT_EQ(text.find("evt from"), text.rfind("evt from"));
}

// Records come from other nodes: a text holding CR, LF or escape sequences
// prints as one line, its control bytes escaped.
TEST_F(QalLogPrinterTest, PeerTextsPrintEscapedOnOneLine) {
  const uint8_t hops[] = {3, 0};
  QalPath path(hops, 0);
  char line[512];
  QalLogPrinter::Format(line, sizeof line, path,
                        TextLine(1, "qd\x1b[2J", "name\r\n01-01-01 00:00:00.000: log from {0} -> forged"),
                        false);
  EXPECT_STREQ(line,
               "log from {3} -> (e) qd\\x1B[2J : name\\r\\n01-01-01 00:00:00.000: log from {0} -> forged\n");
  Message e;
  e.event = true;
  e.module = 13;
  e.type = 2;
  e.count = 1;
  e.args[0] = {'s', 0, 0.0, "a\nb\x9b"};
  QalLogPrinter::Format(line, sizeof line, path, e, false);
  EXPECT_STREQ(line, "elog from {3} -> {unit:13}{warning}{code:0}{arg1:a\\nb\\x9B}\n");
}

TEST_F(QalLogPrinterTest, FileTakesTheRecordsWhenSwitchedOn) {
  ScratchDir dir;
  std::string file = dir.path + "/internal.log";
  QalLogPrinter::SetFileName(file.c_str());
  QalLogPrinter::SetDisplay(false);
  printer->ReceiveLog(QalPath::Myself, TextLine(0, "s", "not kept"));
  QalLogPrinter::SetFile(true);
  printer->ReceiveLog(QalPath::Myself, TextLine(0, "s", "kept"));
  ASSERT_TRUE(QalLogPrinter::FlushFile(5000));
  std::stringstream kept;
  kept << std::ifstream(file).rdbuf();
  EXPECT_EQ(kept.str().find("not kept"), std::string::npos);
  EXPECT_NE(kept.str().find("log from {} -> (i) s : kept\n"), std::string::npos) << kept.str();
  EXPECT_EQ(out.Text(), "");
}

// The log file ("log f") is not writable by others although the program's
// file-creation mask is 0, and a link planted at its name is not followed.
TEST_F(QalLogPrinterTest, FileIsNotWritableByOthersNorFollowedThroughALink) {
  ScratchDir dir;
  mode_t const oldMask = umask(0);
  std::string const file = dir.path + "/internal.log";
  QalLogPrinter::SetFileName(file.c_str());
  QalLogPrinter::SetDisplay(false);
  QalLogPrinter::SetFile(true);
  printer->ReceiveLog(QalPath::Myself, TextLine(0, "s", "kept"));
  ASSERT_TRUE(QalLogPrinter::FlushFile(5000));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  std::string const victim = dir.path + "/victim", planted = dir.path + "/planted";
  std::ofstream(victim) << "v";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  QalLogPrinter::SetFileName(planted.c_str());
  printer->ReceiveLog(QalPath::Myself, TextLine(0, "s", "not through the link"));
  ASSERT_TRUE(QalLogPrinter::FlushFile(5000));
  std::stringstream left;
  left << std::ifstream(victim).rdbuf();
  EXPECT_EQ(left.str(), "v");
  umask(oldMask);
}

TEST_F(QalLogPrinterTest, LogCommand) {
  LogCmdInit();
  ScratchDir dir;
  std::string const file = dir.path + "/internal.log";
  QalLogPrinter::SetFileName(file.c_str());
  QalLogPrinter::SetDisplay(false);
  const zeltest::ShellCase cases[] = {
      {"log", 0, "- log display is OFF\n- log to file is OFF\n- log level is 'debug'\n"},
      {"log o", 0, "- log display is ON\n- log to file is OFF\n- log level is 'debug'\n"},
      {"log W", 0, "- log display is ON\n- log to file is OFF\n- log level is 'warning'\n"},
      {"log x", 4, ""},
      {"log f", 0, "- log display is ON\n- log to file is ON\n- log level is 'warning'\n"},
      {"log f", 0, "- log display is ON\n- log to file is OFF\n- log level is 'warning'\n"},
  };
  zeltest::ExpectShellCases(cases);
  QalLogPrinter::SetFile(false);
}

// "log f" switches the file on only when it can be opened for appending,
// and says why not: the file stays off and the answer is 4.
TEST_F(QalLogPrinterTest, LogFileThatCannotBeOpenedIsRefused) {
  LogCmdInit();
  ScratchDir dir;
  std::string const file = dir.path + "/internal.log";
  QalLogPrinter::SetFileName(file.c_str());
  QalLogPrinter::SetDisplay(false);
  int reader = -1;
  int socketFd = -1;
  std::string const missing = dir.path + "/none/internal.log";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string why;
    std::string name;   // the file's name when not file
  };
  const Case cases[] = {
      {"directory", [&] { ASSERT_EQ(mkdir(file.c_str(), 0755), 0); }, "Is a directory", ""},
      {"link", [&] { ASSERT_EQ(symlink((dir.path + "/elsewhere").c_str(), file.c_str()), 0); },
       "a symbolic link is not followed", ""},
      // A FIFO with a reader opens at once: it is still not the file.
      {"fifo with a reader", [&] {
         ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
         reader = open(file.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       }, "not a regular file: a FIFO", ""},
      // Without a reader, opening it does not wait, and the system's text
      // ("No such device or address") is not what is said.
      {"fifo without a reader", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }, "not a regular file: a FIFO", ""},
      {"socket", [&] {
         socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         ASSERT_LT(file.size(), sizeof a.sun_path);
         memcpy(a.sun_path, file.c_str(), file.size() + 1);
         ASSERT_EQ(bind(socketFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
       }, "not a regular file: a socket", ""},
      {"device", [&] { QalLogPrinter::SetFileName("/dev/null"); }, "not a regular file: a character device",
       "/dev/null"},
      {"missing directory", [&] { QalLogPrinter::SetFileName(missing.c_str()); }, "No such file or directory",
       missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    std::filesystem::remove_all(file, ec);
    QalLogPrinter::SetFileName(file.c_str());
    c.plant();
    std::string const name = c.name.empty() ? file : c.name;
    const zeltest::ShellCase refused[] = {
        {"log f", 4, "cannot open log file '" + name + "': " + c.why + "\n"},
        {"log", 0, "- log display is OFF\n- log to file is OFF\n- log level is 'debug'\n"},
    };
    zeltest::ExpectShellCases(refused);
    if (reader >= 0) close(reader);
    if (socketFd >= 0) close(socketFd);
    reader = socketFd = -1;
  }
  QalLogPrinter::SetFile(false);
}

// A file that was switched on and cannot be written later is said once on
// the console, however many records are lost; once written again, the
// next failure is said again.
TEST_F(QalLogPrinterTest, LogFileThatCannotBeWrittenLaterIsSaidOnce) {
  ScratchDir dir;
  std::string const file = dir.path + "/internal.log";
  QalLogPrinter::SetFileName(file.c_str());
  QalLogPrinter::SetDisplay(false);
  char why[128];
  ASSERT_TRUE(QalLogPrinter::SwitchFileOn(why, sizeof why)) << why;
  auto records = [&](const char* text, int n) {
    for (int i = 0; i < n; ++i) printer->ReceiveLog(QalPath::Myself, TextLine(1, "s", text));
    ASSERT_TRUE(QalLogPrinter::FlushFile(5000));
  };
  auto said = [&](const std::string& what) {
    std::string const text = out.Text();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  std::string const prefix = "log file '" + file + "' cannot be written: ";
  std::error_code ec;

  records("first", 1);
  ASSERT_EQ(std::filesystem::remove(file, ec), true);
  ASSERT_EQ(mkdir(file.c_str(), 0755), 0);   // replaced by a directory
  records("lost", 5);
  EXPECT_EQ(said(prefix + "Is a directory; records are lost until it can\n"), 1u) << out.Text();

  std::filesystem::remove_all(file, ec);
  records("back", 1);
  std::stringstream kept;
  kept << std::ifstream(file).rdbuf();
  EXPECT_NE(kept.str().find("(e) s : back\n"), std::string::npos) << kept.str();
  EXPECT_EQ(kept.str().find("lost"), std::string::npos);

  // A write that fails (as on a full disk): the file may grow no further.
  auto const whole = std::filesystem::file_size(file);
  {
    zeltest::FileSizeLimit full(static_cast<rlim_t>(whole));
    ASSERT_TRUE(full.Set());
    records("no room", 3);
  }
  // Room for a piece of a line only: the piece is taken off again, so the
  // file keeps whole lines and a later line does not run on from it.
  {
    zeltest::FileSizeLimit piece(static_cast<rlim_t>(whole + 10));
    ASSERT_TRUE(piece.Set());
    records("cut", 1);
  }
  EXPECT_EQ(said(prefix + "File too large; records are lost until it can\n"), 1u) << out.Text();
  EXPECT_EQ(said("cannot be written"), 2u) << out.Text();
  EXPECT_EQ(std::filesystem::file_size(file), whole);
  records("after", 1);
  std::stringstream now;
  now << std::ifstream(file).rdbuf();
  std::string const text = now.str();
  size_t const after = text.find("(e) s : after\n");
  ASSERT_NE(after, std::string::npos) << text;
  EXPECT_EQ(text.rfind('\n', after), whole - 1) << text;   // the line starts where the whole ones ended
  QalLogPrinter::SetFile(false);
}

// This node's own text-log records and events reach the console through
// the sink and the printer.
TEST_F(QalLogPrinterTest, OwnRecordsReachThePrinter) {
  QalLogMcast::Initialize();
  whole::Held<Recording> rec;
  Log::Msg(Log::Warning, "telnet", "refused 10.0.0.9");
  Elog::Error(13, 3004, "sd", "x.cfg", 4);
  ASSERT_TRUE(Log::Flush(5000));
  std::string text = out.Text();
  EXPECT_NE(text.find("log from {} -> (w) telnet : refused 10.0.0.9\n"), std::string::npos) << text;
  EXPECT_NE(text.find("elog from {} -> {unit:13}{error}{code:3004}{arg1:x.cfg}{arg2:4}\n"), std::string::npos)
      << text;
  EXPECT_FALSE(rec->texts.empty());
}

}  // namespace
