// The Identity object.
#include "DEVNET/identity.h"

#include <mutex>

#include "DEVNET/dncodec.h"
#include "OS/clock.h"
#include "lib/core/sys/zel_assert.h"
#include "sysutil/USERCMD/reset.h"
#include "lib/core/sys/whole.h"

namespace {

// Value reported for the class revision attribute through GetClassRevision.
constexpr uint16_t kIdentityClassRevision = 1;

// The class object of the network (made when missing) hands out the number.
uint16_t ClaimInstance(uint16_t network) {
  // The tree lock makes the missing-check and the creation one step, so two Identity objects built
  // at once on the same network share a single class object. Numbers only increase and are never
  // reused, so the first object gets 1 and the next gets 2.
  std::lock_guard<Mutex> g(PTRLST::TreeLock());
  ASC* c = ASC::instance(network, dn::kIdentityClass, 0);
  if (c == nullptr) {
    c = whole::Make<IDENTITY_C>(network);
  }
  IDENTITY_C* cls = dynamic_cast<IDENTITY_C*>(c);
  Assert(cls);
  return cls->NextInstance();
}

}  // namespace

// ---------------------------------------------------------------- IDENTITY_C

IDENTITY_C::IDENTITY_C(uint16_t network) : ASC(network, dn::kIdentityClass, 0) {}

ASC::DeviceNetResult IDENTITY_C::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  return GetClassRevision(kIdentityClassRevision, attribute, buffer, length);
}

// ---------------------------------------------------------------- IDENTITY_O

using A = IDENTITY_O::Action;
// Rows are indexed by the current state and columns by the event. For example, standby with the
// operational event gives kToOperational. kSelfTest never changes the state, so a major
// unrecoverable fault is kept even through a reset or power-up.
IDENTITY_O::Action const IDENTITY_O::actionTable[6][6] = {
    // events: major rec., major unrec., reset/power up, standby, operational, corrected
    {A::kNothing, A::kNothing, A::kToStandby, A::kNothing, A::kNothing, A::kNothing},   // nonexistent
    {A::kToMajorRecoverable, A::kToMajorUnrecoverable, A::kSelfTest, A::kToStandby, A::kToOperational,
     A::kNothing},   // self testing
    {A::kToMajorRecoverable, A::kToMajorUnrecoverable, A::kSelfTest, A::kNothing, A::kToOperational,
     A::kNothing},   // standby
    {A::kToMajorRecoverable, A::kToMajorUnrecoverable, A::kSelfTest, A::kToStandby, A::kNothing,
     A::kNothing},   // operational
    {A::kNothing, A::kToMajorUnrecoverable, A::kSelfTest, A::kNothing, A::kNothing,
     A::kToStandby},   // major recoverable fault
    {A::kNothing, A::kNothing, A::kSelfTest, A::kNothing, A::kNothing,
     A::kNothing},   // major unrecoverable fault
};

IDENTITY_O::IDENTITY_O(IdentityStack& s, LED& r, LED& g)
    : ASC(s.NetworkNumber(), dn::kIdentityClass, ClaimInstance(s.NetworkNumber())),
      AlarmJob(AlarmJobPriLo, "IDENTITY_O"),
      stack(s),
      red(r),
      green(g) {
  std::lock_guard<Mutex> lock(mx);
  // In the nonexistent row the reset or power-up event gives kToStandby, so a new object starts in
  // standby with the green LED flashing.
  HandleEventLocked(kEvResetOrPowerUp);
}

// The pending alarm job is cancelled before unlinking. The parent is read before remove(), and it
// is deleted only when it has no children left and really is an IDENTITY_C.
IDENTITY_O::~IDENTITY_O() {
  Cancel(0);
  std::lock_guard<Mutex> g(TreeLock());
  PTRLST* cls = Parent();
  remove();
  // The class object goes with the network's last Identity object.
  if (cls != nullptr && cls->FirstChild() == nullptr && dynamic_cast<IDENTITY_C*>(cls) != nullptr)
    delete cls;
}

uint16_t IDENTITY_O::Status() const {
  std::lock_guard<Mutex> lock(mx);
  return status;
}

IDENTITY_O::DeviceState IDENTITY_O::State() const {
  std::lock_guard<Mutex> lock(mx);
  return static_cast<DeviceState>(state);
}

bool IDENTITY_O::ResetPending() const {
  std::lock_guard<Mutex> lock(mx);
  return resetType != kNoReset;
}

bool IDENTITY_O::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                         uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  (void)additional;
  DeviceNetResult r = dn::kSuccess;
  if (service == dn::kGetAttributeSingle) {
    // The request is exactly the attribute id.
    if (length < 1)
      r = dn::kNotEnoughData;
    else if (length > 1)
      r = dn::kTooMuchData;
    else
      r = GetAttributeSingle(request[0], reply, replyLength);
  } else if (service == dn::kReset) {
    // The requester's connection instance arrives in the general status.
    uint16_t const requester = *general;
    // An empty request means type 0, a single byte may be 0 or 1, and anything else is rejected
    // before reset() is called.
    int type = 0;
    if (length > 1)
      r = dn::kTooMuchData;
    else if (length == 1 && request[0] > 1)
      r = dn::kInvalidParameter;
    else if (length == 1)
      type = request[0];
    if (r == dn::kSuccess) {
      reset(type, 0, requester);
      *replyLength = 0;
    }
  } else {
    r = dn::kServiceNotSupported;
  }
  // On failure the DeviceNet result goes into the general status; additional is left as the caller
  // set it.
  if (r == dn::kSuccess) return true;
  *general = r;
  return false;
}

std::span<DnAttr<IDENTITY_O> const> IDENTITY_O::Attributes() {
  using I = IDENTITY_O;
  static constexpr DnAttr<I> kRows[] = {
      {.id = kVendorId, .width = 2, .read = [](I& o) -> uint32_t { return o.stack.Parameters().VendorId(); }},
      {.id = kDeviceType, .width = 2, .read = [](I& o) -> uint32_t { return o.stack.Parameters().DeviceType(); }},
      {.id = kProductCode, .width = 2, .read = [](I& o) -> uint32_t { return o.stack.Parameters().ProductCode(); }},
      // Major, then minor revision.
      {.id = kRevision, .width = 2, .read = [](I& o) -> uint32_t {
         DNParameter& p = o.stack.Parameters();
         // Major revision in the low byte and minor in the next, so major 2 with minor 5 reads as
         // 0x0502.
         return p.MajorRevision() | static_cast<uint32_t>(p.MinorRevision()) << 8;
       }},
      {.id = kStatus, .width = 2, .read = [](I& o) -> uint32_t {
         uint16_t s = o.Status();
         // The owned bit is added when the attribute is read and is never stored in status.
         if (o.stack.Owned()) s |= kOwned;
         return s;
       }},
      {.id = kSerialNumber, .width = 4, .read = [](I& o) -> uint32_t { return o.stack.Parameters().SerialNumber(); }},
      {.id = kProductName, .encode = [](I& o, uint8_t* buffer, uint16_t* length) -> DeviceNetResult {
         DNParameter& p = o.stack.Parameters();
         DataEncoder enc(buffer, length);
         enc += std::string_view(p.ProductName(), p.ProductNameLength());
         // Too small a buffer gives an empty reply.
         if (enc.Overflow()) *length = 0;
         // A product name that overflows the buffer still reports success, with a zero length.
         return dn::kSuccess;
       }},
      {.id = kState, .width = 1, .read = [](I& o) -> uint32_t { return o.State(); }},
  };
  return kRows;
}

ASC::DeviceNetResult IDENTITY_O::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  return GetByRows(Attributes(), *this, attribute, buffer, length);
}

void IDENTITY_O::HandleEvent(IDENTITY_EVENTS event) {
  std::lock_guard<Mutex> lock(mx);
  HandleEventLocked(event);
}

void IDENTITY_O::HandleEventLocked(IDENTITY_EVENTS event) {
  // Guards the table indexes against out-of-range values.
  if (state > kMajorUnrecoverableFault || event > kEvFaultCorrected) return;
  switch (actionTable[state][event]) {
    case kSelfTest:
      // Green, then red, each for a step, then the state's pattern; the
      // state stays.
      status = 0;
      // Returns before SetMSState, so the state's LED pattern waits until StartJob finishes step
      // 2, 250 ms for each colour.
      selfTestStep = 1;
      SetMSLedLocked(kGreenOn);
      stack.NetworkLedCheck();
      Set(linuxHlpClockMs() + kSelfTestStepMs);
      return;
    case kToStandby:
      state = kStandby;
      break;
    case kToOperational:
      state = kOperational;
      break;
    case kToMajorRecoverable:
      state = kMajorRecoverableFault;
      break;
    case kToMajorUnrecoverable:
      state = kMajorUnrecoverableFault;
      break;
    case kNothing:
      return;
  }
  // Any real transition ends a running self test; StartJob notices that the step changed and
  // stops.
  selfTestStep = 0;
  SetMSState();
}

void IDENTITY_O::SetMSState() {
  // Indexed by state: nonexistent and self testing are off, standby is green flashing, operational
  // is green on, a recoverable fault is red flashing and an unrecoverable fault is red on.
  static constexpr LedState kPattern[6] = {kLedOff, kLedOff, kGreenFlashing, kGreenOn, kRedFlashing, kRedOn};
  SetMSLedLocked(state <= kMajorUnrecoverableFault ? kPattern[state] : kLedOff);
}

void IDENTITY_O::SetMSLed(LedState s) {
  std::lock_guard<Mutex> lock(mx);
  SetMSLedLocked(s);
}

// Each case switches the other colour off, so at most one colour is lit.
void IDENTITY_O::SetMSLedLocked(LedState s) {
  switch (s) {
    case kLedOff:
      red.set(false);
      green.set(false);
      break;
    case kRedFlashing:
      green.set(false);
      red.set(true);
      red.pulse(kFlashMs, kFlashMs);
      break;
    case kRedOn:
      green.set(false);
      red.set(true);
      break;
    case kGreenFlashing:
      red.set(false);
      green.set(true);
      green.pulse(kFlashMs, kFlashMs);
      break;
    case kGreenOn:
      red.set(false);
      green.set(true);
      break;
  }
}

void IDENTITY_O::SetMinorRecoverableFault() {
  std::lock_guard<Mutex> lock(mx);
  status |= kMinorRecoverable;
}

void IDENTITY_O::SetMinorUnrecoverableFault() {
  std::lock_guard<Mutex> lock(mx);
  status |= kMinorUnrecoverable;
}

void IDENTITY_O::SetMajorRecoverableFault() {
  std::lock_guard<Mutex> lock(mx);
  status |= kMajorRecoverable;
  HandleEventLocked(kEvMajorRecoverable);
}

void IDENTITY_O::SetMajorUnrecoverableFault() {
  std::lock_guard<Mutex> lock(mx);
  status |= kMajorUnrecoverable;
  HandleEventLocked(kEvMajorUnrecoverable);
}

void IDENTITY_O::FaultCorrected() {
  std::lock_guard<Mutex> lock(mx);
  // Only the recoverable bits are cleared and the unrecoverable bits stay. The event moves only a
  // major recoverable fault back to standby.
  status &= static_cast<uint16_t>(~(kMinorRecoverable | kMajorRecoverable));
  HandleEventLocked(kEvFaultCorrected);
}

void IDENTITY_O::SetConfigured() {
  std::lock_guard<Mutex> lock(mx);
  status |= kConfigured;
}

void IDENTITY_O::SetStandBy() { HandleEvent(kEvStandby); }

void IDENTITY_O::SetOperational() { HandleEvent(kEvOperational); }

void IDENTITY_O::reset(int type, uint32_t delay, uint16_t connectionInstance) {
  {
    std::lock_guard<Mutex> lock(mx);
    // Only the first request counts; later ones return without any effect while one is pending.
    if (resetType != kNoReset) return;
    resetType = type;
  }
  // The node stops listening; only the requester's connection still sends
  // (the reply to the request).
  stack.DropReceiveIds();
  stack.SendMode(stack.ProducedIdOf(connectionInstance));
  // With a delay of 0 the job runs 6 ms later.
  Set(linuxHlpClockMs() + kResetLeadMs + delay);
}

void IDENTITY_O::StartJob() {
  int type;
  int step;
  {
    std::lock_guard<Mutex> lock(mx);
    type = resetType;
    step = selfTestStep;
  }
  // A pending reset takes precedence over any self-test step.
  if (type != kNoReset) {
    RunReset(type);
    return;
  }
  std::lock_guard<Mutex> lock(mx);
  // Step 0 falls through both branches, so a job that fires after the self test ended does
  // nothing.
  if (selfTestStep != step) return;   // an event ended the self test meanwhile
  if (step == 1) {
    selfTestStep = 2;
    SetMSLedLocked(kRedOn);
    Set(linuxHlpClockMs() + kSelfTestStepMs);
  } else if (step == 2) {
    selfTestStep = 0;
    SetMSState();
  }
}

void IDENTITY_O::RunReset(int type) {
  uint16_t const network = Network();
  // Every object of every class of the network.
  {
    std::lock_guard<Mutex> g(TreeLock());
    // Node 1 of the network number is searched, and every class object and every instance under it
    // get instanceReset.
    if (PTRLST* net = find(1, network)) {
      for (PTRLST* cls = net->FirstChild(); cls != nullptr; cls = cls->NextSibling()) {
        if (ASC* c = dynamic_cast<ASC*>(cls)) c->instanceReset(type);
        for (PTRLST* inst = cls->FirstChild(); inst != nullptr; inst = inst->NextSibling())
          if (ASC* o = dynamic_cast<ASC*>(inst)) o->instanceReset(type);
      }
    }
  }
  // From here on the stack and the board run without mx held. Type 1 restores the parameters, and
  // any other type saves them.
  stack.CloseDown();
  DNParameter& p = stack.Parameters();
  if (type == 1)
    p.Reset();
  else
    p.Save();
  // The board's reset chain: the handlers of the components, then the
  // board itself (only recorded on the simulated board).
  ResetSystem(type == 1 ? 1 : 0);
  stack.RestartDuplicateMacCheck();
  std::lock_guard<Mutex> lock(mx);
  resetType = kNoReset;
  // From standby or operational this event starts the self test; from a major unrecoverable fault
  // it also self-tests but keeps the fault state.
  HandleEventLocked(kEvResetOrPowerUp);
}
