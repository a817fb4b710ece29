// The "qal" shell command, the client calls of commands 255, 256 and 257
// and the result lists that read their replies.
#include "Zel4/Qal/qalusrcmd.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "OS/rtc.h"
#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qalsubcmd.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/moduleinfo.h"

const char* const QalDecodeError = "decode error";

namespace {

const char* const Failed = "FAILED";
const char* const BadServerId = "invalid server id";
const char* const BadPath = "invalid node path";
const char* const NotRecognized = "option not recognized";

bool IsCmdNotFound(qal_err err) { return err.error_code() == 2; }

// A string at p, or null (then p lies at the end).
const char* String(const QalData& d, uint32_t& p) { return d.get_string(p); }

// A tagged integer at p; false when there is none.
bool Integer(const QalData& d, uint32_t& p, int32_t& value) {
  QalNum const n = d.get_num(p);
  if (n.kind() != QalNum::Integer) return false;
  value = n.as_int();
  return true;
}

}  // namespace

// ---------------------------------------------------------------- lists

bool StackResult::Fail(uint32_t& pos) const {
  m_decode = QalDecodeError;
  pos = data().Length();
  return false;
}

const char* ModuleList::CategoryName(unsigned category) {
  static const char* const names[] = {"AppName", "Library", "FirmWare", "HardWare", "System", "Vendor"};
  return category < 6 ? names[category] : "???";
}

bool ModuleList::get_next(uint32_t& pos, uint16_t version[4], uint8_t& category,
                          const char*& name) const {
  const QalData& d = data();
  uint32_t p = Start(pos);
  if (p >= d.Length()) return false;
  for (unsigned i = 0; i < 4; ++i) version[i] = d.get_word(p);
  category = d.get_byte(p);
  name = String(d, p);
  if (name == nullptr) return Fail(pos);
  pos = p;
  return true;
}

bool FreeList::get_next(uint32_t& pos, uint16_t& elementBytes, uint16_t& total, uint16_t& inuse,
                        const char*& name) const {
  const QalData& d = data();
  uint32_t p = Start(pos);
  if (p >= d.Length()) return false;
  elementBytes = d.get_word(p);
  total = d.get_word(p);
  inuse = d.get_word(p);
  name = String(d, p);
  if (name == nullptr) return Fail(pos);
  pos = p;
  return true;
}

bool ClntPortList::get_next(uint32_t& pos, uint8_t& level, const char*& name,
                            const char*& address) const {
  const QalData& d = data();
  uint32_t p = Start(pos);
  if (p >= d.Length()) return false;
  level = d.get_byte(p);
  if (level == 255) {
    pos = d.Length();
    return false;
  }
  if (level > 2) return Fail(pos);
  name = String(d, p);
  address = nullptr;
  if (name != nullptr && level == 1) address = String(d, p);
  if (name == nullptr || (level == 1 && address == nullptr)) return Fail(pos);
  pos = p;
  return true;
}

bool ClntConnList::get_next(uint32_t& pos, uint8_t& id, bool& online, const char*& port,
                            const char*& address) const {
  const QalData& d = data();
  uint32_t p = Start(pos);
  if (p >= d.Length()) return false;
  uint8_t const b = d.get_byte(p);
  id = b & 0x7F;
  online = (b & 0x80) != 0;
  port = String(d, p);
  address = port != nullptr ? String(d, p) : nullptr;
  if (address == nullptr) return Fail(pos);
  pos = p;
  return true;
}

TxLogData::TxLogData(QalRes res) : m_err(res.error()) {
  if (m_err != nullptr) return;
  const QalData& d = res.data();
  uint32_t p = 1;
  int32_t v[3];
  if (!Integer(d, p, v[0]) || !Integer(d, p, v[1]) || !Integer(d, p, v[2])) {
    m_err = QalDecodeError;
    return;
  }
  sent = v[0];
  received = v[1];
  multicast = v[2];
}

uint32_t LogList::NumberOfMsgs() const {
  const QalData& d = data();
  uint32_t p = 1;
  uint32_t const n = d.get_dword(p);
  return p <= d.Length() && d.Length() >= 5 ? n : 0;
}

bool LogList::GetMessage(uint32_t& pos, QalLogMessage& m) const {
  const QalData& d = data();
  uint32_t p = pos < 5 ? 5 : pos;   // behind the header and the counter
  uint32_t const end = d.Length();
  if (p >= end) return false;
  m = QalLogMessage{};
  uint8_t const first = d.get_byte(p);
  m.event = (first & 0x80) == 0;
  m.level = first & 0x7F;
  m.seconds = d.get_dword(p);
  m.nanoseconds = d.get_dword(p);
  if (!m.event) {
    m.source = String(d, p);
    m.text = m.source != nullptr ? String(d, p) : nullptr;
    if (m.text == nullptr) return Fail(pos);
    pos = p;
    return true;
  }
  if (p >= end || !Integer(d, p, m.unit) || !Integer(d, p, m.code)) return Fail(pos);
  // Arguments follow as long as the next byte is a tag letter; a record
  // starts with a log byte (bit 7) or an event type (small numbers).
  while (p < end) {
    char const tag = static_cast<char>(d.Buffer()[p]);
    if (tag < 'a' || tag > 'z') break;
    ++p;
    QalLogMessage::Arg a{tag, 0.0, 0, nullptr};
    bool ok = true;
    switch (tag) {
      case 'f': {
        QalNum const n = d.get_num(p);
        ok = n.kind() != QalNum::Invalid;
        a.real = n.as_real();
        break;
      }
      case 'd':
      case 'i': ok = Integer(d, p, a.integer); break;
      case 's':
        a.text = String(d, p);
        ok = a.text != nullptr;
        break;
      default:
        // Its value cannot be skipped: nothing after it can be read.
        p = end;
        break;
    }
    if (!ok) return Fail(pos);
    if (m.argc < QalLogMessage::MaxArgs) m.args[m.argc++] = a;
  }
  pos = p;
  return true;
}

bool ServerConnList::get_next(uint32_t& pos, const char*& port, const char*& address, bool& online,
                              bool& isServer) const {
  const QalData& d = data();
  uint32_t p = Start(pos);
  if (p >= d.Length()) return false;
  uint8_t const b = d.get_byte(p);
  isServer = b >= 2;
  online = (isServer ? b - 2 : b) != 0;
  port = String(d, p);
  address = port != nullptr ? String(d, p) : nullptr;
  if (address == nullptr) return Fail(pos);
  pos = p;
  return true;
}

// ---------------------------------------------------------------- client calls

void QalBaseManager::AppendModules(QalData& reply) {
  for (::ModuleInfo* m = ::ModuleInfo::Next(nullptr); m != nullptr; m = ::ModuleInfo::Next(m))
    reply.append("wwwwbs", unsigned{m->Version(0)}, unsigned{m->Version(1)}, unsigned{m->Version(2)},
                 unsigned{m->Version(3)}, static_cast<unsigned>(m->Category()) & 0xFFu, m->Name());
}

void QalBaseManager::AppendPools(QalData& reply) {
  for (FreeListDiag* f = FreeListDiag::Next(nullptr); f != nullptr; f = FreeListDiag::Next(f)) {
    usage const u = f->Usage();
    auto word = [](uint32_t v) { return v > 0xFFFFu ? 0xFFFFu : static_cast<unsigned>(v); };
    reply.append("wwws", unsigned{f->ElementSize()}, word(u.allocated), word(u.inuse), f->Name());
  }
}

namespace {

// A 255 call; on this node without command 255, the reply made by fill.
QalRes BaseCall(const QalPath& path, unsigned sub, void (*fill)(QalData&)) {
  QalRes res = QalCmdBaseT<QalFamily::BaseManager>::Execute(path, "b", sub);
  if (path[0] != 0 || !IsCmdNotFound(res.error())) return res;
  QalData* reply = QalData::Create(0);
  fill(*reply);
  if (!reply->IsValid()) {   // more records than a reply carries
    QalData::Free(reply);
    return QalRes(qal_err::TransmissionFailed, nullptr);
  }
  return QalRes(nullptr, reply);
}

}  // namespace

ModuleList QalBaseManager::ModuleInfo(const QalPath& path) {
  return ModuleList(BaseCall(path, QalBaseManagerSub::ModuleInfo, &AppendModules));
}

FreeList QalBaseManager::FreeListInfo(const QalPath& path) {
  return FreeList(BaseCall(path, QalBaseManagerSub::FreeListInfo, &AppendPools));
}

ClntPortList QalClntManager::ListClientPorts(const QalPath& path, bool search) {
  return ClntPortList(QalCmdBaseT<QalFamily::ClntManager>::Execute(
      path, "b", search ? QalClntManagerSub::ListClientPortsSearch : QalClntManagerSub::ListClientPorts));
}

ClntConnList QalClntManager::ListConnections(const QalPath& path) {
  return ClntConnList(QalCmdBaseT<QalFamily::ClntManager>::Execute(path, "b", QalClntManagerSub::ListConnections));
}

ClntTxLogData QalClntManager::GetTxLogData(const QalPath& path, uint8_t id) {
  return ClntTxLogData(QalCmdBaseT<QalFamily::ClntManager>::Execute(path, "bb", QalClntManagerSub::GetTxLogData,
                                                                  unsigned{id}));
}

uint8_t QalClntManager::CreateServerConn(const QalPath& path, const char* port, const char* address) {
  return static_cast<uint8_t>(QalCmdBaseT<QalFamily::ClntManager>::ExecuteNum(
      path, "bss", QalClntManagerSub::CreateServerConn, port, address));
}

qal_err QalClntManager::RemoveServerConn(const QalPath& path, uint8_t id) {
  QalNum none;
  return QalCmdBaseT<QalFamily::ClntManager>::Execute(path, &none, "bb",
                                                       QalClntManagerSub::RemoveServerConn, unsigned{id});
}

bool QalSrvrManager::GetStartupComplete(const QalPath& path, bool& runs, bool& complete) {
  QalNum const n = QalCmdBaseT<QalFamily::SrvrManager>::ExecuteNum(path, "b",
                                                                 QalSrvrManagerSub::GetStartupComplete);
  bool const ok = n.kind() == QalNum::Integer;
  int32_t const state = ok ? n.as_int() : 0;
  runs = (state & 1) != 0;
  complete = (state & 2) != 0;
  return ok;
}

qal_err QalSrvrManager::ResetNode(const QalPath& path, bool children) {
  return QalCmdBaseT<QalFamily::SrvrManager>::Execute(path, nullptr, "bi", QalSrvrManagerSub::ResetNode,
                                                      children ? 1 : 0);
}

SrvrTxLogData QalSrvrManager::GetTxLogData(const QalPath& path) {
  return SrvrTxLogData(QalCmdBaseT<QalFamily::SrvrManager>::Execute(
      path, "bb", QalSrvrManagerSub::GetTxLogData, QalSrvrManagerSub::AskingClient));
}

LogList QalSrvrManager::GetStartupLog(const QalPath& path) {
  return LogList(QalCmdBaseT<QalFamily::SrvrManager>::Execute(path, "b", QalSrvrManagerSub::GetStartupLog));
}

ServerConnList QalSrvrManager::ServerListConnections(const QalPath& path) {
  return ServerConnList(QalCmdBaseT<QalFamily::SrvrManager>::Execute(path, "b",
                                                                   QalSrvrManagerSub::ServerListConnections));
}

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
  if (n == 1 && text[0] == '0') {
    path = QalPath::Myself;
    return true;
  }
  if (n == 0 || n > QalPath::MaxHops) return false;
  for (size_t i = 0; i < n; ++i)
    if (text[i] < '1' || text[i] > '0' + 31) return false;
  path = QalPath(text);
  return true;
}

const char* Versions(const QalPath& path, FILE* out) {
  ModuleList const list = QalBaseManager::ModuleInfo(path);
  uint32_t pos = 0;
  uint16_t v[4];
  uint8_t category;
  const char* name;
  while (list.get_next(pos, v, category, name)) {
    fprintf(out, "%-8s : %s", ModuleList::CategoryName(category), name);
    if (v[0] != 65535) fprintf(out, " - v%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
    fputc('\n', out);
  }
  return list.error();
}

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
        fprintf(out, "NetworkType : %s\n{\n", name);
        network = name;
        inNetwork = true;
        inPort = false;
        break;
      case 1:
        if (inPort) fputs("   }\n", out);
        fprintf(out, "   %sPort : %s (%s)\n   {\n", network, name, address);
        inPort = true;
        break;
      default: fprintf(out, "      QAL-Server found : %s\n", name); break;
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
  SrvrTxLogData const s = QalSrvrManager::GetTxLogData(QalPath(id, path.Bytes()));
  fputs("\n\ttx logged by client/server [bytes/sec]\n", out);
  fprintf(out, "\tclient tx :%8d/%d\n", static_cast<int>(c.sent), static_cast<int>(s.received));
  fprintf(out, "\tserver tx :%8d/%d\n", static_cast<int>(s.sent), static_cast<int>(c.received));
  fprintf(out, "\tmulticast :%8d/%d", static_cast<int>(c.multicast), static_cast<int>(s.multicast));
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
    if (load && online) Load(path, id, out);
    fputc('\n', out);
  }
  return list.error();
}

const char* Connect(const QalPath& path, const char* port, const char* address, FILE* out) {
  uint8_t const id = QalClntManager::CreateServerConn(path, port, address);
  fprintf(out, "id returned : %d\n", id);
  return id == 255 ? Failed : nullptr;
}

const char* Drop(const QalPath& path, const char* idText) {
  // Taken modulo 256; no id counts as 65535 (so 255).
  uint8_t const id = static_cast<uint8_t>(idText != nullptr ? atoi(idText) : 65535);
  if (id == 255) return BadServerId;
  return QalClntManager::RemoveServerConn(path, id);
}

const char* Boot(const QalPath& path, FILE* out) {
  bool runs = false, complete = false;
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
  char piece[4 * 64 + 1];
  for (size_t off = 0; text[off] != 0;) {
    size_t const n = strnlen(text + off, 64);
    fputs(escape_text(piece, sizeof piece, text + off, n), out);
    off += n;
  }
}

const char* StartupLog(const QalPath& path, FILE* out) {
  LogList const list = QalSrvrManager::GetStartupLog(path);
  fprintf(out, "Total number of messages: %u\n", static_cast<unsigned>(list.NumberOfMsgs()));
  uint32_t pos = 0;
  QalLogMessage m;
  while (list.GetMessage(pos, m)) {
    time_t const seconds = static_cast<time_t>(m.seconds);
    struct tm local {};
    char stamp[32] = "";
    if (localtime_r(&seconds, &local) != nullptr)
      strftime(stamp, sizeof stamp, "%y-%m-%d %H:%M:%S", &local);
    fprintf(out, "%s.%03i: ", stamp, static_cast<int>(m.nanoseconds / 1000000u));
    fprintf(out, "%s -> ", m.event ? "elog" : "log");
    if (!m.event) {
      fprintf(out, "(%c) ", "iewd"[m.level & 3]);
      PutEscaped(m.source, out);
      fputs(" : ", out);
      PutEscaped(m.text, out);
      fputc('\n', out);
      continue;
    }
    fprintf(out, "{unit:%d}{%s}{code:%d}", static_cast<int>(m.unit), EventKind(m.level),
            static_cast<int>(m.code));
    for (unsigned i = 0; i < m.argc; ++i) {
      const QalLogMessage::Arg& a = m.args[i];
      fprintf(out, "{arg%u:", i);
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
  RealTimeClock::OsSet(t);
  RealTimeClock::SetState(set ? RealTimeClock::Master : 255);
  return RealTimeClock::StateText(RealTimeClock::State());
}

}  // namespace

QalUsrCmd::QalUsrCmd()
    : UserCmd("qal", "<node_path> <ver | port | who | conn | boot | load | free | reset | log>") {}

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
    result = words.Count() >= 5 ? Connect(path, words[3], words[4], out)
                                : Connections(path, false, out);
  } else if (strcasecmp(option, "drop") == 0) {
    result = Drop(path, words[3]);
  } else if (strcasecmp(option, "boot") == 0) {
    result = Boot(path, out);
  } else if (strcasecmp(option, "reset") == 0) {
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
    result = Rtc(words.Count() > 3);
  } else {
    result = NotRecognized;
  }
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
  for (const auto& l : lines) fprintf(out, "qal <path> %-13s- %s\n", l[0], l[1]);
}

QalUsrCmd* QalUsrCmdInit() {
  static QalUsrCmd* cmd = new QalUsrCmd;
  return cmd;
}

namespace {

qal_err ModuleRecords(QalSubCall& c) {
  QalBaseManager::AppendModules(*c.reply);
  return nullptr;
}

qal_err PoolRecords(QalSubCall& c) {
  QalBaseManager::AppendPools(*c.reply);
  return nullptr;
}

constexpr QalSubCmd BaseTable[] = {
    {QalBaseManagerSub::ModuleInfo, QalReply::Values, &ModuleRecords},
    {QalBaseManagerSub::FreeListInfo, QalReply::Values, &PoolRecords},
};

}  // namespace

qal_err QalBaseManager::ExecuteRequest(QalDataSender& sender, const QalData& request) {
  return QalSubDispatch(BaseTable, sender, request);
}

bool QalBaseManager::Install() {
  return QalCmdBaseT<QalFamily::BaseManager>::Install(&QalBaseManager::ExecuteRequest, 0);
}
