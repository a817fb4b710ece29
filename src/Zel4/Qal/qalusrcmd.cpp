// The "qal" shell command.
#include "Zel4/Qal/qalusrcmd.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "OS/rtc.h"
#include "Zel4/Qal/qalbasemgr.h"
#include "Zel4/Qal/qalclntmgr.h"
#include "Zel4/Qal/qalsrvmgr.h"
#include "lib/core/lang/lang_str.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {

// Error texts handed back by the option helpers; Execute prints at most 32 characters of any
// result that is not null or empty.
const char* const Failed = "FAILED";
const char* const BadServerId = "invalid server id";
const char* const BadPath = "invalid node path";
const char* const NotRecognized = "option not recognized";

// Only Load uses this: a server error with code 2 prints "(tx log unavailable)" instead of the
// error text.
bool IsCmdNotFound(qal_err err) { return err.error_code() == 2; }

}  // namespace

// ---------------------------------------------------------------- "qal"

namespace {

const char* OnOff(bool on) { return on ? "on" : "off"; }
const char* TrueFalse(bool v) { return v ? "true" : "false"; }

// "0" is this node; else 1 to 7 hops, each a connection index 1..31
// written as QalPath reads text: the character '0' + index (the digits
// 1..9, then ':' for 10 up to 'O' for 31). Anything else (a word, a 0
// inside the path, more than 7 hops) is no path.
bool ParsePath(const char* text, QalPath& path) {
  size_t const n = strlen(text);
  // "0" alone must be checked before the digit loop, which rejects '0' anywhere; so "0" is this
  // node, while "10" or "01" fail the loop and are no path.
  if (n == 1 && text[0] == '0') {
    path = QalPath::Myself;
    return true;
  }
  // An empty text, or one longer than QalPath::MaxHops characters, is refused before any character
  // is looked at.
  if (n == 0 || n > QalPath::MaxHops) return false;
  for (size_t i = 0; i < n; ++i)
    if (text[i] < '1' || text[i] > '0' + 31) return false;
  // Example: "3:" passes the loop ('3' and ':' are both within '1'..'O') and gives two hops,
  // connection 3 and then connection 10.
  path = QalPath(text);
  return true;
}

const char* Versions(const QalPath& path, FILE* out) {
  // The list is walked with a position cursor that get_next advances; list.error() at the end is
  // null or empty on success, which Execute turns into CMD_OK.
  ModuleList const list = QalBaseManager::ModuleInfo(path);
  uint32_t pos = 0;
  uint16_t v[4];
  uint8_t category;
  const char* name;
  while (list.get_next(pos, v, category, name)) {
    fprintf(out, "%-8s : %s", ModuleList::CategoryName(category), escaped_str(name).c_str());
    // A first version part of 65535 leaves the " - vA.B.C.D" suffix out, so only category and name
    // show.
    if (v[0] != 65535) fprintf(out, " - v%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
    fputc('\n', out);
  }
  return list.error();
}

// Entries arrive flat with a level: 0 opens a network, 1 a port inside it, anything deeper is a
// server of the current port. Braces opened for a network or port are closed when the next entry
// of the same or a higher level comes, and at the end. Example: levels 0, 1, 2, 1 print the
// network, its first port with one server line, "   }", then the second port; the loop's end
// closes both.
const char* Ports(const QalPath& path, bool search, FILE* out) {
  ClntPortList const list = QalClntManager::ListClientPorts(path, search);
  uint32_t pos = 0;
  uint8_t level;
  const char* name;
  const char* address;
  const char* network = "";
  bool inNetwork = false, inPort = false;
  while (list.get_next(pos, level, name, address)) {
    switch (level) {
      case 0:
        if (inPort) fputs("   }\n", out);
        if (inNetwork) fputs("}\n", out);
        fprintf(out, "NetworkType : %s\n{\n", escaped_str(name).c_str());
        // Kept so that every port line of this network is labelled with the network's name, e.g. "
        // ipPort : ...".
        network = name;
        inNetwork = true;
        inPort = false;
        break;
      case 1:
        if (inPort) fputs("   }\n", out);
        fprintf(out, "   %sPort : %s (%s)\n   {\n", escaped_str(network).c_str(), escaped_str(name).c_str(),
                escaped_str(address).c_str());
        inPort = true;
        break;
      default: fprintf(out, "      QAL-Server found : %s\n", escaped_str(name).c_str()); break;
    }
  }
  if (inPort) fputs("   }\n", out);
  if (inNetwork) fputs("}\n", out);
  return list.error();
}

// The load of both ends of connection id of the node at path: this side's
// counts (256/5) against the server's (257/0 asked through the connection).
void Load(const QalPath& path, uint8_t id, FILE* out) {
  ClntTxLogData const c = QalClntManager::GetTxLogData(path, id);
  // The server side is the node one hop further, reached through connection id of the node at
  // path, so its sent bytes pair with this side's received bytes.
  SrvrTxLogData const s = QalSrvrManager::GetTxLogData(QalPath(id, path.Bytes()));
  fputs("\n\ttx logged by client/server [bytes/sec]\n", out);
  fprintf(out, "\tclient tx :%8d/%d\n", static_cast<int>(c.sent), static_cast<int>(s.received));
  fprintf(out, "\tserver tx :%8d/%d\n", static_cast<int>(s.sent), static_cast<int>(c.received));
  fprintf(out, "\tmulticast :%8d/%d", static_cast<int>(c.multicast), static_cast<int>(s.multicast));
  // Only one note is printed, in this order: the unavailable tx log first, then a server error,
  // then a client error.
  if (IsCmdNotFound(s.error()))
    fputs(" (tx log unavailable)", out);
  else if (s.error() != nullptr)
    fprintf(out, " -> server error : %s", s.error().text());
  else if (c.error() != nullptr)
    fprintf(out, " -> client error : %s", c.error().text());
}

const char* Connections(const QalPath& path, bool load, FILE* out) {
  ClntConnList const list = QalClntManager::ListConnections(path);
  uint32_t pos = 0;
  uint8_t id;
  bool online;
  const char* port;
  const char* address;
  while (list.get_next(pos, id, online, port, address)) {
    fprintf(out, "%d : server {%s/%s} -> %sline", id, port, address, OnOff(online));
    // Load is only asked for online connections; an offline one prints only its state.
    if (load && online) Load(path, id, out);
    fputc('\n', out);
  }
  return list.error();
}

const char* Connect(const QalPath& path, const char* port, const char* address, FILE* out) {
  uint8_t const id = QalClntManager::CreateServerConn(path, port, address);
  fprintf(out, "id returned : %d\n", id);
  // A returned id of 255 counts as failure, though the id is printed either way.
  return id == 255 ? Failed : nullptr;
}

const char* Drop(const QalPath& path, const char* idText, FILE* out) {
  // An id is a whole number below 255 as typed (255 names no connection).
  uint8_t id = 255;
  // Whole accepts only 0..254, so 255 can survive only when no id was typed; the next line turns
  // that into BadServerId too.
  if (idText != nullptr && !cmdarg::Whole(out, idText, &id, uint8_t{0}, uint8_t{254})) return BadServerId;
  if (id == 255) return BadServerId;
  return QalClntManager::RemoveServerConn(path, id);
}

const char* Boot(const QalPath& path, FILE* out) {
  bool runs = false, complete = false;
  // Success is what GetStartupComplete returns; completion is the flag it fills, and each is
  // printed on its own line.
  bool const ok = QalSrvrManager::GetStartupComplete(path, runs, complete);
  fprintf(out, "server startup %s : %s\n", "complete", TrueFalse(complete));
  fprintf(out, "server startup %s : %s\n", "success ", TrueFalse(ok));
  return ok ? nullptr : Failed;
}

const char* Pools(const QalPath& path, FILE* out) {
  FreeList const list = QalBaseManager::FreeListInfo(path);
  uint32_t pos = 0;
  uint16_t size, total, inuse;
  const char* name;
  while (list.get_next(pos, size, total, inuse, name))
    fprintf(out, "%s - size:%d / used:%d - items are %d bytes\n", name, total, inuse, size);
  return list.error();
}

const char* EventKind(unsigned type) {
  switch (type) {
    case 1: return "state_change";
    case 2: return "warning";
    case 3: return "error";
    default: return "** ? **";
  }
}

// A text of another node's log, printed with its control bytes escaped, so
// that a record shows as one line and cannot steer the terminal.
void PutEscaped(const char* text, FILE* out) {
  if (text == nullptr) return;
  put_escaped(out, text, strlen(text));
}

const char* StartupLog(const QalPath& path, FILE* out) {
  LogList const list = QalSrvrManager::GetStartupLog(path);
  fprintf(out, "Total number of messages: %u\n", static_cast<unsigned>(list.NumberOfMsgs()));
  uint32_t pos = 0;
  QalLogMessage m;
  while (list.GetMessage(pos, m)) {
    time_t const seconds = static_cast<time_t>(m.seconds);
    struct tm local {};
    // Starts empty, so a time that localtime_r cannot convert prints only ".mmm: ".
    char stamp[32] = "";
    if (localtime_r(&seconds, &local) != nullptr)
      strftime(stamp, sizeof stamp, "%y-%m-%d %H:%M:%S", &local);
    // Nanoseconds to milliseconds: 250000000 ns prints as ".250".
    fprintf(out, "%s.%03i: ", stamp, static_cast<int>(m.nanoseconds / 1000000u));
    fprintf(out, "%s -> ", m.event ? "elog" : "log");
    if (!m.event) {
      // Only the low two bits of the level choose the letter, e.g. level 5 gives 1 and so 'e'.
      fprintf(out, "(%c) ", "iewd"[m.level & 3]);
      PutEscaped(m.source, out);
      fputs(" : ", out);
      PutEscaped(m.text, out);
      fputc('\n', out);
      continue;
    }
    // For an event record the level is read as its kind (1 state change, 2 warning, 3 error); any
    // other value prints "** ? **".
    fprintf(out, "{unit:%d}{%s}{code:%d}", static_cast<int>(m.unit), EventKind(m.level),
            static_cast<int>(m.code));
    for (unsigned i = 0; i < m.argc; ++i) {
      const QalLogMessage::Arg& a = m.args[i];
      fprintf(out, "{arg%u:", i);
      // An argument is printed according to its tag: 'f' as a real number, 'd' or 'i' as an
      // integer, 's' as escaped text; an unknown tag shows "** ? **" inside the braces.
      switch (a.tag) {
        case 'f': fprintf(out, "%g", a.real); break;
        case 'd':
        case 'i': fprintf(out, "%d", static_cast<int>(a.integer)); break;
        case 's': PutEscaped(a.text, out); break;
        default: fputs("** ? **", out); break;
      }
      fputc('}', out);
    }
    fputc('\n', out);
  }
  return list.error();
}

const char* Clients(const QalPath& path, FILE* out) {
  ServerConnList const list = QalSrvrManager::ServerListConnections(path);
  uint32_t pos = 0;
  const char* port;
  const char* address;
  bool online, isServer;
  while (list.get_next(pos, port, address, online, isServer))
    fprintf(out, "%s {%s/%s} -> %sline\n", isServer ? "server" : "client", port, address,
            OnOff(online));
  return list.error();
}

// Test of the real-time clock's state: the operating-system clock to time
// 0, or with set to the start of 31 December 1999 (local time); the state
// Master with set, else 255 (no state: "Undefined").
const char* Rtc(bool set) {
  timespec t{0, 0};
  if (set) {
    struct tm calendar {};
    calendar.tm_year = 100;   // day of month 0: the last day of 1999
    t.tv_sec = mktime(&calendar);
  }
  // The OS clock is set before the state; the text returned is read back from the clock's state,
  // not the value passed.
  RealTimeClock::OsSet(t);
  RealTimeClock::SetState(set ? RealTimeClock::Master : 255);
  return RealTimeClock::StateText(RealTimeClock::State());
}

}  // namespace

QalUsrCmd::QalUsrCmd()
    : UserCmd("qal", "<node_path> <ver | port | who | conn | boot | load | free | reset | log>") {}

// words[1] is the path and words[2] the option; with no path word the path stays
// default-constructed. The path is checked first, so a bad path is reported even when no option
// follows.
int QalUsrCmd::Execute(TokenList& words, FILE*, FILE* out) {
  QalPath path;
  const char* result = nullptr;
  const char* const option = words[2];
  if (words[1] != nullptr && !ParsePath(words[1], path)) {
    result = BadPath;
  } else if (option == nullptr) {
    PrintUsage(out);
    return CMD_MISSING_PARAM;
  } else if (strcasecmp(option, "ver") == 0) {
    result = Versions(path, out);
  } else if (strcasecmp(option, "port") == 0) {
    result = Ports(path, false, out);
  } else if (strcasecmp(option, "who") == 0) {
    result = Ports(path, true, out);
  } else if (strcasecmp(option, "conn") == 0) {
    // With both a port and an address (five words) "conn" makes a connection; otherwise it lists
    // the connections.
    result = words.Count() >= 5 ? Connect(path, words[3], words[4], out)
                                : Connections(path, false, out);
  } else if (strcasecmp(option, "drop") == 0) {
    result = Drop(path, words[3], out);
  } else if (strcasecmp(option, "boot") == 0) {
    result = Boot(path, out);
  } else if (strcasecmp(option, "reset") == 0) {
    // Any word after "reset" passes true to ResetNode.
    result = QalSrvrManager::ResetNode(path, words.Count() > 3);
  } else if (strcasecmp(option, "load") == 0) {
    result = Connections(path, true, out);
  } else if (strcasecmp(option, "free") == 0) {
    result = Pools(path, out);
  } else if (strcasecmp(option, "log") == 0) {
    result = StartupLog(path, out);
  } else if (strcasecmp(option, "clients") == 0) {
    result = Clients(path, out);
  } else if (strcasecmp(option, "rtc") == 0) {
    // Any word after "rtc" sets the clock to the end of 1999 instead of time 0.
    result = Rtc(words.Count() > 3);
  } else {
    result = NotRecognized;
  }
  // Null or empty means success; any other text is printed after " ** " and the command fails with
  // 4.
  if (result == nullptr || result[0] == 0) return CMD_OK;
  fprintf(out, " ** %.32s\n", result);
  return 4;
}

void QalUsrCmd::ExtendedHelp(FILE* out) {
  static const char* const lines[][2] = {
      {"ver", "show version info from node specified in <path>"},
      {"port", "show ports of node specified in <path>"},
      {"who", "show ports and servers found by node specified in <path>"},
      {"conn", "show connections of node specified in <path>"},
      {"boot", "show startup state of node specified in <path>"},
      {"load", "show connections and their load of node specified in <path>"},
      {"free", "show buffer pools of node specified in <path>"},
      {"reset", "reset node specified in <path> (and its children)"},
      {"log", "show startup log of node specified in <path>"},
      {"clients", "show servers and clients of node specified in <path>"},
  };
  fputs("usage:\n", out);
  // Option names are left-aligned and padded to 13 characters so that the descriptions line up.
  for (const auto& l : lines) fprintf(out, "qal <path> %-13s- %s\n", l[0], l[1]);
}

QalUsrCmd* QalUsrCmdInit() {
  // Made on the first call and kept for the life of the process; later calls return the same
  // command.
  static QalUsrCmd* cmd = new QalUsrCmd;
  return cmd;
}
