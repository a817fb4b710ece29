// The event numbers are read by the main computer, which holds their texts:
// each name must keep the number the main computer knows it by (values from
// the event table agreed with it).
#include "Zel4/Dev/zelcodes.h"

#include <gtest/gtest.h>

namespace {

// Each case pairs an event name with the number the main computer knows it by. The table has gaps:
// StatusFault1 is 3207 but StatusFault4 is 3210, and 3225 is absent. Only the listed names are
// checked.
TEST(ZelCodes, EventNamesKeepTheirAgreedNumbers) {
  // The event log module number is checked on its own, apart from the event table.
  EXPECT_EQ(kZelElogModule, 13);
  struct Case {
    // Each name is held as a plain int, so it is compared by value whatever type the header gives
    // it.
    int named;
    int number;
  } const cases[] = {
      {zelevent::TrigOvertaken, 3200},     {zelevent::AccessRefused, 3201},
      {zelevent::OnOffDisabled, 3202},     {zelevent::SelfBlocked, 3203},
      {zelevent::BlockNoDevice, 3204},     {zelevent::FlagBlocked, 3205},
      {zelevent::OwnedByOther, 3206},      {zelevent::StatusFault1, 3207},
      {zelevent::StatusFault4, 3210},      {zelevent::CompHighLimit, 3211},
      {zelevent::CompLowLimit, 3212},      {zelevent::PotLife, 3213},
      {zelevent::ClipMax, 3214},           {zelevent::ClipMin, 3215},
      {zelevent::FeedbackAgainst, 3216},   {zelevent::FeedbackUnexpected, 3217},
      {zelevent::NoFeedbackOn, 3218},      {zelevent::NoFeedbackOff, 3219},
      {zelevent::SupervisedMissing, 3220}, {zelevent::OutputAtMax, 3221},
      {zelevent::OutputAtMin, 3222},       {zelevent::InterlockRefused, 3223},
      {zelevent::ApplicatorRefused, 3224}, {zelevent::AxisRefused, 3226},
      {zelevent::NodeState, 3250},         {zelevent::CurveCreated, 3251},
      {zelevent::CurvePoints, 3253},       {zelevent::DriveFault, 3254},
      {zelevent::SequenceFault, 3256},     {zelevent::UnitSupervision, 3258},
      {zelevent::FileOpenFailed, 3259},    {zelevent::FileEntryIgnored, 3260},
      {zelevent::FileLineWrong, 3261},     {zelevent::PressureCanError, 3263},
      {zelevent::PressureUnitError, 3264}, {zelevent::SpiLoopReset, 3265},
      {zelevent::SpiLoopStarted, 3266},    {zelevent::IndexOutside, 3267},
      {zelevent::BrushTableFault, 3268},   {zelevent::BrushValueFault, 3269},
      {zelevent::ParamReloadFailed, 3270}, {zelevent::ParamReloaded, 3271},
  };
  for (Case const& c : cases) {
    // A renumbered name fails here with both values shown.
    EXPECT_EQ(c.named, c.number);
    // The name must also lie within kFirst..kLast. On failure the streamed value shows which name
    // left the range.
    EXPECT_TRUE(c.named >= zelevent::kFirst && c.named <= zelevent::kLast) << c.named;
  }
}

}  // namespace
