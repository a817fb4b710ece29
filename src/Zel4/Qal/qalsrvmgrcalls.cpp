// Command 257, the server manager: the client calls and the lists that
// read their replies (the handler is in qalsrvmgr.cpp).
#include "Zel4/Qal/qalsrvmgr.h"

#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qalrecords.h"

// ---------------------------------------------------------------- lists

uint32_t LogList::NumberOfMsgs() const {
  const QalData& d = data();
  uint32_t p = 1;
  uint32_t n = 0;
  return d.read(p, "u", &n) ? n : 0;
}

bool LogList::GetMessage(uint32_t& pos, QalLogMessage& m) const {
  const QalData& d = data();
  uint32_t p = pos < 5 ? 5 : pos;   // behind the header and the counter
  uint32_t const end = d.Length();
  if (p >= end) return false;
  m = QalLogMessage{};
  uint8_t first = 0;
  d.read(p, "b", &first);
  m.event = (first & 0x80) == 0;
  m.level = first & 0x7F;
  if (!m.event) {
    if (!d.read(p, QalRecord::LogText, &m.seconds, &m.nanoseconds, &m.source, &m.text)) return Fail(pos);
    pos = p;
    return true;
  }
  if (!d.read(p, QalRecord::LogEventHead, &m.seconds, &m.nanoseconds, &m.unit, &m.code)) return Fail(pos);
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
        QalNum n;
        ok = d.read(p, "n", &n);
        a.real = n.as_real();
        break;
      }
      case 'd':
      case 'i': ok = d.read(p, "i", &a.integer); break;
      case 's': ok = d.read(p, "s", &a.text); break;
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
  uint8_t b = 0;
  if (!d.read(p, QalRecord::ConnEntry, &b, &port, &address)) return Fail(pos);
  isServer = b >= 2;
  online = (isServer ? b - 2 : b) != 0;
  pos = p;
  return true;
}

// ---------------------------------------------------------------- client calls

namespace {

using Call = QalCmdBaseT<QalFamily::SrvrManager>;
namespace Sub = QalSrvrManagerSub;

}  // namespace

bool QalSrvrManager::GetStartupComplete(const QalPath& path, bool& runs, bool& complete) {
  QalNum const n = Call::ExecuteNum(path, "b", Sub::GetStartupComplete);
  bool const ok = n.kind() == QalNum::Integer;
  int32_t const state = ok ? n.as_int() : 0;
  runs = (state & 1) != 0;
  complete = (state & 2) != 0;
  return ok;
}

qal_err QalSrvrManager::ResetNode(const QalPath& path, bool children) {
  return Call::Execute(path, nullptr, "bi", Sub::ResetNode, children ? 1 : 0);
}

SrvrTxLogData QalSrvrManager::GetTxLogData(const QalPath& path) {
  return SrvrTxLogData(Call::Execute(path, "bb", Sub::GetTxLogData, Sub::AskingClient));
}

LogList QalSrvrManager::GetStartupLog(const QalPath& path) {
  return LogList(Call::Execute(path, "b", Sub::GetStartupLog));
}

ServerConnList QalSrvrManager::ServerListConnections(const QalPath& path) {
  return ServerConnList(Call::Execute(path, "b", Sub::ServerListConnections));
}
