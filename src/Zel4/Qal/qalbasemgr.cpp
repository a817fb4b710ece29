// Command 255, the base manager: its handler, its client calls and the
// lists that read their replies.
#include "Zel4/Qal/qalbasemgr.h"

#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qalsubcmd.h"
#include "lib/core/sys/moduleinfo.h"

namespace {

bool IsCmdNotFound(qal_err err) { return err.error_code() == 2; }

}  // namespace

// ---------------------------------------------------------------- lists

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
  name = d.get_string(p);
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
  name = d.get_string(p);
  if (name == nullptr) return Fail(pos);
  pos = p;
  return true;
}

// ---------------------------------------------------------------- records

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

// ---------------------------------------------------------------- client calls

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

// ---------------------------------------------------------------- handler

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
