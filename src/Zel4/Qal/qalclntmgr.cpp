// Command 256, the client manager: the client calls and the lists that
// read their replies.
#include "Zel4/Qal/qalclntmgr.h"

#include "Zel4/Qal/qalfamilies.h"

// ---------------------------------------------------------------- lists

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
  name = d.get_string(p);
  address = nullptr;
  if (name != nullptr && level == 1) address = d.get_string(p);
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
  port = d.get_string(p);
  address = port != nullptr ? d.get_string(p) : nullptr;
  if (address == nullptr) return Fail(pos);
  pos = p;
  return true;
}

// ---------------------------------------------------------------- client calls

namespace {

using Call = QalCmdBaseT<QalFamily::ClntManager>;
namespace Sub = QalClntManagerSub;

}  // namespace

ClntPortList QalClntManager::ListClientPorts(const QalPath& path, bool search) {
  return ClntPortList(Call::Execute(path, "b", search ? Sub::ListClientPortsSearch : Sub::ListClientPorts));
}

ClntConnList QalClntManager::ListConnections(const QalPath& path) {
  return ClntConnList(Call::Execute(path, "b", Sub::ListConnections));
}

ClntTxLogData QalClntManager::GetTxLogData(const QalPath& path, uint8_t id) {
  return ClntTxLogData(Call::Execute(path, "bb", Sub::GetTxLogData, unsigned{id}));
}

uint8_t QalClntManager::CreateServerConn(const QalPath& path, const char* port, const char* address) {
  return static_cast<uint8_t>(Call::ExecuteNum(path, "bss", Sub::CreateServerConn, port, address));
}

qal_err QalClntManager::RemoveServerConn(const QalPath& path, uint8_t id) {
  QalNum none;
  return Call::Execute(path, &none, "bb", Sub::RemoveServerConn, unsigned{id});
}
