// The Kolv pressure-regulation unit and its channels (kolv.h).
#include "Zel4Drv/Kolv/kolv.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "OS/linuxhlp.h"
#include "OS/log.h"
#include "Zel4/Dev/zelelog.h"

using namespace kolv;

namespace {

constexpr double kBig = 1e100;
constexpr const char* kRegisterNames[8] = {"IFR", "GSR", "CEC", "ESR", "RCR", "TCR", "res1", "res2"};
constexpr unsigned kTaskStack = 32768;
constexpr int kErrorSkipAfterLoss = 5;

// Log severities of the link's messages.
constexpr Log::Severity kSevError = Log::Error;     // 1
constexpr Log::Severity kSevWarning = Log::Warning;  // 2

}  // namespace

// ================================================================ KolvTrigger

KolvTrigger::KolvTrigger(Kolv& u) : AlarmJob(AlarmJobPriHi, "KolvTrigger"), unit(u) {}

KolvTrigger::~KolvTrigger() { Cancel(0); }

uint32_t KolvTrigger::SetIpValue(unsigned channel, uint16_t value) {
  bool changed = false;
  uint32_t change = 0;
  {
    std::lock_guard<Mutex> g(setMx);
    // The same value is sent again when the last frame failed to leave.
    const bool unsent = failed.load(std::memory_order_acquire) == changes &&
                        written.load(std::memory_order_acquire) != changes;
    if (channel < kChannels && (raw[channel] != value || unsent)) {
      changed = true;
      raw[channel] = value;
      ++changes;
    }
    change = changes;
  }
  if (!changed) return change;
  const uint32_t due = linuxHlpClockMs() + kSetDelayMs;
  Set(due, 1);
  unit.PushWatchdog(due);
  return change;
}

int KolvTrigger::Written(uint32_t change) const {
  if (static_cast<int32_t>(written.load(std::memory_order_acquire) - change) >= 0) return 1;
  // The frame meant to carry it could not be written: it has not left.
  if (static_cast<int32_t>(failed.load(std::memory_order_acquire) - change) >= 0) return -1;
  return 0;
}

uint16_t KolvTrigger::Raw(unsigned channel) const {
  std::lock_guard<Mutex> g(setMx);
  return channel < kChannels ? raw[channel] : kChannelOff;
}

void KolvTrigger::StartJob() {
  uint16_t words[kChannels];
  uint32_t change = 0;
  {
    std::lock_guard<Mutex> g(setMx);
    memcpy(words, raw, sizeof words);
    change = changes;
  }
  if (unit.Write(SetValues(words)))
    written.store(change, std::memory_order_release);
  else
    failed.store(change, std::memory_order_release);
}

// ================================================================ Kolv

class Kolv::LinkTask : public Task {
 public:
  LinkTask(const char* name, Kolv& u) : Task(name, Kolv::kTaskPriority, kTaskStack), unit(u) { ReleaseStart(); }
  ~LinkTask() override { WaitFinished(); }
  void Main() override { unit.RunLink(); }

 private:
  Kolv& unit;
};

Kolv::Kolv(const dstr& name, unsigned p, const char* manager, CAN_CONTROLLER& c, LED* l1, LED* l2)
    : ZelInOutDevice(name, true, 11, 4),
      AlarmJob(AlarmJobPriMed, "Kolv"),
      port(p),
      controller(c),
      led1(l1),
      led2(l2),
      trigger(*this) {
  snprintf(portName, sizeof portName, "can%u", port);
  snprintf(managerName, sizeof managerName, "%s", manager);
  supplySlot = Negotiate(17, "SupplyPress");
  StoreFlag(0);   // not ready until the unit answered
  // The link starts with no traffic.
  if (led1) led1->set(false);
  if (led2) led2->pulse(500, 500);
}

// Once registered: shown as a node, supervised, and its link task started.
void Kolv::OnRegistered() {
  ZelInOutDevice::OnRegistered();
  Show();
  SetPeriod(kCheckPeriodMs);
  task = std::make_unique<LinkTask>(managerName, *this);
}

// The link task stops and the supervision leaves before anything is torn down.
void Kolv::OnRetire() {
  stop.store(true, std::memory_order_release);
  stopSem.Signal();
  controller.Close();
  task.reset();
  AlarmJob::Cancel(0);
  Unlist();
  ZelInOutDevice::OnRetire();
}

Kolv::~Kolv() = default;

void Kolv::AttachIp(unsigned n, KolvIp* ip) {
  if (n >= 1 && n <= kChannels) ips[n - 1].store(ip, std::memory_order_release);
}

ZelVirtualNode::Version Kolv::DeviceVersion() const {
  return Version{{versionMajor.load(), versionMinor.load(), 0, 0}};
}

int16_t Kolv::SensorRaw(bool diff, unsigned i) const {
  if (i >= 3) return 0;
  return (diff ? diffSensors : sensors)[i].load(std::memory_order_acquire);
}

uint8_t Kolv::ChannelErrors(unsigned ch) const {
  std::lock_guard<Mutex> g(errMx);
  return ch < kChannels ? errorArea[3 + ch] : 0;
}

void Kolv::PushWatchdog(uint32_t time) {
  const uint32_t next = time + kWatchdogMs;
  uint32_t cur = nextWatchdog.load(std::memory_order_acquire);
  while (static_cast<int32_t>(next - cur) > 0 && !nextWatchdog.compare_exchange_weak(cur, next)) {
  }
}

// A pair of words of one command's reply (at and at + 2).
bool Kolv::ReadPair(const Command& c, int16_t* a, int16_t* b, unsigned at) const {
  CAN_MESSAGE m = Message(c);
  if (!const_cast<Kolv*>(this)->SendAndReceive(m)) return false;
  if (a != nullptr) *a = Word(m, at);
  if (b != nullptr) *b = Word(m, at + 2);
  return true;
}

const ZelDeviceTables& Kolv::ClassTables() {
  using K = Kolv;
  static constexpr ZelSignalSpec signals[] = {
      // The enable switch is written, never read.
      {kSigEnable, "Enable", kUnitOnOff, ZelAccess::Write},
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::Read,
       {ZelGetBy<K, [](const K& k) { return k.Connected() ? 1.0 : 0.0; }>}},
      {kSigRefPres, "RefPres", kUnitByRule, ZelAccess::Read,
       {ZelGetBy<K, [](const K& k) { return PressureFromRaw(k.refRaw.load(), k.Metric()); }>}},
      {kSigSupplyPress, "SupplyPress", kUnitByRule, ZelAccess::Read, {ZelGetBy<K, [](const K& k) {
         return PressureFromRaw(k.supplyRaw.load(), k.Metric()) - PressureFromRaw(k.refRaw.load(), k.Metric());
       }>}},
      {kSigBoardTemp, "BoardTemp", kUnitByRule, ZelAccess::Read, {ZelGetBy<K, [](const K& k, double* v) {
         int16_t t = 0;
         if (!k.ReadPair(kReadTemperatures, &t, nullptr, 2)) return false;
         if (v != nullptr) *v = TemperatureFromRaw(t, k.Metric());
         return true;
       }>}},
      {kSigSensTemp, "SensTemp", kUnitByRule, ZelAccess::Read, {ZelGetBy<K, [](const K& k, double* v) {
         int16_t t = 0;
         if (!k.ReadPair(kReadTemperatures, nullptr, &t, 2)) return false;
         if (v != nullptr) *v = TemperatureFromRaw(t, k.Metric());
         return true;
       }>}},
      {kSigSupply3V, "Supply3V", kUnitVolt, ZelAccess::Read, {ZelGetBy<K, [](const K& k, double* v) {
         int16_t s = 0;
         if (!k.ReadPair(kReadSupplies, &s, nullptr, 2)) return false;
         if (v != nullptr) *v = VoltageFromRaw(s);
         return true;
       }>}},
      {kSigSupply12V, "Supply12V", kUnitVolt, ZelAccess::Read, {ZelGetBy<K, [](const K& k, double* v) {
         int16_t s = 0;
         if (!k.ReadPair(kReadSupplies, nullptr, &s, 2)) return false;
         if (v != nullptr) *v = VoltageFromRaw(s);
         return true;
       }>}},
      {kSigSupply24V, "Supply24V", kUnitVolt, ZelAccess::Read, {ZelGetBy<K, [](const K& k, double* v) {
         int16_t s = 0;
         if (!k.ReadPair(kReadSupplies, nullptr, &s, 4)) return false;
         if (v != nullptr) *v = VoltageFromRaw(s);
         return true;
       }>}},
      {kSigSupply5V, "Supply5V", kUnitVolt, ZelAccess::None},
      {kSigErrState, "ErrState", kUnitInteger, ZelAccess::Read, {ZelGetBy<K, [](const K& k) {
         std::lock_guard<Mutex> g(k.errMx);
         return static_cast<double>(LowestUnitError(k.errorArea) + 1);
       }>}},
  };
  static constexpr ZelParamSpec params[] = {
      // Kept in bar, shown in the unit's unit.
      {kParMinVal, "MinVal", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<K, [](const K& k) { return BarToUnit(k.minValBar.load(), k.Metric()); }>,
        ZelSetBy<K, [](K& k, double v) { k.minValBar.store(v / BarToUnit(1.0, k.Metric())); }>},
       nullptr, true},
      {kParMaxVal, "MaxVal", kNoUnit, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::None},
      {kParUsUnits, "US-Units", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<K, [](const K& k) { return k.Metric() ? 0.0 : 1.0; }>, ZelSetBy<K, [](K& k, double v) {
          const bool toMetric = v == 0.0;
          if (k.metric.exchange(toMetric) == toMetric) return;
          for (auto& slot : k.ips)
            if (KolvIp* ip = slot.load()) ip->ConvertUnits(toMetric);
        }>},
       nullptr, true},
      {kParVersion, "Version", kUnitRealNumber, 0.0, 0.0, kBig, ZelRange::Fixed, ZelAccess::Read,
       {ZelGetBy<K, [](const K& k) { return k.versionMajor.load() + k.versionMinor.load() / 1000.0; }>}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelInOutDevice::ClassTables()};
  return tables;
}

int Kolv::SignalUnit(int sig) const {
  if (sig == kSigRefPres || sig == kSigSupplyPress) return PressUnit();
  if (sig == kSigBoardTemp || sig == kSigSensTemp) return Metric() ? kUnitCelsius : kUnitFahrenheit;
  return ZelInOutDevice::SignalUnit(sig);
}

int Kolv::ParamUnit(int par) const {
  if (par == kParMinVal) return PressUnit();
  if (par == kParUsUnits) return kUnitBoolean;
  if (par == kParVersion) return kUnitRealNumber;
  return ZelInOutDevice::ParamUnit(par);
}

bool Kolv::DefParam(int par, double* def, double* min, double* max) const {
  if (par == kParMinVal) {
    PutValue(def, BarToUnit(5.0, Metric()));
    PutValue(min, 0.0);
    PutValue(max, BarToUnit(10.0, Metric()));
    return true;
  }
  return ZelInOutDevice::DefParam(par, def, min, max);
}

void Kolv::SetComm(int state) {
  if (state < 0 || state > 2) state = 2;
  const int old = comm.exchange(state, std::memory_order_acq_rel);
  if (old == state) return;
  if (state == 1) {
    errorSkip.store(0, std::memory_order_release);
    if (led1) led1->set(false);
    if (led2) led2->set(true);
    return;
  }
  errorSkip.store(kErrorSkipAfterLoss, std::memory_order_release);
  for (auto& s : sensors) s.store(0, std::memory_order_release);
  for (auto& s : diffSensors) s.store(0, std::memory_order_release);
  if (state == 0) {
    if (led1) led1->set(false);
    if (led2) led2->pulse(500, 500);
  } else {
    if (led2) led2->set(false);
    if (led1) led1->pulse(400, 400);
  }
}

bool Kolv::Sleep(uint32_t ms) {
  if (stop.load(std::memory_order_acquire)) return false;
  if (stopSem.Wait(static_cast<long>(ms))) {
    stopSem.Signal();   // keep the stop visible for later waits
    return false;
  }
  return !stop.load(std::memory_order_acquire);
}

void Kolv::LinkReset() {
  controller.reset();
  controller.Write(Message(kReset));
  if (!Sleep(5000)) return;
  for (uint32_t id : kReceiveIds) controller.set_receive_id(id);
}

void Kolv::RunLink() {
  controller.set_baudrate(CAN_BAUD_500K);
  LinkReset();
  bool busOffWait = false;
  while (!stop.load(std::memory_order_acquire)) {
    const uint32_t now = linuxHlpClockMs();
    if (static_cast<int32_t>(now - nextWatchdog.load(std::memory_order_acquire)) >= 0) {
      controller.Write(Watchdog());
      nextWatchdog.store(now + kWatchdogMs, std::memory_order_release);
    }
    int32_t wait = 4 * ZelInputDevice::MonitorRate();
    if (wait <= 0) wait = 4 * kCheckPeriodMs;
    if (busOffWait) wait = 500;
    CAN_MESSAGE m;
    if (!controller.Read(m, wait)) {
      // A time-out: nothing to log; after a bus off the wait goes on.
      if (!busOffWait) Received(nullptr);
      continue;
    }
    if (m.id == CAN_PSEUDO_BUS_OFF) {
      Received(&m);
      if (stop.load(std::memory_order_acquire)) break;
      LinkReset();
      busOffWait = true;
      continue;
    }
    busOffWait = false;
    Received(&m);
  }
}

void Kolv::Received(const CAN_MESSAGE* m) {
  if (m == nullptr) {
    SetComm(0);
    return;
  }
  if (m->id == CAN_PSEUDO_BUS_OFF) {
    Log::Msg(kSevWarning, "Kolv", "Can#%d : bus off", controller.Number());
    SetComm(2);
    return;
  }
  if (m->id == CAN_PSEUDO_ERROR) {
    // A controller that cannot read (its port not open) is said once, not
    // once a second, until frames come again.
    const bool readFailure = m->length >= 1 && m->data[0] == CAN_ERROR_READ;
    const bool repeat = readFailure && readFailSaid;
    if (readFailure) readFailSaid = true;
    int skip = errorSkip.load(std::memory_order_acquire);
    if (repeat) {
    } else if (skip > 0)
      errorSkip.store(skip - 1, std::memory_order_release);
    else
      Log::Msg(kSevWarning, "Kolv", "Can#%d : %s (%d)", controller.Number(), controller.ErrorMessage(m->data[0]),
               static_cast<int>(m->data[1]));
    SetComm(0);
    return;
  }
  if (m->id > CAN_MAX_ID) {
    Log::Msg(kSevError, "Kolv", "Can#%d : unrecognized data : %d", controller.Number(), static_cast<int>(m->id));
    SetComm(0);
    return;
  }
  readFailSaid = false;
  SetComm(1);
  Dispatch(*m);
}

void Kolv::Dispatch(const CAN_MESSAGE& m) {
  switch (Classify(m)) {
    case Frame::Sensors:
      for (unsigned i = 0; i < 3; ++i) sensors[i].store(Word(m, 2 * i), std::memory_order_release);
      break;
    case Frame::DiffSensors:
      for (unsigned i = 0; i < 3; ++i) diffSensors[i].store(Word(m, 2 * i), std::memory_order_release);
      break;
    case Frame::Errors: {
      std::lock_guard<Mutex> g(errMx);
      memcpy(errorArea, m.data + 2, 6);
      break;
    }
    case Frame::Registers1:
    case Frame::Registers2: {
      std::lock_guard<Mutex> g(errMx);
      memcpy(errorArea + (m.id == kIdRegisters1 ? 6 : 14), m.data, 8);
      break;
    }
    case Frame::Pressure:
      refRaw.store(Word(m, 2), std::memory_order_release);
      supplyRaw.store(Word(m, 4), std::memory_order_release);
      break;
    case Frame::Reply: {
      // A frame on a reply id that does not answer the command in flight (a
      // stray or late reply) is passed over; the command's wait keeps its
      // limit.
      bool job = false, reader = false;
      {
        std::lock_guard<Mutex> g(cmdMx);
        if (cmd.busy && !cmd.got && static_cast<int32_t>(linuxHlpClockMs() - cmd.deadline) < 0 &&
            IsReplyTo(cmd.request, m)) {
          cmd.got = true;
          cmd.reply = m;
          (cmd.forJob ? job : reader) = true;
        }
      }
      if (job) AlarmJob::Set(linuxHlpClockMs());
      if (reader) replySem.Signal();
      break;
    }
    case Frame::Ignored:
    case Frame::Bad:
      break;
  }
}

Kolv::Sent Kolv::Begin(const CAN_MESSAGE& request, bool forJob, uint32_t* seq, uint32_t* deadline) {
  if (CommState() != 1) return Sent::kFailed;
  {
    std::lock_guard<Mutex> g(cmdMx);
    const uint32_t now = linuxHlpClockMs();
    // A command whose time ran out gives way, though its sender has not
    // looked yet (it then finds it unanswered); one whose reply came waits
    // for its sender.
    if (cmd.busy && (cmd.got || static_cast<int32_t>(now - cmd.deadline) < 0)) return Sent::kBusy;
    // The job that waits for the slot goes first: reads in a row do not
    // keep it from the unit.
    if (!forJob && jobWantsSlot.load(std::memory_order_acquire)) return Sent::kBusy;
    if (forJob) jobWantsSlot.store(false, std::memory_order_release);
    cmd.busy = true;
    cmd.forJob = forJob;
    cmd.got = false;
    cmd.seq = ++cmdSeq;
    cmd.deadline = now + kReplyWaitMs;
    cmd.request = request;
    *seq = cmd.seq;
    if (deadline != nullptr) *deadline = cmd.deadline;
  }
  if (controller.Write(request)) return Sent::kSent;
  std::lock_guard<Mutex> g(cmdMx);
  if (cmd.seq == *seq) cmd.busy = false;
  return Sent::kFailed;
}

int Kolv::Collect(uint32_t seq, CAN_MESSAGE* reply) {
  bool freed = false;
  int outcome = -1;
  {
    std::lock_guard<Mutex> g(cmdMx);
    if (cmd.seq == seq && cmd.busy) {
      if (cmd.got) {
        *reply = cmd.reply;
        outcome = 1;
      } else if (static_cast<int32_t>(linuxHlpClockMs() - cmd.deadline) < 0) {
        return 0;
      }
      cmd.busy = false;
      freed = !cmd.forJob;
    }
  }
  // The job found the slot taken by this read: it goes on now.
  if (freed && jobWantsSlot.load(std::memory_order_acquire)) AlarmJob::Set(linuxHlpClockMs());
  return outcome;
}

int Kolv::SendAndReceive(CAN_MESSAGE& request) {
  if (CommState() != 1) return 0;
  std::lock_guard<Mutex> g(reqMx);
  while (replySem.Wait(0L)) {
  }
  // The job's command in flight ends within its reply's wait, and so does
  // the one it may send next, when it waits for the slot.
  const uint32_t slotDeadline = linuxHlpClockMs() + 2 * kReplyWaitMs + kCheckPeriodMs;
  uint32_t seq = 0;
  for (;;) {
    const Sent sent = Begin(request, false, &seq);
    if (sent == Sent::kSent) break;
    if (sent == Sent::kFailed || static_cast<int32_t>(linuxHlpClockMs() - slotDeadline) >= 0 || !Sleep(2)) return 0;
  }
  CAN_MESSAGE got;
  for (;;) {
    const int outcome = Collect(seq, &got);
    if (outcome < 0) return 0;
    if (outcome > 0) break;
    uint32_t deadline = 0;
    {
      std::lock_guard<Mutex> c(cmdMx);
      deadline = cmd.deadline;
    }
    const int32_t left = static_cast<int32_t>(deadline - linuxHlpClockMs());
    // Collect says when the time has run out.
    replySem.Wait(static_cast<long>(left > 0 ? left : 0));
  }
  request = got;
  return 1;
}

void Kolv::CheckState(int32_t) {
  const bool online = CommState() == 1;
  if (online) {
    controller.Write(Message(kPressureRequest));
    if (!nodeOnline) SetOnline(true);
    nodeOnline = true;
  } else if (Ready()) {
    Notify(true, 0);
    for (auto& slot : ips)
      if (KolvIp* ip = slot.load()) ip->FlagInit();
    SetOnline(false);
    nodeOnline = false;
  }
  const double minBar = minValBar.load(std::memory_order_acquire);
  if (Ready() && minBar > 0.0) {
    double supply = 0.0;
    Read(kSigSupplyPress, &supply);
    const bool low = supply < BarToUnit(minBar, Metric());
    if (low != supplyLow.load(std::memory_order_acquire)) {
      supplyLow.store(low, std::memory_order_release);
      if (low) ZelElog::Send(ZelElog::Error, ZelElog::StatusFault2, this, kSigSupplyPress);
      Notify(low, supplySlot);
    }
  }
  bool errors = false;
  {
    std::lock_guard<Mutex> g(errMx);
    for (uint8_t b : errorArea) errors = errors || b != 0;
  }
  bool init = false;
  for (auto& slot : ips)
    if (KolvIp* ip = slot.load()) init = init || ip->NeedsInit();
  // A unit that answers but is not yet ready is brought up by the job,
  // whatever devices were looked up: the sensors and the unit alone have
  // no channel waiting for its initialisation to arm it.
  if (!online || !Ready() || errors || init) AlarmJob::Set(linuxHlpClockMs(), 1);
}

bool Kolv::StepDue(unsigned step) const {
  if (step == kErrorStep) {
    std::lock_guard<Mutex> g(errMx);
    for (uint8_t b : errorArea)
      if (b != 0) return true;
    return false;
  }
  const KolvIp* ip = Ip(step);
  return ip != nullptr && ip->NeedsInit();
}

void Kolv::StartWork(int kind, unsigned channel) {
  work.kind = kind;
  work.stage = 0;
  work.channel = channel;
  work.failed = false;
}

// Sends the job's command and waits for it by returning: the reply, or
// the end of its wait, arms the job again. The job is armed before the
// frame leaves, so that a reply that comes at once is not missed.
Kolv::Next Kolv::SendJobCommand(const CAN_MESSAGE& m, unsigned stage) {
  AlarmJob::Set(linuxHlpClockMs() + kReplyWaitMs + 1);
  uint32_t seq = 0, deadline = 0;
  Sent sent = Begin(m, true, &seq, &deadline);
  if (sent == Sent::kBusy) {
    // A device read has the slot: it arms the job when it is done; and
    // should it have been done before the wish was seen, the slot is free.
    jobWantsSlot.store(true, std::memory_order_release);
    sent = Begin(m, true, &seq, &deadline);
    if (sent == Sent::kBusy) return Next::kWait;   // the same stage again then
  }
  work.stage = stage;
  if (sent == Sent::kFailed) {
    jobWantsSlot.store(false, std::memory_order_release);
    AlarmJob::Cancel(1);
    work.outcome = -1;
    return Next::kMore;
  }
  // A run that comes before the reply looks again just past the command's
  // own wait, however long it took from the arming above to the sending.
  work.until = deadline + 1;
  work.waiting = true;
  work.seq = seq;
  return Next::kWait;
}

void Kolv::StartJob() {
  const uint32_t start = linuxHlpClockMs();
  for (bool first = true;; first = false) {
    if (work.waiting) {
      const int outcome = Collect(work.seq, &work.reply);
      if (outcome == 0) {
        // Armed for the reply or the end of its wait (again, should this
        // run have come early).
        AlarmJob::Set(work.until, 1);
        return;
      }
      work.waiting = false;
      work.outcome = outcome;
    } else if (!first && static_cast<int32_t>(linuxHlpClockMs() - start) >= static_cast<int32_t>(kJobBudgetMs)) {
      // The rest follows in a later run; the other jobs of the level first.
      AlarmJob::Set(linuxHlpClockMs() + 1);
      return;
    }
    if (work.kind == Work::kNone) {
      // The bring-up first; then the steps that are due, taking turns, so
      // that neither the errors nor a channel wait for ever. A command the
      // unit left unanswered ends the sequence: what is left waits for the
      // supervision, which arms the job while errors or channels wait.
      if (!Ready()) {
        StartWork(Work::kBringUp, 0);
      } else {
        unsigned step = 0;
        bool due = false;
        for (unsigned i = 0; i < kJobSteps && !due; ++i) {
          step = (nextStep + i) % kJobSteps;
          due = StepDue(step);
        }
        if (!due) return;
        nextStep = (step + 1) % kJobSteps;
        StartWork(step == kErrorStep ? Work::kErrors : Work::kChannel, step);
      }
    }
    const Next next = Advance();
    if (next == Next::kWait) return;
    if (next == Next::kDone) {
      // A piece of work that ends without sending (its channel went while
      // it waited for the slot) no longer holds the reads back.
      jobWantsSlot.store(false, std::memory_order_release);
      const bool ended = work.failed || (work.kind == Work::kBringUp && !Ready());
      work.kind = Work::kNone;
      if (ended) return;
    }
  }
}

Kolv::Next Kolv::Advance() {
  switch (work.kind) {
    case Work::kBringUp: return BringUp();
    case Work::kErrors: return HandleErrors();
    case Work::kChannel: return InitChannel();
    default: return Next::kDone;
  }
}

// The reporting interval, the initialisation and the version; the stages
// after a command look at its outcome first.
Kolv::Next Kolv::BringUp() {
  const bool answered = work.outcome > 0;
  const uint32_t period = static_cast<uint32_t>(ZelInputDevice::MonitorRate() > 0 ? ZelInputDevice::MonitorRate() : 16);
  switch (work.stage) {
    case 0:
      return SendJobCommand(IntervalFirst(period), 1);
    case 1:
      if (answered) return SendJobCommand(IntervalSecond(period), 2);
      [[fallthrough]];
    case 2:
      if (answered && work.stage == 2) return SendJobCommand(Message(kInitialise), 3);
      [[fallthrough]];
    case 3: {
      const bool up = work.stage == 3 && answered;
      if (!firstAttempt && (up || wasUp)) {
        char text[64];
        snprintf(text, sizeof text, "%s%s", up ? "conn up: " : "conn lost: ", UnitName());
        ZelElog::Send(up ? ZelElog::Info : ZelElog::Error, ZelElog::NodeState, "s", text);
      }
      firstAttempt = false;
      wasUp = up;
      connected.store(up, std::memory_order_release);
      if (!up) return Next::kDone;
      return SendJobCommand(Message(kReadVersion), 4);
    }
    default:
      if (answered) {
        versionMajor.store(static_cast<uint16_t>(Word(work.reply, 2)));
        versionMinor.store(static_cast<uint16_t>(Word(work.reply, 4)));
      }
      Notify(false, 0);
      // What the unit reported while it was down is acknowledged, not told.
      quietErrors = StepDue(kErrorStep);
      return Next::kDone;
  }
}

Kolv::Next Kolv::HandleErrors() {
  switch (work.stage) {
    case 0: {
      {
        std::lock_guard<Mutex> g(errMx);
        memcpy(work.area, errorArea, sizeof work.area);
      }
      const uint8_t* area = work.area;
      const bool report = !quietErrors;
      quietErrors = false;
      work.anyRegister = false;
      work.anyBit = false;
      for (unsigned r = 0; r < 8; ++r) {
        const uint16_t w = static_cast<uint16_t>(area[6 + 2 * r] | (area[7 + 2 * r] << 8));
        if (w == 0) continue;
        work.anyRegister = true;
        if (report) ZelElog::Send(ZelElog::Error, ZelElog::PressureCanError, "ssi", UnitName(), kRegisterNames[r], static_cast<int>(w));
      }
      for (unsigned k = 0; k < 24; ++k) {
        if (!(area[k / 8] & (1u << (k % 8)))) continue;
        work.anyBit = true;
        if (report) ZelElog::Send(ZelElog::Error, ZelElog::PressureUnitError, "ss", UnitName(), UnitErrorText(k));
      }
      const bool channelReport = report && !SupplyLow();
      for (unsigned ch = 0; ch < kChannels; ++ch) {
        const uint8_t bits = area[3 + ch];
        if (bits == 0) continue;
        work.anyBit = true;
        KolvIp* ip = Ip(ch + 1);
        if (channelReport && ip != nullptr) {
          if ((bits & 1u) && !ip->Silent()) ZelElog::Send(ZelElog::Warning, ZelElog::CompHighLimit, ip, kSigValue);
          if ((bits & 2u) && !ip->Silent()) ZelElog::Send(ZelElog::Warning, ZelElog::StatusFault4, ip, kSigValue);
          for (unsigned b = 2; b < 8; ++b)
            if (bits & (1u << b))
              ZelElog::Send(ZelElog::Error, ZelElog::PressureUnitError, "ss", ip->Name(), b == 4 ? "init error" : "undefined");
        }
        if (ip != nullptr && (bits & 0xFCu)) ip->FlagInit();
      }
      work.stage = 1;
      return Next::kMore;
    }
    case 1:
      if (work.anyRegister) return SendJobCommand(Message(kAckCanErrors), 2);
      work.outcome = 1;
      work.stage = 2;
      return Next::kMore;
    case 2:
      // A command the unit leaves unanswered ends the acknowledgements: the
      // unit reports its errors again.
      work.failed = work.outcome < 0;
      if (work.anyBit && !work.failed) return SendJobCommand(AckErrors(work.area), 3);
      work.outcome = 1;
      work.stage = 3;
      return Next::kMore;
    default: {
      work.failed = work.failed || work.outcome < 0;
      // Cleared unless a newer report came meanwhile.
      std::lock_guard<Mutex> g(errMx);
      if (memcmp(work.area, errorArea, sizeof work.area) == 0) memset(errorArea, 0, sizeof errorArea);
      return Next::kDone;
    }
  }
}

// The channel's regulation mode, integration mode and init status; then
// each set value of the initialisation reaches the unit, 0 and then off,
// before the channel's own value follows: the next stage waits until the
// frame that carries it has left (5 ms at least), however late the
// trigger's job level runs. A frame that has not left within a reply's
// wait fails the step, as an unanswered command does.
Kolv::Next Kolv::InitChannel() {
  KolvIp* ip = Ip(work.channel);
  if (ip == nullptr || (work.stage > 0 && work.stage <= 3 && work.outcome < 0)) {
    work.failed = true;
    return Next::kDone;
  }
  const unsigned ch = work.channel - 1;
  switch (work.stage) {
    case 0: return SendJobCommand(RegulationMode(ch, ip->DeadEnd()), 1);
    case 1: return SendJobCommand(IntegrationMode(ch, ip->IntMode()), 2);
    case 2: return SendJobCommand(ChannelInitStatus(ch), 3);
    case 3:
    case 5: {
      const uint32_t now = linuxHlpClockMs();
      work.change = trigger.SetIpValue(ch, work.stage == 3 ? uint16_t{0} : kChannelOff);
      work.notBefore = now + 5;
      work.until = work.notBefore + kReplyWaitMs;
      ++work.stage;
      AlarmJob::Set(work.notBefore);
      return Next::kWait;
    }
    default: {
      const uint32_t now = linuxHlpClockMs();
      const int written = trigger.Written(work.change);
      if (written < 0 || (written == 0 && static_cast<int32_t>(now - work.until) >= 0)) {
        work.failed = true;
        return Next::kDone;
      }
      if (written == 0 || static_cast<int32_t>(now - work.notBefore) < 0) {
        // Looked at again shortly: the frame leaves kSetDelayMs after the
        // value was set, when the high level runs.
        AlarmJob::Set(static_cast<int32_t>(now - work.notBefore) < 0 ? work.notBefore : now + kSetDelayMs);
        return Next::kWait;
      }
      if (work.stage == 4) {
        work.stage = 5;
        return Next::kMore;
      }
      ip->InitDone();
      return Next::kDone;
    }
  }
}

// ================================================================ KolvIp

KolvIp::KolvIp(const dstr& name, Kolv& u, unsigned ch) : ZelTrigDevice(name, true, 9, 9), unit(u), channel(ch) {
  deadEnd.store(ch == 3);
  initSlot = Negotiate(17, "InitError");
  StoreFlag(initSlot);
  SetRange(0.0, BarToUnit(8.0, unit.Metric()));
}

// Once registered, the unit's job reaches the channel.
void KolvIp::OnRegistered() {
  ZelTrigDevice::OnRegistered();
  if (IsRegistered()) unit.AttachIp(channel, this);
}

void KolvIp::OnRetire() {
  unit.AttachIp(channel, nullptr);
  ZelTrigDevice::OnRetire();
}

KolvIp::~KolvIp() = default;

const ZelDeviceTables& KolvIp::ClassTables() {
  using I = KolvIp;
  static constexpr ZelSignalSpec signals[] = {
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::Read,
       {ZelGetBy<I, [](const I& i) { return i.unit.Connected() ? 1.0 : 0.0; }>}},
      // Signals 3 and 6 keep the names of every output device.
      {kSigValue, "SetPoint", kUnitByRule, ZelAccess::ReadWrite, {ZelGetBy<I, [](const I& i) {
         const double v = i.sent.load();
         return v < i.zeroOutput.load() ? 0.0 : v;
       }>}},
      {kSigSent, "RawVal", kUnitByRule, ZelAccess::Read, {ZelGetBy<I, [](const I& i) { return i.sent.load(); }>}},
      {kSigPilot, "Pilot", kUnitByRule, ZelAccess::Read, {ZelGetBy<I, [](const I& i) {
         CAN_MESSAGE m = Message(kReadPilot);
         if (!i.unit.SendAndReceive(m)) return 0.0;
         return PressureFromRaw(Word(m, 2 + 2 * (i.channel - 1)), i.unit.Metric());
       }>}},
      {kSigErrState, "ErrState", kUnitInteger, ZelAccess::Read,
       {ZelGetBy<I, [](const I& i) { return static_cast<double>(i.unit.ChannelErrors(i.channel - 1)); }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMaxVal, "MaxVal", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<I, [](const I& i) { return i.MaxValue(); }>, ZelSetBy<I, [](I& i, double v) { i.SetMaxValue(v); }>},
       nullptr, true},
      {kParZeroOutput, "ZeroOutput", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<I, [](const I& i) { return i.zeroOutput.load(); }>, ZelSetBy<I, [](I& i, double v) {
          i.zeroOutput.store(v);
          std::lock_guard<Mutex> g(i.ApplyLock());
          i.TrigNow(i.sent.load() < v ? 0.0 : i.sent.load());
        }>},
       nullptr, true},
      {kParDeadEnd, "DeadEnd", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<I, [](const I& i) { return i.DeadEnd() ? 1.0 : 0.0; }>, ZelSetBy<I, [](I& i, double v) {
          if (i.deadEnd.exchange(v > 0.0) != (v > 0.0)) i.FlagInit();
        }>},
       nullptr, true},
      {kParIntMode, "IntMode", kUnitInteger, 0.0, 0.0, 3.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<I, [](const I& i) { return static_cast<double>(i.IntMode()); }>, ZelSetBy<I, [](I& i, double v) {
          const uint32_t m = static_cast<uint32_t>(ZelTrunc32(v)) % 4u;
          if (i.intMode.exchange(m) != m) i.FlagInit();
        }>},
       nullptr, true},
      {kParSilent, "Silent", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<I, [](const I& i) { return i.Silent() ? 1.0 : 0.0; }>,
        ZelSetBy<I, [](I& i, double v) { i.silent.store(v != 0.0); }>},
       nullptr, true},
  };
  static const ZelDeviceTables tables{signals, params, &ZelTrigDevice::ClassTables()};
  return tables;
}

int KolvIp::SignalUnit(int sig) const {
  if (sig == kSigValue || sig == kSigSent || sig == kSigPilot) return unit.PressUnit();
  return ZelTrigDevice::SignalUnit(sig);
}

int KolvIp::ParamUnit(int par) const {
  if (par == kParMaxVal || par == kParZeroOutput) return unit.PressUnit();
  if (par == kParDeadEnd || par == kParSilent) return kUnitBoolean;
  if (par == kParIntMode) return kUnitInteger;
  return ZelTrigDevice::ParamUnit(par);
}

bool KolvIp::DefParam(int par, double* def, double* min, double* max) const {
  if (par == kParMaxVal) {
    const double top = BarToUnit(8.0, unit.Metric());
    PutValue(def, top);
    PutValue(min, 0.0);
    PutValue(max, top);
    return true;
  }
  if (par == kParZeroOutput) {
    PutValue(def, 0.0);
    PutValue(min, 0.0);
    PutValue(max, MaxValue());
    return true;
  }
  if (par == kParDeadEnd) {
    PutValue(def, channel == 3 ? 1.0 : 0.0);
    PutValue(min, 0.0);
    PutValue(max, 1.0);
    return true;
  }
  return ZelTrigDevice::DefParam(par, def, min, max);
}

bool KolvIp::Write(int sig, double value, uint32_t time) {
  const bool ok = ZelTrigDevice::Write(sig, value, time);
  if (ok && sig == kSigEnable) {
    std::lock_guard<Mutex> g(ApplyLock());
    TrigNow(0.0);
  }
  return ok;
}

ZelDevice* KolvIp::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn == 2) {
    if (name != nullptr) *name = "Output";
    if (peerConn != nullptr) *peerConn = 0;
    return &unit;
  }
  return ZelTrigDevice::GetConnection(conn, name, peerConn);
}

void KolvIp::Notify(bool set, int bit) {
  ZelTrigDevice::Notify(set, bit);
  std::lock_guard<Mutex> g(ApplyLock());
  TrigNow(0.0);
}

void KolvIp::TrigNow(double value) {
  if (value == 0.0) value = zeroOutput.load(std::memory_order_acquire);
  uint16_t raw = kChannelOff;
  if (IsEnabled() && (Status() & ~kOwnerBit) == 0 && value >= 0.0)
    raw = static_cast<uint16_t>(PressureToRaw(value, unit.Metric()));
  sent.store(value, std::memory_order_release);
  unit.Trigger().SetIpValue(channel - 1, raw);
}

void KolvIp::InitDone() {
  needsInit.store(false, std::memory_order_release);
  Notify(false, initSlot);
}

void KolvIp::ConvertUnits(bool toMetric) {
  const double v = PressureFromRaw(PressureToRaw(MaxValue(), !toMetric), toMetric);
  SetMaxValue(v);
  NotifyParamChange(kParMaxVal, v);
}

// ================================================================ KolvPs

KolvPs::KolvPs(const dstr& name, Kolv& u, bool d, unsigned i)
    : ZelInputDevice(name, true, 3, 2), unit(u), diff(d), index(i) {
  EnableMonitor(true);
}

KolvPs::~KolvPs() {}

const ZelDeviceTables& KolvPs::ClassTables() {
  using P = KolvPs;
  static constexpr ZelSignalSpec signals[] = {
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::Read,
       {ZelGetBy<P, [](const P& p) { return p.unit.Connected() ? 1.0 : 0.0; }>}},
      {kSigValue, "Value", kUnitByRule, ZelAccess::Read,
       {ZelGetBy<P, [](const P& p) { return PressureFromRaw(p.unit.SensorRaw(p.diff, p.index), p.unit.Metric()); }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<P, [](const P&) { return 0.0; }>}},
      {kParMaxVal, "MaxVal", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<P, [](const P& p) { return BarToUnit(p.diff ? 0.35 : 8.0, p.unit.Metric()); }>}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelInputDevice::ClassTables()};
  return tables;
}

int KolvPs::SignalUnit(int sig) const {
  if (sig == kSigValue) return unit.PressUnit();
  return ZelInputDevice::SignalUnit(sig);
}

int KolvPs::ParamUnit(int par) const {
  if (par == kParMinVal || par == kParMaxVal) return unit.PressUnit();
  return ZelInputDevice::ParamUnit(par);
}

uint32_t KolvPs::Status() const { return ZelInputDevice::Status() | (unit.Ready() ? 0u : 4u); }

ZelDevice* KolvPs::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn == 2) {
    if (name != nullptr) *name = "Input";
    if (peerConn != nullptr) *peerConn = 0;
    return &unit;
  }
  return ZelInputDevice::GetConnection(conn, name, peerConn);
}

void KolvPs::MonitorState() {
  double v = 0.0;
  Read(kSigValue, &v);
  if (ZelDevice* m = Mirror()) m->DirectWrite(v);
}
