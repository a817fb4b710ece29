// Help filter: a named store for a coefficient set that no user can take.
#include "filters/helpfilter.h"

namespace {

// Holds the help filter so that no real user can ever take it.
class PlaceholderUser : public FilterUser {
 public:
  PlaceholderUser() : FilterUser(Unlisted{}) {}
  ~PlaceholderUser() override { Leave(); }
  dstr Path() const override { return dstr(""); }
  int32_t SampleRate() const override { return 0; }
};

PlaceholderUser gPlaceholder;

}  // namespace

// Defined after the placeholder, so that it is gone before its holder.
HelpFilter TheHelpFilter;

HelpFilter::HelpFilter(char const* name) : DigitalFilter(name) { SetUser(&gPlaceholder); }
HelpFilter::~HelpFilter() { Release(); }
bool HelpFilter::SetCoeff(DigitalCoeff* c) {
  mCoeff.store(c, std::memory_order_release);
  return c != nullptr;
}
DigitalCoeff* HelpFilter::GetCoeff() const { return mCoeff.load(std::memory_order_acquire); }
