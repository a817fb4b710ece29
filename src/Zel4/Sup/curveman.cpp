// The curve store and its saver.
#include "Zel4/Sup/curveman.h"

#include <strings.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "OS/clock.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zelpath.h"
#include "lib/core/sys/datafile.h"
#include "OS/locks.h"

namespace {

// Guards the store list, every slot and the saver's existence.
Mutex& StoreLock() {
  // Made on the heap and never deleted, so the lock is never destroyed while a store might still
  // take it.
  static Mutex* m = new Mutex;
  return *m;
}
CurveMan* gFirst = nullptr;
CurveSaver* gSaver = nullptr;
// Number of live stores; the saver exists while this is above zero.
unsigned gUsers = 0;

constexpr double kSame = 0.0001;

// The text a curve file of this curve holds.
std::string CurveText(const XyCurve& c) {
  // The layout ReadCurveFile reads back: minimum X, maximum X, then each point's Y. Each is
  // written with %.5g, so 12.345678 becomes "12.346".
  std::string text;
  char line[40];
  auto add = [&](double v) {
    snprintf(line, sizeof line, "%.5g\n", v);
    text += line;
  };
  add(c.GetMinX());
  add(c.GetMaxX());
  unsigned n = c.GetSize();
  for (unsigned i = 0; i < n; ++i) add(c.GetPoint(i, true));
  return text;
}

// Whether the numbers read from a file equal the text the curve would be
// written as (each number within 0.0001 of the written one, so rounding to
// five digits never makes a curve look changed).
bool SameAsFile(const std::string& text, const double* nums, int count) {
  const char* p = text.c_str();
  int i = 0;
  // Parses the text back with strtof, the float precision ReadCurveFile also reads with. It fails
  // as soon as the text holds more numbers than the file or one differs by more than kSame, and
  // passes only when both counts match, e.g. text "0 100 1.5" against file {0, 100, 1.5}.
  for (char* end = nullptr;; ++i) {
    float v = strtof(p, &end);
    if (end == p) break;
    if (i >= count || std::fabs(static_cast<double>(v) - nums[i]) > kSame) return false;
    p = end;
  }
  return i == count;
}

}  // namespace

int ReadCurveFile(const char* path, double* out, bool quiet) {
  FILE* f = FOpenNoFollow(path, "r");
  if (f == nullptr) {
    if (!quiet) ZelElog::Send(ZelElog::Error, ZelElog::FileOpenFailed, "s", path);
    return -1;
  }
  int n = 0;
  float v;
  while (n < static_cast<int>(CurveMan::kMaxNumbers) && fscanf(f, "%f", &v) == 1) out[n++] = v;
  fclose(f);
  // A curve needs at least the range and three points; a file with a range and two points gives
  // -2.
  if (n < 5) {
    if (!quiet) ZelElog::Send(ZelElog::Error, ZelElog::FileLineWrong, "sds", path, 0, "too few points");
    return -2;
  }
  return n;
}

// ------------------------------------------------------------------ store

CurveMan::CurveMan(const ZelDevice& d, unsigned count, XyCurve* first) : dev(d), slots(count) {
  std::lock_guard<Mutex> g(StoreLock());
  for (unsigned i = 0; i < count; ++i) {
    Slot& s = slots[i];
    s.curve = i == 0 ? first : nullptr;
    char path[kPathMax + 1];
    if (CurvePath(i, path)) {
      s.time = FileStampOf(path);
      // Slot 0 loads into first itself. Every other slot has no curve yet and gets one from
      // first->Allocate, so without a first no slot is loaded; a failed load leaves the slot
      // empty.
      if (s.time.Known() && (s.curve || first)) LoadCurve(path, s.curve, first);
    } else {
      ZelElog::Send(ZelElog::Error, ZelElog::FileOpenFailed, "s", dev.Name());
    }
    // A slot without a curve starts Deleted, so Delete refuses it and FindOrCreate later builds
    // its curve from slot 0.
    s.state = s.curve ? Saved : Deleted;
  }
  // No slot can own first, so it is deleted here.
  if (count == 0 && first) delete first;
  next = gFirst;
  gFirst = this;
  if (gSaver == nullptr) gSaver = new CurveSaver;
  ++gUsers;
  // Every new store re-arms the one saver, which the first store made, for kSavePeriodMs from now.
  gSaver->Set(linuxHlpClockMs() + kSavePeriodMs);
}

CurveMan::~CurveMan() {
  CurveSaver* last = nullptr;
  {
    std::lock_guard<Mutex> g(StoreLock());
    for (CurveMan** p = &gFirst; *p; p = &(*p)->next) {
      if (*p == this) {
        *p = next;
        break;
      }
    }
    for (Slot& s : slots) delete s.curve;
    slots.clear();
    // The last store takes the saver out of gSaver under the lock, so a store made meanwhile
    // builds a new one instead of arming this one.
    if (--gUsers == 0) {
      last = gSaver;
      gSaver = nullptr;
    }
  }
  delete last;   // outside the lock: it waits for a running pass
}

bool CurveMan::CurvePath(unsigned i, char* buf) const {
  // The device name becomes part of a file path. A name SafeFileName rejects gives no path, and
  // buf is emptied.
  if (!SafeFileName(dev.Name())) {
    buf[0] = '\0';
    return false;
  }
  dstr home = ZelPath::HomePath(ZelPath::Calibration);
  // e.g. home "/cal/", device "pump" and slot 3 give "/cal/pump.c03"; %2.2u pads to at least two
  // digits.
  int n = snprintf(buf, kPathMax + 1, "%s%s.c%2.2u", home.c_str(), dev.Name(), i);
  // snprintf returns the length the whole path would have had, so a value above kPathMax means the
  // path was cut, and it is refused.
  if (n < 0 || n > static_cast<int>(kPathMax)) {
    buf[0] = '\0';
    return false;
  }
  return true;
}

void CurveMan::StartSaver() {
  // Every caller holds the store lock. Arming at the current time makes the saver's next pass due
  // now; without a saver nothing happens.
  if (gSaver) gSaver->Set(linuxHlpClockMs());
}

unsigned CurveMan::GetSize() const {
  std::lock_guard<Mutex> g(StoreLock());
  return !slots.empty() && slots[0].curve ? slots[0].curve->GetSize() : 0;
}

void CurveMan::SetSize(unsigned n) {
  std::lock_guard<Mutex> g(StoreLock());
  if (slots.empty() || slots[0].curve == nullptr || slots[0].curve->GetSize() == n) return;
  for (unsigned i = 0; i < slots.size(); ++i) {
    // Deleted curves keep their old size; FindOrCreate resizes them to curve 0 when they come
    // back.
    if (slots[i].curve == nullptr || slots[i].state == Deleted) continue;
    ZelElog::Send(ZelElog::Warning, ZelElog::CurvePoints, "sd", dev.Name(), static_cast<int>(i));
    slots[i].curve->SetSize(n);
  }
  StartSaver();
}

unsigned CurveMan::GetFltBuf() const {
  std::lock_guard<Mutex> g(StoreLock());
  return !slots.empty() && slots[0].curve ? slots[0].curve->GetFltBuf() : 0;
}

void CurveMan::SetFltBuf(unsigned k) {
  std::lock_guard<Mutex> g(StoreLock());
  if (slots.empty() || slots[0].curve == nullptr || slots[0].curve->GetFltBuf() == k) return;
  // The filter window is not part of a curve file (CurveText), so no saver pass is asked for.
  for (Slot& s : slots)
    if (s.curve && s.state != Deleted) s.curve->SetFltBuf(k);
}

XyCurve* CurveMan::FindExisting(unsigned i) const {
  std::lock_guard<Mutex> g(StoreLock());
  // Deleted curves are returned too; the shell's LiveCurve also checks SlotState.
  return i < slots.size() ? slots[i].curve : nullptr;
}

CurveMan::State CurveMan::SlotState(unsigned i) const {
  std::lock_guard<Mutex> g(StoreLock());
  return i < slots.size() ? slots[i].state : Deleted;
}

XyCurve* CurveMan::FindOrCreate(unsigned i) {
  std::lock_guard<Mutex> g(StoreLock());
  if (i >= slots.size()) return nullptr;
  Slot& s = slots[i];
  if (s.curve && s.state != Deleted) return s.curve;
  XyCurve* c0 = slots[0].curve;
  if (c0 == nullptr) return nullptr;
  unsigned n = c0->GetSize();
  double min = c0->GetMinX();
  double max = c0->GetMaxX();
  // A deleted curve is reused in place, with curve 0's point count and range.
  if (s.curve) {
    s.curve->SetSize(n);
    s.curve->SetRange(min, max, true);
  } else {
    // The new curve's end values are curve 0's values at its ends, e.g. 2 at X 0 and 8 at X 100.
    s.curve = c0->Allocate(n, min, max, c0->LookUp(min), c0->LookUp(max));
  }
  // Created makes the next saver pass post CurveCreated once and write the file.
  s.state = Created;
  StartSaver();
  return s.curve;
}

bool CurveMan::Delete(unsigned i) {
  std::lock_guard<Mutex> g(StoreLock());
  if (i >= slots.size() || slots[i].curve == nullptr || slots[i].state == Deleted) return false;
  // The curve object stays in the slot. Its file goes only at the next pass, and FindOrCreate
  // before then revives it with its file still there.
  slots[i].state = Deleted;
  StartSaver();
  return true;
}

void CurveMan::UpdateAll() {
  std::lock_guard<Mutex> g(StoreLock());
  StartSaver();
}

CurveMan* CurveMan::Find(const ZelDevice* d) {
  std::lock_guard<Mutex> g(StoreLock());
  for (CurveMan* m = gFirst; m; m = m->next)
    if (&m->dev == d) return m;
  return nullptr;
}

CurveMan* CurveMan::Find(const char* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard<Mutex> g(StoreLock());
  for (CurveMan* m = gFirst; m; m = m->next)
    if (strcasecmp(m->dev.Name(), name) == 0) return m;
  return nullptr;
}

CurveMan* CurveMan::FindNext(const CurveMan* after) {
  std::lock_guard<Mutex> g(StoreLock());
  return after ? after->next : gFirst;
}

CurveMan* CurveMan::FindOwner(const XyCurve* curve, unsigned& index) {
  if (curve == nullptr) return nullptr;
  std::lock_guard<Mutex> g(StoreLock());
  for (CurveMan* m = gFirst; m; m = m->next) {
    for (unsigned i = 0; i < m->slots.size(); ++i) {
      if (m->slots[i].curve == curve && m->slots[i].state != Deleted) {
        index = i;
        return m;
      }
    }
  }
  return nullptr;
}

bool CurveMan::LoadCurve(const char* path, XyCurve*& curve, XyCurve* prototype) {
  double nums[kMaxNumbers];
  int count = ReadCurveFile(path, nums, false);
  if (count < 5) return false;
  // The first two numbers are the X range and the rest the points: 7 numbers give 5 points over
  // [nums[0], nums[1]].
  unsigned points = static_cast<unsigned>(count - 2);
  if (curve) {
    curve->SetSize(points);
    curve->SetRange(nums[0], nums[1], true);
  } else if (prototype) {
    curve = prototype->Allocate(points, nums[0], nums[1], 0.0, 1.0);
  } else {
    return false;
  }
  for (unsigned i = 0; i < points; ++i) curve->SetPoint(i, nums[i + 2], false);
  return true;
}

void CurveMan::Save() {
  // The store lock is held by StartJob for the whole pass, so no FindOrCreate, Delete or resize
  // interleaves with it.
  for (unsigned i = 0; i < slots.size(); ++i) {
    Slot& s = slots[i];
    if (s.curve == nullptr) continue;
    char path[kPathMax + 1];
    if (!CurvePath(i, path)) continue;
    if (s.state == Created) {
      ZelElog::Send(ZelElog::Warning, ZelElog::CurveCreated, "sd", dev.Name(), static_cast<int>(i));
      s.state = Saved;
    }
    if (s.state == Deleted) {
      unlink(path);
      s.time = FileStamp{-1, 0, 0};
      continue;
    }
    FileStamp t = FileStampOf(path);
    // A stamp that differs from the last one read or written means the file changed from outside,
    // and the file wins over the curve. If it fails to load (too few numbers), the curve's text is
    // written over it below.
    if (t.Known() && !(t == s.time) && LoadCurve(path, s.curve, nullptr)) {
      s.time = t;   // changed from outside: taken over
      continue;
    }
    std::string text = CurveText(*s.curve);
    double nums[kMaxNumbers];
    // An existing file is read back quietly; a missing one (-1) is always written.
    int count = t.Known() ? ReadCurveFile(path, nums, true) : -1;
    if (count >= 5 && SameAsFile(text, nums, count)) continue;
    if (!ReplaceFile(path, text.data(), text.size())) {
      ZelElog::Send(ZelElog::Error, ZelElog::FileOpenFailed, "s", path);
      continue;
    }
    // The new stamp is kept so the next pass does not take this write for an outside change.
    s.time = FileStampOf(path);
  }
}

// ------------------------------------------------------------------ saver

CurveSaver::CurveSaver() : AlarmJob(AlarmJobPriLo, "CurveSaver") {}

CurveSaver::~CurveSaver() { Cancel(0); }

CurveSaver* CurveSaver::Instance() {
  std::lock_guard<Mutex> g(StoreLock());
  return gSaver;
}

void CurveSaver::StartJob() {
  std::lock_guard<Mutex> g(StoreLock());
  for (CurveMan* m = gFirst; m; m = m->next) m->Save();
  // Re-arms five minutes on; a StartSaver in between brings the next pass forward.
  Set(linuxHlpClockMs() + CurveMan::kSavePeriodMs);
}
