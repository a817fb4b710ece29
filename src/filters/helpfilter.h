// Help filter: a named store for a coefficient set that no user can take.
#pragma once

#include <atomic>

#include "filters/digitalfilter.h"

// Stores a coefficient set only; held by a placeholder user so that no real
// user can ever take it.
class HelpFilter : public DigitalFilter {
 public:
  explicit HelpFilter(char const* name = nullptr);
  ~HelpFilter() override;
  bool SetCoeff(DigitalCoeff* c) override;
  DigitalCoeff* GetCoeff() const override;

 private:
  std::atomic<DigitalCoeff*> mCoeff{nullptr};
};

extern HelpFilter TheHelpFilter;

