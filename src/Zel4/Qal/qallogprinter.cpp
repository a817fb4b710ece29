#include "Zel4/Qal/qallogprinter.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/datafile.h"
#include "OS/locks.h"
#include "lib/core/sys/whole.h"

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
  if (file) {
    std::lock_guard<Mutex> g(fileNameMx);
    if (FILE* f = FOpenNoFollow(fileName.c_str(), "a")) {
      fputs(line, f);
      fclose(f);
    }
  }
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
      case 'f': QalLogPrinter::SetFile(!QalLogPrinter::File()); break;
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
