// The switching part of the selector filter.
#include "filters/selectorfilter.h"
#include "OS/locks.h"

SelectorFilterBase::SelectorFilterBase(char const* name) : DigitalFilter(name) {}

SelectorFilterBase::~SelectorFilterBase() {
  Release();
  Leave();
}

void SelectorFilterBase::SampleReal(double x) {
  std::lock_guard<Mutex> g(switchMx);
  FilterUser::SampleReal(x);
}

double SelectorFilterBase::RealValue(bool filtered) const { return FilterUser::RealValue(filtered); }

void SelectorFilterBase::SetHistory(double input, double output) {
  std::lock_guard<Mutex> g(switchMx);
  if (DigitalFilter* f = GetFilter())
    f->SetHistory(input, output);
  else
    FilterUser::InitReal(input);  // the pass-through keeps the input
}

void SelectorFilterBase::SetLimitsReal(double lo, double hi, double ref) {
  {
    std::lock_guard<Mutex> g(limitMx);
    low = lo;
    high = hi;
    reference = ref;
  }
  FilterUser::SetLimitsReal(lo, hi, ref);
}

bool SelectorFilterBase::GetLimits(double* lo, double* hi) const {
  std::lock_guard<Mutex> g(limitMx);
  if (lo != nullptr) *lo = low;
  if (hi != nullptr) *hi = high;
  return true;
}

dstr SelectorFilterBase::Path() const {
  char const* n = Name();
  dstr p(n != nullptr ? n : "");
  if (FilterUser* u = GetUser()) p = p + "->" + u->Path();
  return p;
}

int32_t SelectorFilterBase::SampleRate() const {
  FilterUser* u = GetUser();
  return u != nullptr ? u->SampleRate() : 0;
}

DigitalFilter* SelectorFilterBase::OwnerFilter() const { return const_cast<SelectorFilterBase*>(this); }

unsigned SelectorFilterBase::CurrentNumber() const {
  std::lock_guard<Mutex> g(switchMx);
  return number;
}

bool SelectorFilterBase::SelectFilter(DigitalFilter* target, unsigned n) {
  // The assignment lock before the switch mutex: a sample holds its slot's
  // lock while it takes the switch mutex, and an assignment holds the
  // assignment lock while it takes a slot's lock.
  std::lock_guard<Mutex> a(FilterUser::AssignLock());
  std::lock_guard<Mutex> g(switchMx);
  if (n == number) return true;
  if (target != nullptr) {
    // A filter that is this one or holds it (directly or through its own
    // slots) would sample itself.
    for (DigitalFilter* o = this; o != nullptr;) {
      if (o == target) return false;
      FilterUser* ou = o->GetUser();
      o = ou != nullptr ? ou->OwnerFilter() : nullptr;
    }
    if (!target->SetUser(this)) return false;
  }
  const double oldOut = FilterUser::RealValue(true);
  const double oldIn = FilterUser::RealValue(false);
  double lo, hi, ref;
  {
    std::lock_guard<Mutex> l(limitMx);
    lo = low, hi = high, ref = reference;
  }
  const double h = ref == 0.0 ? oldIn : 0.0;
  if (target != nullptr) {
    target->SetLimitsReal(lo, hi, ref);
    target->SetHistory(h, oldOut);
  }
  if (!FilterUser::SetFilterAssigning(target)) {
    if (target != nullptr) target->SetUser(nullptr);
    return false;
  }
  if (target == nullptr) FilterUser::InitReal(h);
  number = n;
  return true;
}
