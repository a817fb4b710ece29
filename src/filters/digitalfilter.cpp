// Digital filter framework: registries, the pass-through filter and the
// filter users.
#include "filters/digitalfilter.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "lib/core/lang/backlink.h"
#include "lib/core/lang/lang_str.h"
#include "OS/locks.h"
#include "OS/platform/platform.h"

namespace {

// Share of the board's RAM that the moving averages' windows may take
// together.
constexpr uint64_t kWindowRamShare = 16;

// Bytes the windows take (FilterWindowTake, FilterWindowGive).
std::atomic<uint64_t> gWindowBytes{0};

// Serialises every assignment and release of a filter to a user.
Mutex gAssign;

// Guards the singly linked registry of named filters headed by gFilterHead. Each named filter
// pushes itself at the front in its constructor and unlinks itself in its destructor.
Mutex gFilterReg;
DigitalFilter* gFilterHead = nullptr;

// Same pattern as the filter registry, for named coefficient sets.
Mutex gCoeffReg;
DigitalCoeff* gCoeffHead = nullptr;

// The observers' lock is a function-local static, so it is built on first use. An observer
// constructed during another unit's static initialisation still finds it ready.
Mutex& ObserverLock() {
  static Mutex m;
  return m;
}
DigitalCoeffEvt* gObserverHead = nullptr;

// The user registry is doubly linked through mNext and mPrev, so Leave can unlink a user through
// its back link.
Mutex gUserList;
FilterUser* gUserHead = nullptr;

// Copies at most max characters into a new NUL-terminated buffer, so "lowpass" with max 4 gives
// "lowp". It returns null for a null name or a failed allocation, and the object then stays out of
// its registry.
char* CopyName(char const* name, unsigned max) {
  if (!name) return nullptr;
  size_t n = std::min<size_t>(strlen(name), max);
  char* p = new (std::nothrow) char[n + 1];
  if (!p) return nullptr;
  memcpy(p, name, n);
  p[n] = 0;
  return p;
}

}  // namespace

// A global instance of the base class itself: sampling it does nothing and its value is always 0.
DigitalFilter DummyFilter;

// ================================================================== DigitalFilter

DigitalFilter::DigitalFilter(char const* name) : mName(CopyName(name, kFilterNameMax)) {
  // Unnamed filters, or those whose name copy failed, are not registered, so Find and GetNext
  // never see them. The destructor checks mName for the same reason.
  if (!mName) return;
  std::lock_guard<Mutex> g(gFilterReg);
  mNext = gFilterHead;
  gFilterHead = this;
}

DigitalFilter::~DigitalFilter() {
  // Releasing first means no user still points at this filter once it is gone.
  Release();
  if (mName) {
    std::lock_guard<Mutex> g(gFilterReg);
    for (DigitalFilter** pp = &gFilterHead; *pp; pp = &(*pp)->mNext) {
      if (*pp == this) {
        *pp = mNext;
        break;
      }
    }
  }
  delete[] mName;
}

void DigitalFilter::Release() {
  // Releasing takes gAssign, the lock every assignment holds, and then the user's mLock. That is
  // the same lock order SetFilterAssigning uses.
  std::lock_guard<Mutex> g(gAssign);
  FilterUser* u = mUser.load(std::memory_order_acquire);
  if (!u) return;
  {
    std::lock_guard<Mutex> ul(u->mLock);
    // The user falls back to its embedded filter only if it still holds this one.
    if (u->mCurrent == this) u->mCurrent = &u->mEmbedded;
  }
  mUser.store(nullptr, std::memory_order_release);
}

void DigitalFilter::InitLong(int32_t v) { InitReal(static_cast<double>(v)); }
void DigitalFilter::SampleLong(int32_t v) { SampleReal(static_cast<double>(v)); }

int32_t DigitalFilter::LongValue(bool filtered) const {
  // NaN fails the v == v test below and yields 0. For example, 3e9 gives INT32_MAX and -2.7 gives
  // -2.
  double v = RealValue(filtered);
  // Truncation toward zero; values beyond the 32-bit range saturate instead
  // of being undefined.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void DigitalFilter::SetLimitsLong(int32_t low, int32_t high, int32_t reference) {
  // Every int32_t converts to double exactly.
  SetLimitsReal(low, high, reference);
}

// The base versions do nothing. GetLimits and SetCoeff return false so callers can tell that the
// feature is absent.
void DigitalFilter::SetHistory(double, double) {}
void DigitalFilter::SampleReal(double) {}
double DigitalFilter::RealValue(bool) const { return 0.0; }
void DigitalFilter::SetLimitsReal(double, double, double) {}
bool DigitalFilter::GetLimits(double*, double*) const { return false; }
bool DigitalFilter::SetCoeff(DigitalCoeff*) { return false; }
DigitalCoeff* DigitalFilter::GetCoeff() const { return nullptr; }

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

// Pass null to get the head, then each returned filter. The lock covers only one step, so the list
// may change between calls.
DigitalFilter* DigitalFilter::GetNext(DigitalFilter const* f) {
  std::lock_guard<Mutex> g(gFilterReg);
  return f ? f->mNext : gFilterHead;
}

// The name comparison ignores case. The first match is the most recently constructed filter of
// that name, since filters are pushed at the front.
DigitalFilter* DigitalFilter::Find(char const* name) {
  if (!name) return nullptr;
  std::lock_guard<Mutex> g(gFilterReg);
  for (DigitalFilter* f = gFilterHead; f; f = f->mNext)
    if (_stricmp(f->mName, name) == 0) return f;
  return nullptr;
}

// For example, a user rate of 20 gives 0.02; without a user the period is 0.
double DigitalFilter::SamplePeriod() const {
  FilterUser* u = GetUser();
  return u ? u->SampleRate() / 1000.0 : 0.0;
}

// ================================================================== DigitalCoeff

DigitalCoeff::DigitalCoeff(char const* name) : mName(CopyName(name, kFilterNameMax)) {
  if (!mName) return;
  std::lock_guard<Mutex> g(gCoeffReg);
  mNext = gCoeffHead;
  gCoeffHead = this;
}

DigitalCoeff::~DigitalCoeff() {
  if (mName) {
    std::lock_guard<Mutex> g(gCoeffReg);
    for (DigitalCoeff** pp = &gCoeffHead; *pp; pp = &(*pp)->mNext) {
      if (*pp == this) {
        *pp = mNext;
        break;
      }
    }
  }
  delete[] mName;
}

// The base coefficient set has no factors.
char const* DigitalCoeff::FactorName(int) const { return nullptr; }
float DigitalCoeff::GetFactor(int) const { return 0.0f; }
bool DigitalCoeff::SetFactor(int, float) { return false; }

// Observers are told only when the factor was accepted, and they are told while ObserverLock is
// held. next is read before each handler runs.
bool DigitalCoeff::SetFactor(DigitalCoeff& c, int i, float v) {
  if (!c.SetFactor(i, v)) return false;
  std::lock_guard<Mutex> g(ObserverLock());
  for (DigitalCoeffEvt* o = gObserverHead; o;) {
    DigitalCoeffEvt* next = o->mNext;
    o->OnCoeffChanged(c, i);
    o = next;
  }
  return true;
}

DigitalCoeff* DigitalCoeff::GetNext(DigitalCoeff const* c) {
  std::lock_guard<Mutex> g(gCoeffReg);
  return c ? c->mNext : gCoeffHead;
}

DigitalCoeff* DigitalCoeff::Find(char const* name) {
  if (!name) return nullptr;
  std::lock_guard<Mutex> g(gCoeffReg);
  for (DigitalCoeff* c = gCoeffHead; c; c = c->mNext)
    if (_stricmp(c->mName, name) == 0) return c;
  return nullptr;
}

// Each observer registers at the front as it is constructed.
DigitalCoeffEvt::DigitalCoeffEvt() {
  std::lock_guard<Mutex> g(ObserverLock());
  mNext = gObserverHead;
  gObserverHead = this;
}

DigitalCoeffEvt::~DigitalCoeffEvt() {
  std::lock_guard<Mutex> g(ObserverLock());
  for (DigitalCoeffEvt** pp = &gObserverHead; *pp; pp = &(*pp)->mNext) {
    if (*pp == this) {
      *pp = mNext;
      break;
    }
  }
}

// ================================================================== pass-through

void NullFilter::SampleReal(double x) {
  // The pass-through keeps the last sample as its value. SetHistory ignores its second argument.
  std::lock_guard<Mutex> g(mLock);
  mValue = x;
}
void NullFilter::SetHistory(double x, double) {
  std::lock_guard<Mutex> g(mLock);
  mValue = x;
}
double NullFilter::RealValue(bool) const {
  std::lock_guard<Mutex> g(mLock);
  return mValue;
}
// ================================================================== users

FilterUser::FilterUser() : mListed(true), mCurrent(&mEmbedded) {
  std::lock_guard<Mutex> g(gUserList);
  mNext = gUserHead;
  if (gUserHead) gUserHead->mPrev = this;
  gUserHead = this;
}

// Unlisted users are not in the registry: Find and GetNext cannot reach them.
FilterUser::FilterUser(Unlisted) : mListed(false), mCurrent(&mEmbedded) {}

FilterUser::~FilterUser() { Leave(); }

// Calling Leave twice is harmless. mListed is already false and mCurrent is already the embedded
// filter, so the second call changes nothing.
void FilterUser::Leave() {
  std::lock_guard<Mutex> g(gAssign);
  if (mListed) {
    std::lock_guard<Mutex> l(gUserList);
    // Unlinked through the back link; mNext stays for a GetNext standing here.
    backlink::Unlink<&FilterUser::mNext, &FilterUser::mPrev>(gUserHead, this);
    mListed = false;
  }
  DigitalFilter* old;
  {
    std::lock_guard<Mutex> ul(mLock);
    old = mCurrent;
    mCurrent = &mEmbedded;
  }
  // The old filter is released after mLock is dropped, but still under gAssign.
  if (old != &mEmbedded) old->SetUser(nullptr);
}

// Lets callers that take gAssign themselves call SetFilterAssigning directly.
Mutex& FilterUser::AssignLock() { return gAssign; }

bool FilterUser::SetFilter(DigitalFilter* f) {
  std::lock_guard<Mutex> g(gAssign);
  return SetFilterAssigning(f);
}

bool FilterUser::SetFilterAssigning(DigitalFilter* f) {
  // Passing the embedded filter means "no filter".
  if (f == &mEmbedded) f = nullptr;
  {
    std::lock_guard<Mutex> ul(mLock);
    // The filter this slot already holds stays as it is (history, limits
    // and user record untouched).
    if (f && f == mCurrent) return true;
  }
  if (f) {
    // A filter must not end up inside itself: refuse f when this slot
    // belongs to f or to a filter within f.
    for (DigitalFilter* o = OwnerFilter(); o;) {
      if (o == f) return false;
      FilterUser* ou = o->GetUser();
      o = ou ? ou->OwnerFilter() : nullptr;
    }
    // This fails when f already belongs to another user.
    if (!f->SetUser(this)) return false;
  }
  DigitalFilter* old;
  {
    std::lock_guard<Mutex> ul(mLock);
    old = mCurrent;
    mCurrent = f ? f : &mEmbedded;
  }
  if (old != &mEmbedded) old->SetUser(nullptr);
  return true;
}

DigitalFilter* FilterUser::GetFilter() const {
  std::lock_guard<Mutex> ul(mLock);
  return mCurrent == &mEmbedded ? nullptr : mCurrent;
}

// Sampling and reading the filtered value happen under one lock, so no other caller can slip in
// between.
double FilterUser::SampleReal(double x) {
  std::lock_guard<Mutex> ul(mLock);
  mCurrent->SampleReal(x);
  return mCurrent->RealValue(true);
}

double FilterUser::RealValue(bool filtered) const {
  std::lock_guard<Mutex> ul(mLock);
  return mCurrent->RealValue(filtered);
}

void FilterUser::InitReal(double v) {
  std::lock_guard<Mutex> ul(mLock);
  mCurrent->InitReal(v);
}

void FilterUser::SetLimitsReal(double low, double high, double reference) {
  std::lock_guard<Mutex> ul(mLock);
  mCurrent->SetLimitsReal(low, high, reference);
}

bool FilterUser::GetLimits(double* low, double* high) const {
  std::lock_guard<Mutex> ul(mLock);
  return mCurrent->GetLimits(low, high);
}

// Paths are compared exactly, and the first listed match wins.
FilterUser* FilterUser::Find(dstr const& path) {
  std::lock_guard<Mutex> g(gUserList);
  for (FilterUser* u = gUserHead; u; u = u->mNext)
    if (u->Path() == path) return u;
  return nullptr;
}

bool FilterUser::SetFilter(dstr const& path, DigitalFilter* f) {
  FilterUser* u = Find(path);
  return u ? u->SetFilter(f) : false;
}

// Returns true whenever the user exists, even with no filter assigned; *f is then null.
bool FilterUser::GetFilter(dstr const& path, DigitalFilter** f) {
  FilterUser* u = Find(path);
  if (f) *f = u ? u->GetFilter() : nullptr;
  return u != nullptr;
}

FilterUser* FilterUser::GetNext(FilterUser const* u) {
  std::lock_guard<Mutex> g(gUserList);
  return u ? u->mNext : gUserHead;
}

FilterFilterUser::FilterFilterUser(DigitalFilter* owner, char const* slot)
    : mOwner(owner), mSlot(slot) {}

// For example, owner "lp1" with slot "in" gives "lp1/in", and an unnamed owner gives "/in".
dstr FilterFilterUser::Path() const {
  char const* n = mOwner ? mOwner->Name() : nullptr;
  return dstr(n ? n : "") + "/" + mSlot;
}

int32_t FilterFilterUser::SampleRate() const {
  FilterUser* u = mOwner ? mOwner->GetUser() : nullptr;
  return u ? u->SampleRate() : 0;
}

// When the board identity yields 0 bytes, the system's physical page count times the page size is
// used instead. For example, 512 MiB gives a 32 MiB budget.
uint64_t FilterWindowBudget() {
  uint64_t ram = zelplat::RamBytes(zelplat::Identity().ramsize);
  if (ram == 0) {
    long const pages = sysconf(_SC_PHYS_PAGES);
    long const page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) ram = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  }
  return ram / kWindowRamShare;
}

bool FilterWindowTake(uint64_t bytes) {
  uint64_t const budget = FilterWindowBudget();
  uint64_t taken = gWindowBytes.load();
  do {
    // Testing taken > budget - bytes avoids overflowing taken + bytes. For example, with budget
    // 100 and taken 90, a request of 20 is refused.
    if (bytes > budget || taken > budget - bytes) return false;
  } while (!gWindowBytes.compare_exchange_weak(taken, taken + bytes));
  return true;
}

void FilterWindowGive(uint64_t bytes) {
  uint64_t taken = gWindowBytes.load();
  // The count is clamped at 0, so giving back more than was taken cannot wrap it around.
  while (!gWindowBytes.compare_exchange_weak(taken, taken > bytes ? taken - bytes : 0)) {
  }
}

uint64_t FilterWindowTaken() { return gWindowBytes.load(); }

// For example, a 32 MiB budget with 8-byte points allows 4194304 points; zero-size points give 0.
uint64_t FilterWindowMax(size_t pointBytes) { return pointBytes > 0 ? FilterWindowBudget() / pointBytes : 0; }
