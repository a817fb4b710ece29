// Digital filter framework: registries, users and the filter kinds.
#include "filters/filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "lib/core/lang/lang_str.h"

namespace {

// Serialises every assignment and release of a filter to a user.
std::mutex gAssign;

// Registry of named filters, newest first; gFilterReg guards the links, and only filters with a
// name are linked in.
std::mutex gFilterReg;
DigitalFilter* gFilterHead = nullptr;

// Registry of named coefficient sets, newest first, under gCoeffReg.
std::mutex gCoeffReg;
DigitalCoeff* gCoeffHead = nullptr;

// A function-local static is built on first use. Being recursive, it lets an observer that is
// running inside a change notice, in the same thread, set another factor or create or destroy an
// observer without blocking on itself.
std::recursive_mutex& ObserverLock() {
  static std::recursive_mutex m;
  return m;
}
DigitalCoeffEvt* gObserverHead = nullptr;

std::mutex gUserList;
FilterUser* gUserHead = nullptr;

// Copies at most max characters plus a terminator: a 40-character name with max 31 keeps its first
// 31. Returns null for a null name or a failed allocation, and that object then stays unnamed and
// unregistered.
char* CopyName(char const* name, unsigned max) {
  if (!name) return nullptr;
  size_t n = std::min<size_t>(strlen(name), max);
  char* p = new (std::nothrow) char[n + 1];
  if (!p) return nullptr;
  memcpy(p, name, n);
  p[n] = 0;
  return p;
}

// Checks low first, so crossed limits give low: with low 5 and high 3, v = 4 returns 5.
double Clamp(double v, double low, double high) {
  if (v < low) return low;
  if (v > high) return high;
  return v;
}

// Holds the help filter so that no real user can ever take it.
class PlaceholderUser : public FilterUser {
 public:
  // Unlisted, so Find and GetNext never return it and no path can reach it.
  PlaceholderUser() : FilterUser(Unlisted{}) {}
  ~PlaceholderUser() override { Leave(); }
  dstr Path() const override { return dstr(""); }
  int32_t SampleRate() const override { return 0; }
};

// Defined before TheHelpFilter in this file, so it is constructed before the help filter claims it
// and destroyed after the help filter lets it go.
PlaceholderUser gPlaceholder;

}  // namespace

// Unnamed, so it never enters the registry.
DigitalFilter DummyFilter;
HelpFilter TheHelpFilter;

// ================================================================== DigitalFilter

DigitalFilter::DigitalFilter(char const* name) : mName(CopyName(name, kFilterNameMax)) {
  // A null name, or a copy that failed, leaves the filter out of the registry.
  if (!mName) return;
  std::lock_guard<std::mutex> g(gFilterReg);
  mNext = gFilterHead;
  gFilterHead = this;
}

// Calling Release again after a derived destructor already did finds mUser null and returns at
// once.
DigitalFilter::~DigitalFilter() {
  Release();
  if (mName) {
    std::lock_guard<std::mutex> g(gFilterReg);
    // Walks through the link pointers, so unlinking the head needs no special case.
    for (DigitalFilter** pp = &gFilterHead; *pp; pp = &(*pp)->mNext) {
      if (*pp == this) {
        *pp = mNext;
        break;
      }
    }
  }
  delete[] mName;
}

// Taking the slot's lock waits for any sample running through that slot. The slot drops back to
// its embedded pass-through only if it still points here. The placeholder is skipped because its
// slot never points at the filter it holds.
void DigitalFilter::Release() {
  std::lock_guard<std::mutex> g(gAssign);
  FilterUser* u = mUser.load(std::memory_order_acquire);
  if (!u) return;
  if (u != &gPlaceholder) {
    std::lock_guard<std::mutex> ul(u->mLock);
    if (u->mCurrent == this) u->mCurrent = &u->mEmbedded;
  }
  // Cleared only after the slot stopped pointing here, so the filter can be claimed again.
  mUser.store(nullptr, std::memory_order_release);
}

void DigitalFilter::InitLong(int32_t v) { InitReal(static_cast<double>(v)); }
void DigitalFilter::SampleLong(int32_t v) { SampleReal(static_cast<double>(v)); }

// Examples: 3.9 gives 3, -3.9 gives -3, 3e9 gives INT32_MAX. NaN fails v == v and gives 0.
int32_t DigitalFilter::LongValue(bool filtered) const {
  double v = RealValue(filtered);
  // Truncation toward zero; values beyond the 32-bit range saturate instead
  // of being undefined.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Every int32_t value converts to double exactly.
void DigitalFilter::SetLimitsLong(int32_t low, int32_t high, int32_t reference) {
  SetLimitsReal(low, high, reference);
}

// Base behaviour: ignores input, outputs 0, reports no limits and refuses any coefficient set.
void DigitalFilter::SetHistory(double, double) {}
void DigitalFilter::SampleReal(double) {}
double DigitalFilter::RealValue(bool) const { return 0.0; }
void DigitalFilter::SetLimitsReal(double, double, double) {}
bool DigitalFilter::GetLimits(double*, double*) const { return false; }
bool DigitalFilter::SetCoeff(DigitalCoeff*) { return false; }
DigitalCoeff* DigitalFilter::GetCoeff() const { return nullptr; }

// The compare-exchange claims the filter only when it is free. When it fails, expected holds the
// current user, so true comes back only if that user is u. Releasing goes through the virtual
// SetLimitsReal, so each kind resets its own limits.
bool DigitalFilter::SetUser(FilterUser* u) {
  if (u) {
    FilterUser* expected = nullptr;
    if (mUser.compare_exchange_strong(expected, u, std::memory_order_acq_rel)) return true;
    return expected == u;
  }
  mUser.store(nullptr, std::memory_order_release);
  SetLimitsReal(-1e100, 1e100, 0.0);
  return true;
}

// Null starts at the head; the last filter's null mNext ends the walk.
DigitalFilter* DigitalFilter::GetNext(DigitalFilter const* f) {
  std::lock_guard<std::mutex> g(gFilterReg);
  return f ? f->mNext : gFilterHead;
}

// Every listed filter has a name, so _stricmp, which ignores case, never sees a null.
DigitalFilter* DigitalFilter::Find(char const* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> g(gFilterReg);
  for (DigitalFilter* f = gFilterHead; f; f = f->mNext)
    if (_stricmp(f->mName, name) == 0) return f;
  return nullptr;
}

// A 20 ms interval gives 0.02 s.
double DigitalFilter::SamplePeriod() const {
  FilterUser* u = GetUser();
  return u ? u->SampleRate() / 1000.0 : 0.0;
}

// ================================================================== DigitalCoeff

DigitalCoeff::DigitalCoeff(char const* name) : mName(CopyName(name, kFilterNameMax)) {
  // As for filters, only named sets are registered.
  if (!mName) return;
  std::lock_guard<std::mutex> g(gCoeffReg);
  mNext = gCoeffHead;
  gCoeffHead = this;
}

DigitalCoeff::~DigitalCoeff() {
  if (mName) {
    std::lock_guard<std::mutex> g(gCoeffReg);
    for (DigitalCoeff** pp = &gCoeffHead; *pp; pp = &(*pp)->mNext) {
      if (*pp == this) {
        *pp = mNext;
        break;
      }
    }
  }
  delete[] mName;
}

char const* DigitalCoeff::FactorName(int) const { return nullptr; }
float DigitalCoeff::GetFactor(int) const { return 0.0f; }
bool DigitalCoeff::SetFactor(int, float) { return false; }

// The set stores first. A refused index or value notifies nobody. The next link is read before
// each call, so the walk survives the current observer unlinking itself during its own notice.
bool DigitalCoeff::SetFactor(DigitalCoeff& c, int i, float v) {
  if (!c.SetFactor(i, v)) return false;
  std::lock_guard<std::recursive_mutex> g(ObserverLock());
  for (DigitalCoeffEvt* o = gObserverHead; o;) {
    DigitalCoeffEvt* next = o->mNext;
    o->OnCoeffChanged(c, i);
    o = next;
  }
  return true;
}

DigitalCoeff* DigitalCoeff::GetNext(DigitalCoeff const* c) {
  std::lock_guard<std::mutex> g(gCoeffReg);
  return c ? c->mNext : gCoeffHead;
}

DigitalCoeff* DigitalCoeff::Find(char const* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> g(gCoeffReg);
  for (DigitalCoeff* c = gCoeffHead; c; c = c->mNext)
    if (_stricmp(c->mName, name) == 0) return c;
  return nullptr;
}

// Pushed on the head, which is why notices reach the newest observer first.
DigitalCoeffEvt::DigitalCoeffEvt() {
  std::lock_guard<std::recursive_mutex> g(ObserverLock());
  mNext = gObserverHead;
  gObserverHead = this;
}

DigitalCoeffEvt::~DigitalCoeffEvt() {
  std::lock_guard<std::recursive_mutex> g(ObserverLock());
  for (DigitalCoeffEvt** pp = &gObserverHead; *pp; pp = &(*pp)->mNext) {
    if (*pp == this) {
      *pp = mNext;
      break;
    }
  }
}

// ================================================================== coefficient kinds

namespace {
// Storage order of the IIR factors: b0, b1, b2 at indices 0 to 2, a1 and a2 at 3 and 4.
char const* const kIIRNames[5] = {"b0", "b1", "b2", "a1", "a2"};
char const* const kPIDNames[5] = {"Kp", "Ti", "Td", "PW", "DW"};
}  // namespace

// The parameters come a-first, but the factors are stored b-first: a1 goes to index 3 and a2 to
// index 4.
IIRCoeff::IIRCoeff(char const* name, float a1, float a2, float b0, float b1, float b2)
    : DigitalCoeff(name) {
  mF[0].store(b0);
  mF[1].store(b1);
  mF[2].store(b2);
  mF[3].store(a1);
  mF[4].store(a2);
}

char const* IIRCoeff::FactorName(int i) const { return i >= 0 && i < 5 ? kIIRNames[i] : nullptr; }
float IIRCoeff::GetFactor(int i) const {
  return i >= 0 && i < 5 ? mF[i].load(std::memory_order_relaxed) : 0.0f;
}
bool IIRCoeff::SetFactor(int i, float v) {
  if (i < 0 || i >= 5) return false;
  mF[i].store(v, std::memory_order_relaxed);
  return true;
}
// Compares pointers, not text, so only a set whose FactorName returns this very kIIRNames entry
// passes; another "b0" string does not.
IIRCoeff* IIRCoeff::SafeCast(DigitalCoeff* c) {
  if (!c || c->FactorName(0) != kIIRNames[0]) return nullptr;
  return static_cast<IIRCoeff*>(c);
}

PIDCoeff::PIDCoeff(char const* name, float kp, float ti, float td, float pw, float dw)
    : DigitalCoeff(name) {
  mF[0].store(kp);
  mF[1].store(ti);
  mF[2].store(td);
  mF[3].store(pw);
  mF[4].store(dw);
}

char const* PIDCoeff::FactorName(int i) const { return i >= 0 && i < 5 ? kPIDNames[i] : nullptr; }
float PIDCoeff::GetFactor(int i) const {
  return i >= 0 && i < 5 ? mF[i].load(std::memory_order_relaxed) : 0.0f;
}
bool PIDCoeff::SetFactor(int i, float v) {
  if (i < 0 || i >= 5) return false;
  mF[i].store(v, std::memory_order_relaxed);
  return true;
}
// The name test is a quick filter; dynamic_cast then makes the final check on the type.
PIDCoeff* PIDCoeff::SafeCast(DigitalCoeff* c) {
  if (!c) return nullptr;
  char const* n = c->FactorName(0);
  if (!n || strcmp(n, "Kp") != 0) return nullptr;
  // A set of another family that merely names its first factor alike is
  // not taken for a PID set.
  return dynamic_cast<PIDCoeff*>(c);
}

// ================================================================== simple kinds

void NullFilter::SampleReal(double x) {
  std::lock_guard<std::mutex> g(mLock);
  mValue = x;
}
void NullFilter::SetHistory(double x, double) {
  std::lock_guard<std::mutex> g(mLock);
  mValue = x;
}
double NullFilter::RealValue(bool) const {
  std::lock_guard<std::mutex> g(mLock);
  return mValue;
}

// Claiming the placeholder at construction makes SetUser refuse every real slot, so the help
// filter is never sampled.
HelpFilter::HelpFilter(char const* name) : DigitalFilter(name) { SetUser(&gPlaceholder); }
HelpFilter::~HelpFilter() { Release(); }
// Any set is kept, of any family; only null reports false, though it is stored as well.
bool HelpFilter::SetCoeff(DigitalCoeff* c) {
  mCoeff.store(c, std::memory_order_release);
  return c != nullptr;
}
DigitalCoeff* HelpFilter::GetCoeff() const { return mCoeff.load(std::memory_order_acquire); }

// ================================================================== IIR

IIRFilter::IIRFilter(char const* name) : DigitalFilter(name) {}
IIRFilter::~IIRFilter() { Release(); }

// A set that is not IIR, and null, are refused, and the current set is kept.
bool IIRFilter::SetCoeff(DigitalCoeff* c) {
  IIRCoeff* q = IIRCoeff::SafeCast(c);
  if (!q) return false;
  std::lock_guard<std::mutex> g(mLock);
  mCoeff = q;
  return true;
}

DigitalCoeff* IIRFilter::GetCoeff() const {
  std::lock_guard<std::mutex> g(mLock);
  return mCoeff;
}

// Both input taps take x and both output taps take y, as after a steady state.
void IIRFilter::SetHistory(double x, double y) {
  std::lock_guard<std::mutex> g(mLock);
  mX1 = mX2 = x;
  mY1 = mY2 = y;
}

// Computes y = b0·x + b1·x1 + b2·x2 + a1·y1 + a2·y2, with the a terms added. Example: b0 = 0.5, a1
// = 0.5, the rest 0, y1 = 0; two inputs of 10 give 5, then 7.5. The clamped y is what feeds back.
// Without a set, samples are ignored.
void IIRFilter::SampleReal(double x) {
  std::lock_guard<std::mutex> g(mLock);
  if (!mCoeff) return;
  double b0 = mCoeff->GetFactor(0), b1 = mCoeff->GetFactor(1), b2 = mCoeff->GetFactor(2);
  double a1 = mCoeff->GetFactor(3), a2 = mCoeff->GetFactor(4);
  double y = a2 * mY2 + a1 * mY1 + b0 * x + b1 * mX1 + b2 * mX2;
  y = Clamp(y, mLow, mHigh);
  mY2 = mY1;
  mY1 = y;
  mX2 = mX1;
  mX1 = x;
}

// The raw value is the last input sample.
double IIRFilter::RealValue(bool filtered) const {
  std::lock_guard<std::mutex> g(mLock);
  return filtered ? mY1 : mX1;
}

// The reference is not used by this kind.
void IIRFilter::SetLimitsReal(double low, double high, double) {
  std::lock_guard<std::mutex> g(mLock);
  mLow = low;
  mHigh = high;
}

bool IIRFilter::GetLimits(double* low, double* high) const {
  std::lock_guard<std::mutex> g(mLock);
  if (low) *low = mLow;
  if (high) *high = mHigh;
  return true;
}

// ================================================================== moving average

MovingAverage::MovingAverage(unsigned n, char const* name) : DigitalFilter(name), mN(n) {
  // A size of 0, or a failed allocation, leaves mN at 0; every method then does nothing and reads
  // give 0.
  if (mN == 0) return;
  mRing = new (std::nothrow) double[mN];
  if (!mRing) {
    mN = 0;
    return;
  }
  std::fill(mRing, mRing + mN, 0.0);
}

MovingAverage::~MovingAverage() {
  Release();
  delete[] mRing;
}

// Raw reads give x while the average reads y. Example: n = 4, x = 2, y = 3 fills the ring with 2s
// and sets the sum to 12, so the output is 3.
void MovingAverage::SetHistory(double x, double y) {
  std::lock_guard<std::mutex> g(mLock);
  if (mN == 0) return;
  std::fill(mRing, mRing + mN, x);
  mSum = y * mN;
}

// Steps to the oldest slot, swaps it out of the running sum and stores x there, so mIndex always
// marks the newest point. Example: n = 3, all zeros; a sample of 3 gives sum 3 and output 1.
void MovingAverage::SampleReal(double x) {
  std::lock_guard<std::mutex> g(mLock);
  if (mN == 0) return;
  mIndex = (mIndex + 1) % mN;
  mSum = mSum - mRing[mIndex] + x;
  mRing[mIndex] = x;
}

// The raw value is the newest point, at mIndex.
double MovingAverage::RealValue(bool filtered) const {
  std::lock_guard<std::mutex> g(mLock);
  if (mN == 0) return 0.0;
  return filtered ? mSum / mN : mRing[mIndex];
}

// ================================================================== median

MedianFilter::MedianFilter(unsigned n) : DigitalFilter(nullptr), mN(0) { SetSize(n); }

MedianFilter::~MedianFilter() {
  Release();
  delete[] mRing;
  delete[] mSorted;
}

unsigned MedianFilter::Size() const {
  std::lock_guard<std::mutex> g(mLock);
  return mN;
}

// Both new buffers are allocated before the old ones are freed, so a failed resize leaves the old
// window working. The new window is filled with the newest old value, which is then both the raw
// value and the median. Since every entry is equal, mSorted needs no sort.
bool MedianFilter::SetSize(unsigned n) {
  if (n == 0) return false;
  std::lock_guard<std::mutex> g(mLock);
  if (n == mN) return true;
  double keep = mN ? mRing[mIndex] : 0.0;
  double* ring = new (std::nothrow) double[n];
  double* sorted = new (std::nothrow) double[n];
  if (!ring || !sorted) {
    delete[] ring;
    delete[] sorted;
    return false;
  }
  delete[] mRing;
  delete[] mSorted;
  mRing = ring;
  mSorted = sorted;
  mN = n;
  mIndex = 0;
  std::fill(mRing, mRing + mN, keep);
  std::fill(mSorted, mSorted + mN, keep);
  return true;
}

// Fully re-sorts on every change. Callers hold mLock.
void MedianFilter::Sort() {
  std::copy(mRing, mRing + mN, mSorted);
  std::sort(mSorted, mSorted + mN);
}

void MedianFilter::SampleReal(double x) {
  std::lock_guard<std::mutex> g(mLock);
  if (mN == 0) return;
  mIndex = (mIndex + 1) % mN;
  mRing[mIndex] = x;
  Sort();
}

void MedianFilter::SetHistory(double x, double) {
  std::lock_guard<std::mutex> g(mLock);
  if (mN == 0) return;
  std::fill(mRing, mRing + mN, x);
  Sort();
}

// mN / 2 picks the upper of the two middle values for an even size: sorted [1, 2, 5, 9] gives 5.
double MedianFilter::RealValue(bool filtered) const {
  std::lock_guard<std::mutex> g(mLock);
  if (mN == 0) return 0.0;
  return filtered ? mSorted[mN / 2] : mRing[mIndex];
}

// Raises every point below v to v, so the median is at least v afterwards. The window is re-sorted
// only when a point changed.
void MedianFilter::KeepOver(double v) {
  std::lock_guard<std::mutex> g(mLock);
  bool changed = false;
  for (unsigned i = 0; i < mN; ++i) {
    if (mRing[i] < v) {
      mRing[i] = v;
      changed = true;
    }
  }
  if (changed) Sort();
}

void MedianFilter::KeepUnder(double v) {
  std::lock_guard<std::mutex> g(mLock);
  bool changed = false;
  for (unsigned i = 0; i < mN; ++i) {
    if (mRing[i] > v) {
      mRing[i] = v;
      changed = true;
    }
  }
  if (changed) Sort();
}

// The current median stays at index 0, and the other points alternate between -1e100 and +1e100,
// starting from the sign of the old first point. Example: with n = 5, two points sit at each
// extreme, so the median read stays m. New samples overwrite index 1 onward first.
void MedianFilter::ClearHistory() {
  std::lock_guard<std::mutex> g(mLock);
  if (mN == 0) return;
  double median = mSorted[mN / 2];
  bool low = mRing[0] >= 0.0;
  mRing[0] = median;
  for (unsigned i = 1; i < mN; ++i) {
    mRing[i] = low ? -1e100 : 1e100;
    low = !low;
  }
  mIndex = 0;
  Sort();
}

// ================================================================== users

FilterUser::FilterUser() : mListed(true), mCurrent(&mEmbedded) {
  // A listed user is pushed on the head of the user list.
  std::lock_guard<std::mutex> g(gUserList);
  mNext = gUserHead;
  gUserHead = this;
}

FilterUser::FilterUser(Unlisted) : mListed(false), mCurrent(&mEmbedded) {}

FilterUser::~FilterUser() { Leave(); }

// Holds the assignment lock for the whole departure. mListed going false makes a repeat skip the
// list walk. Swapping mCurrent under the slot's lock waits for a running sample. The old filter is
// released afterwards, which resets its limits.
void FilterUser::Leave() {
  std::lock_guard<std::mutex> g(gAssign);
  if (mListed) {
    std::lock_guard<std::mutex> l(gUserList);
    for (FilterUser** pp = &gUserHead; *pp; pp = &(*pp)->mNext) {
      if (*pp == this) {
        *pp = mNext;
        break;
      }
    }
    mListed = false;
  }
  DigitalFilter* old;
  {
    std::lock_guard<std::mutex> ul(mLock);
    old = mCurrent;
    mCurrent = &mEmbedded;
  }
  if (old != &mEmbedded) old->SetUser(nullptr);
}

// Passing the embedded pass-through counts as passing null.
bool FilterUser::SetFilter(DigitalFilter* f) {
  std::lock_guard<std::mutex> g(gAssign);
  if (f == &mEmbedded) f = nullptr;
  {
    std::lock_guard<std::mutex> ul(mLock);
    // The filter this slot already holds stays as it is (history, limits
    // and user record untouched).
    if (f && f == mCurrent) return true;
  }
  // Example: the slot "PID1/DFilter" belongs to PID1, so assigning PID1 is refused. If PID1 itself
  // sits in a slot of PID2, the walk goes on and also refuses PID2.
  if (f) {
    // A filter must not end up inside itself: refuse f when this slot
    // belongs to f or to a filter within f.
    for (DigitalFilter* o = OwnerFilter(); o;) {
      if (o == f) return false;
      FilterUser* ou = o->GetUser();
      o = ou ? ou->OwnerFilter() : nullptr;
    }
    // Claims f; fails while another slot holds it, and then nothing has changed.
    if (!f->SetUser(this)) return false;
  }
  // The old filter is released after the slot's lock is dropped; its SetUser(nullptr) resets its
  // limits to ±1e100.
  DigitalFilter* old;
  {
    std::lock_guard<std::mutex> ul(mLock);
    old = mCurrent;
    mCurrent = f ? f : &mEmbedded;
  }
  if (old != &mEmbedded) old->SetUser(nullptr);
  return true;
}

DigitalFilter* FilterUser::GetFilter() const {
  std::lock_guard<std::mutex> ul(mLock);
  return mCurrent == &mEmbedded ? nullptr : mCurrent;
}

// The sample and the read happen under one hold of the lock, so the value returned belongs to this
// sample. With pass-through, the value is x itself.
double FilterUser::SampleReal(double x) {
  std::lock_guard<std::mutex> ul(mLock);
  mCurrent->SampleReal(x);
  return mCurrent->RealValue(true);
}

double FilterUser::RealValue(bool filtered) const {
  std::lock_guard<std::mutex> ul(mLock);
  return mCurrent->RealValue(filtered);
}

void FilterUser::InitReal(double v) {
  std::lock_guard<std::mutex> ul(mLock);
  mCurrent->InitReal(v);
}

void FilterUser::SetLimitsReal(double low, double high, double reference) {
  std::lock_guard<std::mutex> ul(mLock);
  mCurrent->SetLimitsReal(low, high, reference);
}

bool FilterUser::GetLimits(double* low, double* high) const {
  std::lock_guard<std::mutex> ul(mLock);
  return mCurrent->GetLimits(low, high);
}

// Paths match exactly, unlike filter names, which ignore case.
FilterUser* FilterUser::Find(dstr const& path) {
  std::lock_guard<std::mutex> g(gUserList);
  for (FilterUser* u = gUserHead; u; u = u->mNext)
    if (u->Path() == path) return u;
  return nullptr;
}

bool FilterUser::SetFilter(dstr const& path, DigitalFilter* f) {
  FilterUser* u = Find(path);
  return u ? u->SetFilter(f) : false;
}

// Returns whether the path exists; *f is null both for an unknown path and for a slot that passes
// through.
bool FilterUser::GetFilter(dstr const& path, DigitalFilter** f) {
  FilterUser* u = Find(path);
  if (f) *f = u ? u->GetFilter() : nullptr;
  return u != nullptr;
}

FilterUser* FilterUser::GetNext(FilterUser const* u) {
  std::lock_guard<std::mutex> g(gUserList);
  return u ? u->mNext : gUserHead;
}

FilterFilterUser::FilterFilterUser(DigitalFilter* owner, char const* slot)
    : mOwner(owner), mSlot(slot) {}

// An owner without a name gives "/DFilter".
dstr FilterFilterUser::Path() const {
  char const* n = mOwner ? mOwner->Name() : nullptr;
  return dstr(n ? n : "") + "/" + mSlot;
}

// Takes the owner's user's interval, or 0 while the owner serves no one.
int32_t FilterFilterUser::SampleRate() const {
  FilterUser* u = mOwner ? mOwner->GetUser() : nullptr;
  return u ? u->SampleRate() : 0;
}

// ================================================================== PID

PIDFilter::PIDFilter(char const* name) : DigitalFilter(name), mDSlot(this, "DFilter") {}
PIDFilter::~PIDFilter() { Release(); }

// Called with mLock held. Example: kp = 2, ti = 10, td = 0, T = 0.1 s gives mP = 2000, mD = 0, mIg
// = 20, and mT = 50 clamped to the limits. SampleReal divides by 1000 again. A ti near 0 turns off
// both the integral and the tracking.
void PIDFilter::Recompute() {
  if (!mCoeff) return;
  FilterUser* u = GetUser();
  double T = u ? u->SampleRate() / 1000.0 : 0.0;
  double kp = mCoeff->GetFactor(0), ti = mCoeff->GetFactor(1), td = mCoeff->GetFactor(2);
  mP = 1000.0 * kp;
  mD = mP * td;
  if (std::fabs(ti) < 1e-5) {
    mIg = 0.0;
    mT = 0.0;
  } else {
    mIg = mP * T / ti;
    double tt = std::fabs(td) >= 1e-5 ? std::sqrt(td * ti) : ti;
    mT = Clamp(5000.0 * T / tt, mLow, mHigh);
  }
  // PW and DW act as set-point weights, clamped to [0, 1].
  mB = Clamp(mCoeff->GetFactor(3), 0.0, 1.0);
  mC = Clamp(mCoeff->GetFactor(4), 0.0, 1.0);
}

// Null is accepted and clears the set. Recompute then returns early, so the gains last computed
// stay in force.
bool PIDFilter::SetCoeff(DigitalCoeff* c) {
  PIDCoeff* p = nullptr;
  if (c) {
    p = PIDCoeff::SafeCast(c);
    if (!p) return false;
  }
  std::lock_guard<std::mutex> g(mLock);
  mCoeff = p;
  Recompute();
  return true;
}

DigitalCoeff* PIDFilter::GetCoeff() const {
  std::lock_guard<std::mutex> g(mLock);
  return mCoeff;
}

// The base call runs before mLock is taken, because on release it calls SetLimitsReal, which takes
// the same non-recursive mutex. Recompute follows because mIg and mT depend on the user's sample
// period.
bool PIDFilter::SetUser(FilterUser* u) {
  bool ok = DigitalFilter::SetUser(u);
  std::lock_guard<std::mutex> g(mLock);
  Recompute();
  return ok;
}

// Only the integral is preset, to x.
void PIDFilter::SetHistory(double x, double) {
  std::lock_guard<std::mutex> g(mLock);
  mI = x;
}

// e is the error, and y = ref − e recovers the measurement. Example: mP = 2000, mB = 1, ref = 10,
// e = 2 gives p = 4000 and v = 4. With limits [0, 3], u = 3, and with mIg = 20 and mT = 50, mI
// becomes 0 + 40 + 50·(3 − 4) = −10.
void PIDFilter::SampleReal(double e) {
  std::lock_guard<std::mutex> g(mLock);
  double y = mRef - e;
  double p = mP * (mB * mRef - y);
  double d = 0.0;
  if (mD != 0.0) {
    // The derivative term is the slot's filtered output after this sample minus the one before it.
    double d0 = mDSlot.RealValue(true);
    double d1 = mDSlot.SampleReal(mC * mRef - y);
    d = mD * (d1 - d0);
  }
  double v = (p + d + mI) / 1000.0;
  double u = Clamp(v, mLow, mHigh);
  mI = mI + mIg * e + mT * (u - v);
  mU = u;
}

double PIDFilter::RealValue(bool) const {
  std::lock_guard<std::mutex> g(mLock);
  return mU;
}

// mT is clamped again, since it is bounded by the output limits.
void PIDFilter::SetLimitsReal(double low, double high, double reference) {
  std::lock_guard<std::mutex> g(mLock);
  mLow = low;
  mHigh = high;
  mRef = reference;
  mT = Clamp(mT, mLow, mHigh);
}

bool PIDFilter::GetLimits(double* low, double* high) const {
  std::lock_guard<std::mutex> g(mLock);
  if (low) *low = mLow;
  if (high) *high = mHigh;
  return true;
}

PIDFilter::Gains PIDFilter::WorkingGains() const {
  std::lock_guard<std::mutex> g(mLock);
  return Gains{mP, mD, mIg, mT, mB, mC};
}

double PIDFilter::Integral() const {
  std::lock_guard<std::mutex> g(mLock);
  return mI;
}

// ================================================================== tuning

namespace {

// Stops at the first refusal, leaving the earlier factors changed. Observers are told once per
// factor.
bool SetFactors(DigitalCoeff& c, float const* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!DigitalCoeff::SetFactor(c, i, v[i])) return false;
  return true;
}

}  // namespace

// For a PID set, PW becomes 1 and a negative dw keeps DW. For an IIR set, the velocity form is
// written. Example: kp = 2, ti = 10, td = 0.5, T = 0.1 gives b0 = 12.02, b1 = −22, b2 = 10.
// SetCoeff at the end makes a PID filter recompute its gains.
bool flt_util_pid_apply(DigitalFilter* f, float kp, float ti, float td, float dw) {
  if (!f) return false;
  DigitalCoeff* c = f->GetCoeff();
  if (PIDCoeff* p = PIDCoeff::SafeCast(c)) {
    if (!DigitalCoeff::SetFactor(*p, 0, kp) || !DigitalCoeff::SetFactor(*p, 1, ti) ||
        !DigitalCoeff::SetFactor(*p, 2, td) || !DigitalCoeff::SetFactor(*p, 3, 1.0f))
      return false;
    if (dw >= 0.0f && !DigitalCoeff::SetFactor(*p, 4, dw)) return false;
  } else if (IIRCoeff* q = IIRCoeff::SafeCast(c)) {
    float T = static_cast<float>(f->SamplePeriod());
    // The velocity form divides by the period and by ti: both must be
    // positive, else the set would be filled with infinities.
    if (!(T > 0.0f) || !(ti > 0.0f)) return false;
    float b[5];
    b[0] = kp + kp * T / ti + kp * td / T;
    b[1] = -kp - 2.0f * kp * td / T;
    b[2] = kp * td / T;
    // With a1 = 1 and a2 = 0, the IIR adds the b terms to the last output, which gives an
    // incremental controller.
    b[3] = 1.0f;
    b[4] = 0.0f;
    if (!SetFactors(*q, b, 5)) return false;
  } else {
    return false;
  }
  return f->SetCoeff(c);
}

// Inverts the velocity form only when a1 = 1 and a2 = 0. Using the earlier numbers: k = 22 − 20 =
// 2, i = 2·0.1/0.02 = 10, d = 10·0.1/2 = 0.5. b2 ≥ 0 and b0 + b1 > 0 keep the divisor positive.
bool flt_util_pid_fetch(DigitalFilter* f, float* kp, float* ti, float* td) {
  if (!f) return false;
  DigitalCoeff* c = f->GetCoeff();
  float k, i, d;
  if (PIDCoeff* p = PIDCoeff::SafeCast(c)) {
    k = p->GetFactor(0);
    i = p->GetFactor(1);
    d = p->GetFactor(2);
  } else if (IIRCoeff* q = IIRCoeff::SafeCast(c)) {
    float T = static_cast<float>(f->SamplePeriod());
    float b0 = q->GetFactor(0), b1 = q->GetFactor(1), b2 = q->GetFactor(2);
    if (q->GetFactor(3) != 1.0f || q->GetFactor(4) != 0.0f || !(T > 0.0f) || !(b2 >= 0.0f) ||
        !(b0 > -b1))
      return false;
    k = -b1 - 2.0f * b2;
    if (!(k > 0.0f)) return false;
    i = k * T / (b0 + b1 + b2);
    d = b2 * T / k;
  } else {
    return false;
  }
  if (kp) *kp = k;
  if (ti) *ti = i;
  if (td) *td = d;
  return true;
}

// From ultimate gain ku and period tu. Example: ku = 10, tu = 2 gives PID kp 6, ti 1, td 0.24, or
// PI kp 4.5, ti 1.7.
bool flt_util_pid_apply(DigitalFilter* f, bool pid, float ku, float tu, float dw) {
  if (pid) return flt_util_pid_apply(f, 0.6f * ku, 0.5f * tu, 0.12f * tu, dw);
  return flt_util_pid_apply(f, 0.45f * ku, 0.85f * tu, 0.0f, dw);
}

// A positive td marks PID. Example: kp 6, ti 1, td 0.24 gives ku = 10 and tu = 1 + 1 = 2.
bool flt_util_pid_fetch(DigitalFilter* f, bool* pid, float* ku, float* tu) {
  float kp, ti, td;
  if (!flt_util_pid_fetch(f, &kp, &ti, &td)) return false;
  bool isPid = td > 0.0f;
  if (pid) *pid = isPid;
  if (ku) *ku = isPid ? kp / 0.6f : kp / 0.45f;
  if (tu) *tu = isPid ? td / 0.24f + ti : ti / 0.85f;
  return true;
}

// Re-tunes as the other kind from the same ku and tu; −1 keeps DW.
bool flt_util_pid_swap(DigitalFilter* f) {
  bool pid;
  float ku, tu;
  if (!flt_util_pid_fetch(f, &pid, &ku, &tu)) return false;
  return flt_util_pid_apply(f, !pid, ku, tu, -1.0f);
}

// Bilinear transform with the corner frequency prewarped; fc may not exceed half the sampling
// rate. Example: T = 1 ms, fc = 250 Hz makes tan equal 1, so K = w. First order then gives b0 = b1
// = 0.5, a1 = 0. Second order with zeta 0.5 gives b = 1/3, 2/3, 1/3, a1 = 0, a2 = −1/3, with unit
// gain at DC.
bool flt_util_lowpass_apply(DigitalFilter* f, float fc, float zeta, int order) {
  if (!f || (order != 1 && order != 2)) return false;
  IIRCoeff* q = IIRCoeff::SafeCast(f->GetCoeff());
  if (!q) return false;
  float T = static_cast<float>(f->SamplePeriod());
  // The negated comparisons also reject NaN inputs and a period of 0 from a filter without a user.
  if (!(fc >= 1e-10f) || !(T >= 1e-10f) || !(zeta >= 1e-10f) || !(fc <= 1.0f / (2.0f * T)))
    return false;
  float w = 2.0f * static_cast<float>(M_PI) * fc;
  float K = w / std::tan(w * T / 2.0f);
  float v[5];
  if (order == 1) {
    float D = K + w;
    v[0] = w / D;
    v[1] = v[0];
    v[2] = 0.0f;
    v[3] = (K - w) / D;
    v[4] = 0.0f;
  } else {
    float D = K * K + 2.0f * zeta * K * w + w * w;
    v[0] = w * w / D;
    v[1] = 2.0f * v[0];
    v[2] = v[0];
    v[3] = 2.0f * (K * K - w * w) / D;
    v[4] = (2.0f * zeta * K * w - K * K - w * w) / D;
  }
  if (!SetFactors(*q, v, 5)) return false;
  return f->SetCoeff(q);
}
