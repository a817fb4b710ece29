#include "Zel4/Qal/qallogprinter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/datafile.h"
#include "OS/locks.h"
#include "OS/log.h"
#include "OS/mailbox.h"
#include "OS/task.h"
#include "lib/core/sys/whole.h"
#include "sysutil/USERCMD/session.h"

namespace {

std::atomic<bool> display{false};
std::atomic<bool> toFile{false};
std::atomic<int> level{0};
std::atomic<FILE*> output{nullptr};
Mutex fileNameMx;
std::string fileName = "internal.log";

const char* const kLevelNames[] = {"debug", "info", "warning", "error"};

int LevelOf(const QalLogMcast::Message& m) {
  if (m.event) return m.type;
  static const int map[4] = {1, 3, 2, 0};
  return map[m.severity & 3];
}

// Appends to buf at *len, cut to size.
void Add(char* buf, unsigned size, unsigned* len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void Add(char* buf, unsigned size, unsigned* len, const char* fmt, ...) {
  if (*len + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf + *len, size - *len, fmt, ap);
  va_end(ap);
  if (n > 0) *len = *len + static_cast<unsigned>(n) < size ? *len + static_cast<unsigned>(n) : size - 1;
}

void AddPath(char* buf, unsigned size, unsigned* len, const QalPath& path) {
  for (unsigned i = 0; i < path.Hops(); ++i) Add(buf, size, len, "%d", path[i]);
}

FILE* Out() {
  FILE* o = output.load();
  return o ? o : stdout;
}

std::string FileName() {
  std::lock_guard<Mutex> g(fileNameMx);
  return fileName;
}

// Opens the log file for appending: never through a link at its name, a
// regular file only (a FIFO or a device could hold the writer or take the
// records anywhere), made with mode 0644. The descriptor, or -1 with the
// reason in why.
int OpenLogFile(const std::string& name, char* why, size_t size) {
  int fd = OpenNoFollow(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK);
  if (fd < 0) snprintf(why, size, "%s", CreateFailure(errno, name.c_str()));
  return fd;
}

// Appends one line whole; false with the reason in why. A line cut short
// (the disk full, the file at the process's file-size limit) is taken off
// again, so that the file holds whole lines only and a later line does not
// run on from a piece.
bool AppendLine(int fd, const char* text, size_t len, char* why, size_t size) {
  off_t const start = lseek(fd, 0, SEEK_END);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, text + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      snprintf(why, size, "%s", n < 0 ? strerror(errno) : "nothing written");
      struct stat st {};
      // Only the piece of this line: nothing another writer appended since.
      if (done > 0 && start >= 0 && fstat(fd, &st) == 0 && st.st_size == start + static_cast<off_t>(done))
        (void)!ftruncate(fd, start);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

constexpr unsigned kLineMax = 512;    // one record line
constexpr unsigned kFileQueue = 128;  // record lines waiting for the file
constexpr unsigned kBatchMax = 32;    // lines appended per opening

// Appends the record lines to the log file. Records arrive on the threads
// that deliver the log multicast (the regulator cycle among them, for its
// events): they only queue the line, and the thread "LogFile" opens the
// file, appends what waits and closes it again, so no delivering thread
// waits for the disk or for a lock held across it. A full queue drops the
// line and counts it; the count is written into the file after the next
// lines. A file that cannot be written is reported once (Tell) and in the
// text log, again only after it was written once more.
class LogFileWriter : public Task {
 public:
  LogFileWriter() : Task("LogFile", 0, 16000), queue(kLineMax, kFileQueue) { ReleaseStart(); }

  void Put(const char* line) {
    char buf[kLineMax] = {};
    snprintf(buf, sizeof buf, "%s", line);
    queued.fetch_add(1);
    if (!queue.Send(buf, 0)) {
      dropped.fetch_add(1);
      done.fetch_add(1);
    }
  }

  // Waits until every line queued before the call was written or failed.
  bool Flush(long timeoutMs) {
    unsigned const target = queued.load();
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (static_cast<int>(done.load() - target) < 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Reports the next failure again.
  void Rearm() { failing.store(false); }

  // The session that switched the file on (null: none, e.g. start-up).
  void SetTarget(std::shared_ptr<SessionNotice> const& n) {
    std::lock_guard<Mutex> g(targetMx);
    target = n;
  }

  void Main() override {
    for (;;) {
      if (!queue.Receive(batch[0], 1000)) continue;
      unsigned n = 1;
      while (n < kBatchMax && queue.Receive(batch[n], 0)) ++n;
      Append(batch, n);
      done.fetch_add(n);
    }
  }

 private:
  void Append(char (*lines)[kLineMax], unsigned n) {
    std::string const name = FileName();
    char why[128] = "";
    int fd = OpenLogFile(name, why, sizeof why);
    bool ok = fd >= 0;
    for (unsigned i = 0; ok && i < n; ++i) {
      ok = AppendLine(fd, lines[i], strnlen(lines[i], kLineMax), why, sizeof why);
    }
    unsigned const lost = ok ? dropped.exchange(0) : 0;
    if (ok && lost > 0) {
      char note[96];
      snprintf(note, sizeof note, "- %u log record(s) not written: too many at once\n", lost);
      ok = AppendLine(fd, note, strlen(note), why, sizeof why);
    }
    if (fd >= 0 && close(fd) != 0 && ok) {
      snprintf(why, sizeof why, "%s", strerror(errno));
      ok = false;
    }
    if (ok) {
      failing.store(false);
      return;
    }
    if (failing.exchange(true)) return;
    // Said to the person unless the display shows the text log's record.
    if (!display.load()) {
      char text[kLineMax];
      snprintf(text, sizeof text, "log file '%s' cannot be written: %s; records are lost until it can\n",
               name.c_str(), why);
      Tell(text);
    }
    Log::Msg(Log::Error, "log", "file '%.40s' cannot be written: %.60s", name.c_str(), why);
  }

  // Shows text to the session that switched the file on, just before its
  // next prompt (SessionNotice); when that session has gone (or the file
  // was switched on by a batch at start-up), on the console.
  void Tell(const char* text) {
    std::weak_ptr<SessionNotice> to;
    {
      std::lock_guard<Mutex> g(targetMx);
      to = target;
    }
    if (auto n = to.lock(); n && n->Say(text)) return;
    if (output.load() == nullptr) {
      if (auto n = UserCmdTask::ConsoleNotice(); n && n->Say(text)) return;
    }
    fputs(text, Out());
    fflush(Out());
  }

  MailBox queue;
  char batch[kBatchMax][kLineMax] = {};   // the thread's own
  std::atomic<unsigned> queued{0};
  std::atomic<unsigned> done{0};
  std::atomic<unsigned> dropped{0};
  std::atomic<bool> failing{false};
  Mutex targetMx;
  std::weak_ptr<SessionNotice> target;   // under targetMx
};

// Made on first use, it lives until the process ends.
LogFileWriter& Writer() {
  static LogFileWriter* writer = new LogFileWriter;
  return *writer;
}

}  // namespace

QalLogPrinter::QalLogPrinter() = default;

void QalLogPrinter::SetDisplay(bool on) { display.store(on); }
bool QalLogPrinter::Display() { return display.load(); }
void QalLogPrinter::SetFile(bool on) { toFile.store(on); }
bool QalLogPrinter::File() { return toFile.load(); }
void QalLogPrinter::SetLevel(int l) { level.store(l < 0 ? 0 : (l > 3 ? 3 : l)); }
int QalLogPrinter::Level() { return level.load(); }
void QalLogPrinter::SetOutput(FILE* out) { output.store(out); }
void QalLogPrinter::SetFileName(const char* path) {
  std::lock_guard<Mutex> g(fileNameMx);
  fileName = path ? path : "internal.log";
}

bool QalLogPrinter::SwitchFileOn(char* why, size_t size) {
  int fd = OpenLogFile(FileName(), why, size);
  if (fd < 0) return false;
  close(fd);
  Writer().SetTarget(UserCmdTask::Notice());
  Writer().Rearm();
  SetFile(true);
  return true;
}

bool QalLogPrinter::FlushFile(long timeoutMs) { return Writer().Flush(timeoutMs); }

void QalLogPrinter::Format(char* buf, unsigned size, const QalPath& path, const QalLogMcast::Message& m,
                           bool withTime) {
  unsigned len = 0;
  buf[0] = '\0';
  if (withTime) {
    time_t t = static_cast<time_t>(m.sec);
    tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%y-%m-%d %H:%M:%S", &local);
    Add(buf, size, &len, "%s.%03i: ", stamp, static_cast<int>(m.nsec / 1000000u));
  }
  Add(buf, size, &len, "%s from {", m.event ? "elog" : "log");
  AddPath(buf, size, &len, path);
  Add(buf, size, &len, "} -> ");
  if (!m.event) {
    Add(buf, size, &len, "(%c) %s : %s\n", "iewd"[m.severity & 3],
        escaped_text<4 * sizeof m.source>(m.source, sizeof m.source).c_str(),
        escaped_text<4 * sizeof m.text>(m.text, sizeof m.text).c_str());
    return;
  }
  static const char* const kinds[] = {nullptr, "state_change", "warning", "error"};
  const char* kind = (m.type >= 1 && m.type <= 3) ? kinds[m.type] : "** ? **";
  Add(buf, size, &len, "{unit:%d}{%s}{code:%d}", m.module, kind, m.code);
  for (unsigned i = 0; i < m.count; ++i) {
    const QalLogMcast::Message::Arg& a = m.args[i];
    Add(buf, size, &len, "{arg%u:", i + 1);
    switch (a.tag) {
      case 'f': Add(buf, size, &len, "%g", a.f); break;
      case 'd':
      case 'i': Add(buf, size, &len, "%d", a.i); break;
      case 's': Add(buf, size, &len, "%s", escaped_text<4 * sizeof a.s>(a.s, sizeof a.s).c_str()); break;
      default: Add(buf, size, &len, "** ? **"); break;
    }
    Add(buf, size, &len, "}");
  }
  Add(buf, size, &len, "\n");
}

void QalLogPrinter::ReceiveLog(const QalPath& path, const QalLogMcast::Message& m) {
  if (LevelOf(m) < level.load()) return;
  bool show = display.load();
  bool file = toFile.load();
  if (!show && !file) return;
  char line[512];
  Format(line, sizeof line, path, m, true);
  if (show) {
    fputs(line, Out());
    fflush(Out());
  }
  if (file) Writer().Put(line);
}

void QalLogPrinter::ReceiveEvt(const QalPath& path, int event) {
  if (!display.load() || level.load() != 0) return;
  static const char* const names[] = {"created", "online", "offline", "deleted"};
  char line[96];
  unsigned len = 0;
  line[0] = '\0';
  Add(line, sizeof line, &len, "%s from {", "evt");
  AddPath(line, sizeof line, &len, path);
  Add(line, sizeof line, &len, "} -> %s\n", names[event & 3]);
  fputs(line, Out());
  fflush(Out());
}

LogCmd::LogCmd() : UserCmd("log", "[o|f|d|i|w|e]") {}

int LogCmd::Execute(TokenList& words, FILE*, FILE* out) {
  if (words.Count() > 1) {
    switch (tolower(static_cast<unsigned char>(words.Word(1)[0]))) {
      case 'o': QalLogPrinter::SetDisplay(!QalLogPrinter::Display()); break;
      case 'f':
        if (QalLogPrinter::File()) {
          QalLogPrinter::SetFile(false);
        } else {
          char why[128];
          if (!QalLogPrinter::SwitchFileOn(why, sizeof why)) {
            fprintf(out, "cannot open log file '%s': %s\n", FileName().c_str(), why);
            return 4;
          }
        }
        break;
      case 'd': QalLogPrinter::SetLevel(0); break;
      case 'i': QalLogPrinter::SetLevel(1); break;
      case 'w': QalLogPrinter::SetLevel(2); break;
      case 'e': QalLogPrinter::SetLevel(3); break;
      default: return 4;
    }
  }
  fprintf(out, "- log display is %s\n", QalLogPrinter::Display() ? "ON" : "OFF");
  fprintf(out, "- log to file is %s\n", QalLogPrinter::File() ? "ON" : "OFF");
  fprintf(out, "- log level is '%s'\n", kLevelNames[QalLogPrinter::Level()]);
  return 0;
}

void LogCmd::ExtendedHelp(FILE* out) {
  fprintf(out,
          "usage:\n"
          "log             - display active log options\n"
          "log o           - toggle log display on/off\n"
          "log f           - toggle log to file on/off\n"
          "log d,i,w,e     - select level 'debug', 'informational', 'warning' or 'error'\n");
}

QalLogPrinter* QalLogPrinterInit() {
  static QalLogPrinter* printer = whole::Make<QalLogPrinter>();
  return printer;
}

LogCmd* LogCmdInit() {
  static LogCmd* cmd = new LogCmd;
  return cmd;
}
