// The device handlers the calibrations reach owned devices through, and the
// order start-up makes the methods and handlers in.
//
// Mixer totals, worked by hand: share A = r / (r + 1), share B = 1 - A
// (r < 0: A alone). The total asked of the mixer is value / share of the
// component; the mixer then writes total x share to each component.
//   r = 3 (A 0.75, B 0.25): A asks 6 -> total 8 -> A 6, B 2;
//                           B asks 2 -> total 8 -> A 6, B 2.
//   r = 1 (A 0.5, B 0.5):   A asks 5 -> total 10 -> A 5, B 5.
//   r = 0 (A 0, B 1):       A cannot be reached (refused, nothing written);
//                           B asks 4 -> total 4 -> A 0, B 4.
//   r = -1 (A 1, B 0):      A asks 7 -> total 7 -> A 7, B 0;
//                           B cannot be reached (refused, nothing written).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Zel4/Calib/applhandler.h"
#include "Zel4/Calib/dyntrigcal.h"
#include "Zel4/Calib/mixhandler.h"
#include "Zel4/Calib/onofftune.h"
#include "Zel4/Dev/Actuators/mixer.h"
#include "Zel4/Dev/Applicator/applicator.h"
#include "tests/Zel4/Calib/cal_fixture.h"
#include "tests/Zel4/Dev/actuator_plant.h"

namespace {

using acttest::RecOut;
using caltest::CalFixture;
template <class T>
using Ptr = std::unique_ptr<T, acttest::Unregister>;
using Writes = std::vector<std::pair<double, uint32_t>>;

template <class H>
H* Find() {
  for (DeviceHandler* h = DeviceHandler::First(); h; h = h->Next())
    if (auto* m = dynamic_cast<H*>(h)) return m;
  return nullptr;
}

class HandlerTest : public CalFixture {};

TEST_F(HandlerTest, StartUpMakesMethodsAndHandlersInOrder) {
  CalibratorsInit();  // a second call makes nothing more
  std::vector<std::string> methods;
  for (Calibrator* c = Calibrator::FindNext(nullptr); c; c = Calibrator::FindNext(c)) {
    if (dynamic_cast<QuibCal*>(c)) methods.push_back("QuibCal");
    if (dynamic_cast<DynTrigCal*>(c)) methods.push_back("DynTrigCal");
    if (dynamic_cast<BellRegCal*>(c)) methods.push_back("BellRegCal");
    if (dynamic_cast<FFwdRegCal*>(c)) methods.push_back("FFwdRegCal");
    if (dynamic_cast<OnOffTune*>(c)) methods.push_back("OnOffTune");
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"QuibCal", "DynTrigCal", "BellRegCal", "FFwdRegCal", "OnOffTune"}));
  std::vector<std::string> handlers;
  for (DeviceHandler* h = DeviceHandler::First(); h; h = h->Next()) {
    if (dynamic_cast<ApplicatorHandler*>(h)) handlers.push_back("appl");
    if (dynamic_cast<MixerHandler*>(h)) handlers.push_back("mixer");
  }
  EXPECT_EQ(handlers, (std::vector<std::string>{"appl", "mixer"})) << "the applicator's is asked first";
}

class MixHandlerTest : public CalFixture {
 protected:
  RecOut a{"hmA", 0.0, 100.0};
  RecOut b{"hmB", 0.0, 100.0};
  Ptr<Mixer> mix{ZelDevice::Make<Mixer>(dstr("hmMix"), a, b)};
};

TEST_F(MixHandlerTest, ComponentValueBecomesTheTotalByItsShare) {
  struct Case {
    double ratio;
    bool compA;
    double value;
    bool ok;
    double wantA, wantB;
  } const cases[] = {
      {3.0, true, 6.0, true, 6.0, 2.0},  {3.0, false, 2.0, true, 6.0, 2.0},
      {1.0, true, 5.0, true, 5.0, 5.0},  {0.0, true, 5.0, false, 0.0, 0.0},
      {0.0, false, 4.0, true, 0.0, 4.0}, {-1.0, true, 7.0, true, 7.0, 0.0},
      {-1.0, false, 3.0, false, 0.0, 0.0},
  };
  MixerHandler* h = Find<MixerHandler>();
  ASSERT_NE(h, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << (c.compA ? " A " : " B ") << c.value);
    mix->DirectWrite(0.0);
    ASSERT_TRUE(mix->Write(Mixer::kSigMixRatio, c.ratio, 0));
    a.Timed();
    b.Timed();
    RecOut& comp = c.compA ? a : b;
    ASSERT_EQ(comp.Status(), 2u) << "driven by the mixer";
    const uint32_t t = Now() + 100;
    EXPECT_EQ(h->ApplyValue(&comp, c.value, t), c.ok ? 1 : 0);
    const Writes wa = a.Timed(), wb = b.Timed();
    if (!c.ok) {
      EXPECT_TRUE(wa.empty() && wb.empty()) << "a refused component drives nothing";
      EXPECT_EQ(DeviceHandler::SetValue(&comp, c.value, t), false);
      continue;
    }
    EXPECT_DOUBLE_EQ(a.Value(), c.wantA);
    EXPECT_DOUBLE_EQ(b.Value(), c.wantB);
    for (const Writes* w : {&wa, &wb})
      for (const auto& [v, at] : *w) EXPECT_EQ(at, t) << v;
    // The static entry point takes the same way.
    mix->DirectWrite(0.0);
    EXPECT_TRUE(DeviceHandler::SetValue(&comp, c.value, t));
    EXPECT_DOUBLE_EQ(c.compA ? a.Value() : b.Value(), c.value);
  }
}

TEST_F(MixHandlerTest, OtherDevicesAreLeftToTheNextHandler) {
  MixerHandler* h = Find<MixerHandler>();
  ASSERT_NE(h, nullptr);
  RecOut free("hmFree", 0.0, 10.0);
  EXPECT_EQ(h->ApplyValue(&free, 1.0, Now()), -1);
  EXPECT_EQ(h->ApplyValue(mix.get(), 1.0, Now()), -1) << "the mixer itself has no mixer owner";
  EXPECT_EQ(h->ApplyValue(nullptr, 1.0, Now()), -1);
  // Paint of a component goes to the mixer's owner; the mixer has none.
  EXPECT_EQ(h->ApplyPaint(&a, 1.0, Now()), 0);
  EXPECT_EQ(h->ApplyPaint(&free, 1.0, Now()), -1);
}

class ApplHandlerTest : public CalFixture {
 protected:
  void SetUp() override {
    CalFixture::SetUp();
    appl.reset(ZelDevice::Make<Applicator>(dstr("hgGun"), *parts[0], *parts[1], parts[2].get(), parts[3].get(),
                                parts[4].get(), parts[5].get()));
    ASSERT_TRUE(appl->Write(Applicator::kSigEnable, 1.0, 0));
    Clear();
  }
  void TearDown() override {
    appl.reset();
    CalFixture::TearDown();
  }
  void Clear() {
    for (auto& p : parts) p->Timed();
  }
  ZelDevice::Owner<RecOut> parts[Applicator::kComponents] = {
      ZelDevice::Owner<RecOut>(ZelDevice::Make<RecOut>("hgNeedle", 0.0, 1.0)), ZelDevice::Owner<RecOut>(ZelDevice::Make<RecOut>("hgFluid", 0.0, 100.0)),
      ZelDevice::Owner<RecOut>(ZelDevice::Make<RecOut>("hgAtom", 0.0, 100.0)), ZelDevice::Owner<RecOut>(ZelDevice::Make<RecOut>("hgShape", 0.0, 100.0)),
      ZelDevice::Owner<RecOut>(ZelDevice::Make<RecOut>("hgShape2", 0.0, 100.0)), ZelDevice::Owner<RecOut>(ZelDevice::Make<RecOut>("hgHv", 0.0, 100.0))};
  Ptr<Applicator> appl;
};

TEST_F(ApplHandlerTest, ComponentValueGoesThroughItsApplicatorSignal) {
  ApplicatorHandler* h = Find<ApplicatorHandler>();
  ASSERT_NE(h, nullptr);
  for (int i : {Applicator::kNeedle, Applicator::kAtom, Applicator::kShape, Applicator::kShape2,
                Applicator::kHighVolt}) {
    SCOPED_TRACE(i);
    const uint32_t t = Now() + 100;
    const double v = i == Applicator::kNeedle ? 1.0 : 10.0 + i;
    ASSERT_EQ(parts[i]->Status(), 2u);
    EXPECT_TRUE(DeviceHandler::SetValue(parts[i].get(), v, t));
    for (int j = 0; j < Applicator::kComponents; ++j)
      EXPECT_EQ(parts[j]->Timed(), (j == i ? Writes{{v, t}} : Writes{})) << "component " << j;
    EXPECT_FALSE(appl->PaintOn());
  }
  // The fluid's value is paint with that flow.
  const uint32_t t = Now() + 100;
  EXPECT_EQ(h->ApplyValue(parts[Applicator::kFluid].get(), 30.0, t), 1);
  EXPECT_TRUE(appl->PaintOn());
  EXPECT_EQ(parts[Applicator::kFluid]->Timed(), (Writes{{30.0, t}}));
}

TEST_F(ApplHandlerTest, PaintOfAnyComponentSwitchesTheApplicatorsPaint) {
  ApplicatorHandler* h = Find<ApplicatorHandler>();
  ASSERT_NE(h, nullptr);
  const uint32_t t = Now() + 100;
  EXPECT_TRUE(DeviceHandler::SetPaint(parts[Applicator::kAtom].get(), 40.0, t));
  EXPECT_TRUE(appl->PaintOn());
  EXPECT_EQ(parts[Applicator::kFluid]->Timed(), (Writes{{40.0, t}}));
  EXPECT_EQ(parts[Applicator::kNeedle]->Timed(), (Writes{{1.0, t}}));
  EXPECT_EQ(h->ApplyPaint(parts[Applicator::kHighVolt].get(), 0.0, t + 500), 1);
  EXPECT_FALSE(appl->PaintOn());
  EXPECT_EQ(parts[Applicator::kFluid]->Timed(), (Writes{{0.0, t + 500}}));

  // A refused write is a failure, not "not mine".
  ASSERT_TRUE(appl->Write(Applicator::kSigEnable, 0.0, 0));
  EXPECT_EQ(h->ApplyPaint(parts[Applicator::kAtom].get(), 40.0, t + 1000), 0);
  EXPECT_EQ(h->ApplyValue(parts[Applicator::kShape].get(), 5.0, t + 1000), 0);
  EXPECT_FALSE(DeviceHandler::SetValue(parts[Applicator::kShape].get(), 5.0, t + 1000));

  // Devices not held by an applicator are not this handler's.
  RecOut free("hgFree", 0.0, 10.0);
  EXPECT_EQ(h->ApplyValue(&free, 1.0, t), -1);
  EXPECT_EQ(h->ApplyPaint(&free, 1.0, t), -1);
  EXPECT_EQ(h->ApplyPaint(appl.get(), 1.0, t), -1);
}

// A mixer feeding the gun: the component's value becomes the mixer's total,
// which the applicator takes as paint with that flow; paint of a component
// climbs from the mixer to the applicator.
TEST_F(ApplHandlerTest, MixerInsideAnApplicatorChainsBothHandlers) {
  RecOut ca("hgCompA", 0.0, 100.0), cb("hgCompB", 0.0, 100.0);
  Ptr<Mixer> mix(ZelDevice::Make<Mixer>(dstr("hgMix"), ca, cb));
  ASSERT_TRUE(mix->Write(Mixer::kSigMixRatio, 3.0, 0));
  appl.reset();  // gives the needle back
  appl.reset(ZelDevice::Make<Applicator>(dstr("hgGun2"), *parts[0], *mix, parts[2].get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(appl->Write(Applicator::kSigEnable, 1.0, 0));
  ASSERT_EQ(mix->Status(), 2u);
  const uint32_t t = Now() + 100;
  EXPECT_TRUE(DeviceHandler::SetValue(&ca, 6.0, t));
  EXPECT_TRUE(appl->PaintOn());
  EXPECT_DOUBLE_EQ(ca.Value(), 6.0);
  EXPECT_DOUBLE_EQ(cb.Value(), 2.0);
  EXPECT_TRUE(DeviceHandler::SetPaint(&cb, 0.0, t + 200));
  EXPECT_FALSE(appl->PaintOn());
  EXPECT_DOUBLE_EQ(ca.Value(), 0.0);
  appl.reset();
}

}  // namespace
