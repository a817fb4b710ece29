// "zel cv": linear curves' factor and offset, and device curve stores.
#include "Zel4/Sup/curvecmd.h"

#include <atomic>
#include <cctype>
#include <cfloat>
#include <cstdlib>

#include "Zel4/Dev/zelcmdlog.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelunit.h"
#include "Zel4/Sup/curveman.h"
#include "Zel4/Sup/linearcurve.h"
#include "Zel4/Sup/linkcfg.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "lib/core/lang/lang_str.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {

CurveCmd::RegulatorKind NoRegulatorKnown(const ZelDevice&) { return CurveCmd::NoRegulator; }

std::atomic<CurveCmd::RegulatorTest> gRegulatorTest{NoRegulatorKnown};

// A curve of the store that exists (held and not deleted); null otherwise.
XyCurve* LiveCurve(const CurveMan& store, unsigned n) {
  if (n >= store.Count() || store.SlotState(n) == CurveMan::Deleted) return nullptr;
  return store.FindExisting(n);
}

bool IsNumber(const char* w) {
  if (w == nullptr || *w == '\0') return false;
  for (const char* p = w; *p; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

// The factor and offset of a linear curve; null when there is none of that
// name in the "ZEL" domain.
LinearCurve* FindLinearCurve(const char* name) {
  CfgDomain* domain = CfgDomain::Find(dstr("ZEL"));
  return domain ? NamedCfgType<LinearCurve>::Find(domain, dstr(name)) : nullptr;
}

void ShowLinearCurve(const char* name, const LinearCurve& lc, FILE* out) {
  double factor = 0.0, offset = 0.0;
  lc.ParamGet(1, &factor);
  lc.ParamGet(0, &offset);
  fprintf(out, "%s factor: %g  offset: %g\n", name, factor, offset);
}

void ShowCurvePair(const ZelDevice& dev, CurveCmd::RegulatorKind kind, unsigned n, const XyCurve& a,
                   const XyCurve& b, FILE* out) {
  if (kind == CurveCmd::BellSpeed)
    fprintf(out, "curve %-5u zero   load    diff. diff.\n", n);
  else
    fprintf(out, "curve %-5u calib. dynam.  diff. diff.\n", n);
  ZelDevice& d = const_cast<ZelDevice&>(dev);
  const char* connName = nullptr;
  int peer = 0;
  ZelDevice* output = d.GetConnection(2, &connName, &peer);
  dstr xUnit = UnitText(dev.ParamUnit(1));
  dstr yUnit = output ? UnitText(output->SignalUnit(3)) : dstr("");
  fprintf(out, "pnt  %6s %6s %6s %6s    %%  \n", xUnit.c_str(), yUnit.c_str(), yUnit.c_str(),
          yUnit.c_str());
  unsigned size = a.GetSize();
  double step = size > 1 ? a.GetStep() : 0.0;
  for (unsigned i = 0; i < size; ++i) {
    double x = a.GetMinX() + step * i;
    double y1 = a.GetPoint(i, true);
    double y2 = b.LookUp(x);
    double diff = y2 - y1;
    fprintf(out, "%3u) %6.1f %6.2f %6.2f %6.2f", i + 1, x, y1, y2, diff);
    if (y1 == 0.0 && y2 == 0.0)
      fputs("   0.0\n", out);
    else if (y1 == 0.0)
      fputs("   inf\n", out);
    else
      fprintf(out, "%6.1f\n", diff / y1 * 100.0);
  }
}

}  // namespace

CurveCmd::CurveCmd() : ZelCmd("cv", "<name> cv [list] | <no> [del] | [update] | [<factor> <offset>]") {}

void CurveCmd::SetRegulatorTest(RegulatorTest test) {
  gRegulatorTest.store(test ? test : NoRegulatorKnown, std::memory_order_release);
}

CurveCmd::RegulatorKind CurveCmd::Regulator(const ZelDevice& dev) {
  return gRegulatorTest.load(std::memory_order_acquire)(dev);
}

namespace {

// Curve numbers: 0 to kPairedNumbers - 1, each shown beside its partner
// n + kPairedNumbers; the store holds both halves.
constexpr unsigned kNumbers = CurveMan::kPairedNumbers;

// "<curve> cv" shows a linear curve's factor and offset, "<curve> cv
// <factor> <offset>" sets and shows them. Any other count of words is not
// for the linear curve: -1, and the line goes on to the curve stores.
int LinearCurveRequest(LinearCurve& lc, const char* name, const TokenList& words, FILE* out) {
  if (words.Count() == 5) {
    double factor = 0.0, offset = 0.0;
    // Both within a float's range (what the configuration keeps), so that
    // neither is refused after the other was set.
    if (!cmdarg::Real(out, words.Word(3), &factor, -FLT_MAX, FLT_MAX) ||
        !cmdarg::Real(out, words.Word(4), &offset, -FLT_MAX, FLT_MAX))
      return 1;
    if (const char* err = lc.ParamSet(1, factor)) {
      fprintf(out, "%s\n", err);
      return 1;
    }
    if (const char* err = lc.ParamSet(0, offset)) {
      fprintf(out, "%s\n", err);
      ZelCmdLogChange("cv %s factor %g", name, factor);
      return 1;
    }
    ZelCmdLogChange("cv %s factor %g offset %g", name, factor, offset);
  }
  if (words.Count() == 3 || words.Count() == 5) {
    ShowLinearCurve(name, lc, out);
    return 0;
  }
  return -1;
}

// "list": number and range of every curve the store holds.
void ListCurves(const CurveMan& store, const ZelDevice& dev, FILE* out) {
  fprintf(out, "%s curves:\n", dev.Name());
  dstr unit = UnitText(dev.ParamUnit(1));
  for (unsigned n = 0; n < kNumbers; ++n) {
    XyCurve* c = LiveCurve(store, n);
    if (c == nullptr) continue;
    fprintf(out, "no. %u : range %6.1f -> %6.1f (%s)\n", n, c->GetMinX(), c->GetMaxX(),
            unit.c_str());
  }
}

// "[<no>]": curve n (without a number the one the device's signal 9 names)
// beside its partner.
int ShowCurve(const CurveMan& store, const ZelDevice& dev, CurveCmd::RegulatorKind kind,
              const char* number, FILE* out) {
  unsigned n = 0;
  if (number != nullptr) {
    if (!cmdarg::Whole(out, number, &n)) return 1;
  } else {
    double v = 0.0;
    if (dev.Read(9, &v) && v >= 0.0 && v < 4294967296.0) n = static_cast<unsigned>(v);
  }
  XyCurve* a = n < kNumbers ? LiveCurve(store, n) : nullptr;
  XyCurve* b = n < kNumbers ? LiveCurve(store, n + kNumbers) : nullptr;
  if (a == nullptr || b == nullptr) {
    fprintf(out, "curve %u not found\n", n);
    return 1;
  }
  ShowCurvePair(dev, kind, n, *a, *b, out);
  return 0;
}

}  // namespace

int CurveCmd::Execute(TokenList& words, FILE*, FILE* out) {
  if (words.Count() < 3) {
    fputs("missing argument\n", out);
    return 1;
  }
  const char* name = words.Word(1);

  if (LinearCurve* lc = FindLinearCurve(name)) {
    int result = LinearCurveRequest(*lc, name, words, out);
    if (result >= 0) return result;
  }

  CurveMan* store = CurveMan::Find(name);
  if (store == nullptr) {
    ZelDevice* dev = ZelDevice::FindExisting(name);
    if (dev == nullptr) return 2;
    fprintf(out, "device %s does not have curves\n", dev->Name());
    return 1;
  }
  const ZelDevice& dev = store->Device();
  const char* w3 = words.Word(3);

  if (w3 != nullptr && _stricmp(w3, "update") == 0) {
    store->UpdateAll();
    ZelCmdLogChange("cv %s curves saved", dev.Name());
    return 0;
  }

  RegulatorKind kind = Regulator(dev);
  if (kind != FeedForward && kind != BellSpeed) {
    fputs("error\n", out);
    return 1;
  }

  if (w3 != nullptr && _stricmp(w3, "list") == 0) {
    ListCurves(*store, dev, out);
    return 0;
  }

  const char* w4 = words.Word(4);
  if (IsNumber(w3) && w4 != nullptr && _stricmp(w4, "del") == 0) {
    unsigned n = 0;
    if (!cmdarg::Whole(out, w3, &n) || !store->Delete(n)) return 1;
    ZelCmdLogChange("cv %s curve %u deleted", dev.Name(), n);
    return 0;
  }
  return ShowCurve(*store, dev, kind, w3, out);
}

CurveCmd* CurveCmdInit() {
  static CurveCmd* const cmd = new CurveCmd;
  return cmd;
}
