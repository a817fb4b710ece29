// The selector filter's device side and its configuration keyword.
#include "Zel4/Dev/selectorfilter.h"

#include <string>

#include "Zel4/Dev/zeldomain.h"
#include "Zel4/Dev/zelelog.h"

namespace {

// A null name becomes empty, and a longer one is cut to kFilterNameMax, so the filter and the
// device always register the same name.
std::string CutName(char const* name) {
  std::string n(name != nullptr ? name : "");
  if (n.size() > kFilterNameMax) n.resize(kFilterNameMax);
  return n;
}

}  // namespace

SelectorFilter::SelectorFilter(char const* name)
    : SelectorFilterBase(CutName(name).c_str()),
      ZelDevice(dstr(CutName(name).c_str()), false, kSignalLast, kParamLast) {
}

SelectorFilter::~SelectorFilter() {
  Release();
  Leave();
}

const char* SelectorFilter::Name() const {
  const char* n = SelectorFilterBase::Name();
  return n != nullptr ? n : ZelDevice::Name();
}

uint32_t SelectorFilter::Status() const { return GetUser() != nullptr ? 2u : 0u; }

// Writing FilterNo selects a filter in code (events on refusal).
const ZelDeviceTables& SelectorFilter::ClassTables() {
  static constexpr ZelSignalSpec signals[] = {
      {kSigFilterNo, "FilterNo", kUnitInteger, ZelAccess::ReadWrite, {ZelGetBy<SelectorFilter, [](const SelectorFilter& f) { return f.CurrentNumber(); }>}},
  };
  static const ZelDeviceTables tables{signals, {}, &ZelDevice::ClassTables()};
  return tables;
}

bool SelectorFilter::Write(int sig, double value, uint32_t time) {
  if (sig != kSigFilterNo) return ZelDevice::Write(sig, value, time);
  // Only what converts to a 32-bit unsigned number selects.
  if (!(value >= 0.0 && value < 4294967296.0)) return false;
  const unsigned n = static_cast<unsigned>(value);
  // Writing the current number succeeds without any event.
  if (n == CurrentNumber()) return true;
  DigitalFilter* target = nullptr;
  // Number 0 selects with a null target: the pass-through filter.
  if (n != 0) {
    target = FindMember(n);
    if (target == nullptr) {
      ZelElog::Send(ZelElog::Error, ZelElog::AxisRefused, this, kSigFilterNo);
      return false;
    }
  }
  if (!SelectFilter(target, n)) {
    ZelElog::Send(ZelElog::Error, ZelElog::OwnedByOther, this, kSigFilterNo);
    return false;
  }
  return true;
}

ZelDevice* SelectorFilter::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn != 1) return ZelDevice::GetConnection(conn, name, peerConn);
  if (name != nullptr) *name = "User";
  int sig = 0;
  // The user's device and its signal; the peer connection is 0 when no device uses this filter.
  ZelDevice* dev = ZelFilter::GetDevice(GetUser(), &sig);
  if (peerConn != nullptr) *peerConn = dev != nullptr ? sig : 0;
  return dev;
}

DigitalFilter* SelectorFilter::FindMember(unsigned n) const {
  const char* mask = Name();
  for (DigitalFilter* f = DigitalFilter::GetNext(nullptr); f != nullptr; f = DigitalFilter::GetNext(f)) {
    const char* p = f->Name();
    unsigned num = 0;
    // A filter matches only when CutMask of its name against this name gives 1, CutLong then gives
    // 2, and the number read equals n.
    if (CutMask(p, mask) == 1 && CutLong(p, num) == 2 && num == n) return f;
  }
  return nullptr;
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<SelectorFilter>::TypeName = "SELECTORFILTER";

template <>
SelectorFilter* CfgType<SelectorFilter>::Create() const {
  // The name is cut before the duplicate check, so the check tests the name that would actually be
  // registered.
  const std::string name = CutName(GetString("name").c_str());
  if (name.empty()) return nullptr;  // the reader has reported the missing name
  // The name is looked up both as a device and as a filter.
  if (ZelDevice::FindExisting(name.c_str()) != nullptr || DigitalFilter::Find(name.c_str()) != nullptr) {
    CfgMessage("dupl name");
    return nullptr;
  }
  return ZelDevice::Make<SelectorFilter>(name.c_str());
}

// The name alone reads back into the same selector filter.
template <>
bool CfgType<SelectorFilter>::Recall(SelectorFilter*) const {
  // No state beyond the name needs restoring.
  return true;
}
