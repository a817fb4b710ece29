// Command 261: linear curves and curve stores, and the multicasts of their
// changes.
#include "Zel4/Qal/qalcurvecmd.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "Zel4/Dev/Actuators/actuator.h"
#include "Zel4/Dev/Sensors/sensor.h"
#include "Zel4/Qal/qalcfgcmds.h"
#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qalsubcmd.h"
#include "Zel4/Qal/zelmcast.h"
#include "Zel4/Sup/curveman.h"
#include "Zel4/Sup/linearcurve.h"
#include "Zel4/Sup/linkcfg.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/cfg/cfgtemplates.h"

namespace {

// Serves the four subcommands of command 261 through the dispatch table: listing the linear curves
// of sensors and actuators, setting one linear-curve parameter, listing curve stores and sending
// one stored curve's points. A list reply with at least one entry subscribes the node, once per
// process, to curve changes. OnCurveChanged then sends a named linear curve's changed parameter
// straight away. For a store's curve it only records a CurveNote and forces SendStoreCurve onto
// the delegate worker. There the owning store is found again and CurveMcast::Make builds the
// telegram, checking once more that the curve still exists.
constexpr unsigned CurveNameMax = 31;
constexpr unsigned MaskedCurves = 8;

std::once_flag gSubscribeOnce;
// Kept apart from the once_flag because a once_flag cannot be queried; Subscribed() reads this.
std::atomic<bool> gSubscribed{false};

void SubscribeOnce() {
  std::call_once(gSubscribeOnce, [] {
    ZelCurve::Subcribe(&QalZelCurveCmd::OnCurveChanged, nullptr);
    gSubscribed.store(true);
  });
}

CfgDomain* ZelCfgDomain() { return CfgDomain::Find(dstr("ZEL")); }

// A curve of the store that exists (held and not deleted).
XyCurve* LiveCurve(const CurveMan& store, unsigned n) {
  // A number past the store's slots or a deleted slot gives nullptr before FindExisting is asked,
  // so callers can pass any request byte.
  if (n >= store.Count() || store.SlotState(n) == CurveMan::Deleted) return nullptr;
  return store.FindExisting(n);
}

// Only sensors and actuators carry a curve here; every other device yields nullptr, and LinearList
// skips it.
ZelCurve* DeviceCurve(ZelDevice* dev) {
  if (auto* s = dynamic_cast<Sensor*>(dev)) return s->GetCurve();
  if (auto* a = dynamic_cast<Actuator*>(dev)) return a->GetCurve();
  return nullptr;
}

qal_err LinearList(QalSubCall& c) {
  CfgDomain* domain = ZelCfgDomain();
  if (domain == nullptr) return "cfg domain not found";
  for (ZelDevice* dev = ZelDevice::FindNext(nullptr); dev != nullptr; dev = ZelDevice::FindNext(dev)) {
    auto* curve = dynamic_cast<LinearCurve*>(DeviceCurve(dev));
    dstr name;
    // Curves that are not LinearCurve, or that have no name in the "ZEL" domain, are left out of
    // the reply.
    if (curve == nullptr || !NamedCfgType<LinearCurve>::GetName(domain, curve, &name)) continue;
    double offset = 0.0, factor = 0.0;
    // Parameter 0 is sent as the offset and parameter 1 as the factor; a failed ParamGet leaves
    // the 0.0 it was initialised with.
    curve->ParamGet(0, &offset);
    curve->ParamGet(1, &factor);
    QalAppendCut(*c.reply, name.c_str(), CurveNameMax);
    c.reply->append("rrs", offset, factor, dev->Name());
  }
  // Length greater than 1 means at least one entry follows the header byte, so an empty list
  // subscribes nothing.
  if (c.reply->Length() > 1) SubscribeOnce();
  return nullptr;
}

qal_err LinearSet(QalSubCall& c) {
  const char* name = nullptr;
  // A request without a terminated string leaves name as nullptr, which ends in "curve not found".
  c.request.read(c.pos, "s", &name);
  CfgDomain* domain = ZelCfgDomain();
  LinearCurve* curve =
      name != nullptr && domain != nullptr ? NamedCfgType<LinearCurve>::Find(domain, dstr(name)) : nullptr;
  if (curve == nullptr) return "curve not found";
  int32_t index = 0;
  double value = 0;
  // A request cut before or inside its value, or one whose value is no
  // finite number, changes nothing.
  if (!c.request.read(c.pos, "i", &index) || !QalReadValue(c.request, c.pos, value))
    return "param does not exist";
  // The curve's own refusal text becomes the reply status; nullptr means success.
  return curve->ParamSet(index, value);
}

qal_err StoreList(QalSubCall& c) {
  for (CurveMan* m = CurveMan::FindNext(nullptr); m != nullptr; m = CurveMan::FindNext(m)) {
    // The store's number of curves (its slots), and which of the first
    // eight exist.
    unsigned const count = m->Count();
    unsigned mask = 0;
    // Only the first MaskedCurves slots get a bit. For example, a store of 10 curves with 0 and 2
    // live gives mask 5, and slots 8 and 9 are not reported.
    for (unsigned i = 0; i < count && i < MaskedCurves; ++i)
      if (LiveCurve(*m, i) != nullptr) mask |= 1u << i;
    // The count travels as one byte, so stores with more than 255 slots report 255.
    c.reply->append("bbs", count > 255 ? 255u : count, mask, m->Device().Name());
  }
  if (c.reply->Length() > 1) SubscribeOnce();
  return nullptr;
}

qal_err StoreCurve(QalSubCall& c) {
  const char* name = nullptr;
  uint8_t number = 0;
  // The curve number is a single byte, so only slots 0..255 can be addressed; a cut request leaves
  // name null or number 0.
  c.request.read(c.pos, "sb", &name, &number);
  CurveMan* m = name != nullptr ? CurveMan::Find(name) : nullptr;
  XyCurve* curve = m != nullptr ? LiveCurve(*m, number) : nullptr;
  if (curve == nullptr) return "xy-curve not found";
  c.reply->append("rr", curve->GetMinX(), curve->GetMaxX());
  unsigned const n = curve->GetSize();
  for (unsigned i = 0; i < n; ++i) c.reply->append("r", curve->GetPoint(i, true));
  return nullptr;
}

constexpr QalSubCmd CurveCmdTable[] = {
    {QalZelCurveSub::LinearList, QalReply::Values, &LinearList},
    {QalZelCurveSub::LinearSet, QalReply::Status, &LinearSet},
    {QalZelCurveSub::StoreList, QalReply::Values, &StoreList},
    {QalZelCurveSub::StoreCurve, QalReply::Values, &StoreCurve},
};

// A store's curve changed: noted on the changing thread, sent from the low
// delegate worker, where the store is looked up again (the curve may have
// gone meanwhile).
struct CurveNote {
  // Used only as a key for CurveMan::FindOwner on the worker, never dereferenced there.
  const XyCurve* curve;
  int kind;
};

void SendStoreCurve(void* argument) {
  const CurveNote& note = *static_cast<const CurveNote*>(argument);
  unsigned number = 0;
  CurveMan* store = CurveMan::FindOwner(note.curve, number);
  if (store == nullptr) return;
  // Kind 0 means the whole curve, sent with its x range as MiscCurveFull; kind 1 sends only the
  // points as MiscCurvePoints.
  CurveMcast payload{store, number, note.kind == 0};
  ZelMcast::MakeByCallback(note.kind == 0 ? ZelMcast::MiscCurveFull : ZelMcast::MiscCurvePoints,
                           &CurveMcast::Make, &payload);
}

}  // namespace

bool CurveMcast::Make(QalData& telegram, void* argument) {
  const CurveMcast& m = *static_cast<const CurveMcast*>(argument);
  // Looked up again because the slot may have been deleted between the note and the send;
  // returning false sends nothing.
  XyCurve* curve = m.store != nullptr ? LiveCurve(*m.store, m.number) : nullptr;
  if (curve == nullptr) return false;
  telegram.append("sb", m.store->Device().Name(), m.number);
  if (m.full) telegram.append("rr", curve->GetMinX(), curve->GetMaxX());
  unsigned const n = curve->GetSize();
  for (unsigned i = 0; i < n; ++i) telegram.append("r", curve->GetPoint(i, true));
  return true;
}

void QalZelCurveCmd::OnCurveChanged(const ZelCurve& curve, void*, int kind) {
  // For linear curves, kind is the index of the changed parameter, read back and sent with the
  // curve's name; an unnamed curve or a refused ParamGet sends nothing.
  if (const auto* lc = dynamic_cast<const LinearCurve*>(&curve)) {
    dstr name;
    double value = 0.0;
    if (NamedCfgType<LinearCurve>::GetName(ZelCfgDomain(), lc, &name) && lc->ParamGet(kind, &value) == nullptr)
      ZelMcast::SendLinearCurve(name.c_str(), static_cast<unsigned>(kind), value);
    return;
  }
  // Store curves only report kinds 0 and 1; any other kind is dropped.
  if (kind != 0 && kind != 1) return;
  if (const auto* xy = dynamic_cast<const XyCurve*>(&curve)) {
    CurveNote const note{xy, kind};
    QalDelegateForce(&SendStoreCurve, &note, sizeof note);
  }
}

bool QalZelCurveCmd::Subscribed() { return gSubscribed.load(); }

qal_err QalZelCurveCmd::ExecuteRequest(QalDataSender& sender, const QalData& request) {
  return QalSubDispatch(CurveCmdTable, sender, request);
}

bool QalZelCurveCmd::Install() {
  return QalCmdBaseT<QalFamily::ZelCurveCmd>::Install(&QalZelCurveCmd::ExecuteRequest, 0);
}
