/*
 * Connects servo drives over a CAN link and runs them as devices. VNET claims each drive's
 * connection ids and decodes its telegrams on the receive task. It also runs one request slot,
 * held at any moment by either a blocking caller (GetDataValue, SetDataValue with wait) or the
 * drive job (BeginJob, then CollectJob), and sequence numbers tie every reply to its request.
 * iDrive probes the drive for a status word before it exists, then wires the paced buffer and the
 * reply job in OnWhole. StartAlarmJob steps through start-up, fault and heat phases, one request
 * per run, while CheckState on the supervisor thread watches telegram counts and status bits and
 * arms that job.
 */
#include "Dnext/idrive.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "DEVNET/connection.h"
#include "DEVNET/dnparam.h"
#include "DEVNET/ucmm.h"
#include "OS/linuxhlp.h"
#include "OS/log.h"
#include "Zel4/Dev/zelelog.h"

using namespace idrv;

namespace {
// Passed to DevnetVendor to fill the vendor name shown for the node.
constexpr uint16_t kVendorId = 855;
// The pause of each CreateSafe probe round before it checks for foreign frames and asks again for
// the status word.
constexpr uint32_t kCreateRoundMs = 200;
// Every drive made, by network (1, 2) and MAC id, for the shell command.
constexpr int kNetworks = 2;
// Indexed [network - 1][mac]: OnRegistered stores a drive, OnRetire clears it and FindIDrive reads
// it, with release and acquire so a reader sees what was done before the store.
std::atomic<iDrive*> drives[kNetworks][kMaxMac + 1];
// Guards the update of every drive's control word.
Mutex& ControlMx() {
  // A function-local static, so the mutex is built on first use whatever the order of static
  // initialisation.
  static Mutex mx;
  return mx;
}
}  // namespace

// ---------------------------------------------------------------- VNET

VNET::VNET(LINK_BASE& link, uint16_t net, uint8_t m) : LINK_CONSUMER(link), network(net), mac(m) {
  // Built from the network number, e.g. network 2 gives "can2".
  snprintf(portName, sizeof portName, "can%u", static_cast<unsigned>(network));
  // Starts with type number 0 until SetTypeNumber writes the drive's own number.
  snprintf(typeText, sizeof typeText, "%s - TA%d", "iDrive", 0);
  char const* name = DevnetVendor(kVendorId, vendor, sizeof vendor);
  // DevnetVendor may return its own string instead of filling vendor; the copy leaves the name in
  // vendor either way.
  if (name != vendor) snprintf(vendor, sizeof vendor, "%s", name);
}

// Gives back whatever connection ids this link side claimed.
VNET::~VNET() { release_connection_ids(); }

bool VNET::ClaimIds() {
  // All six ids from base are checked before any claim, so a partly used block takes nothing; the
  // telegram id is claimed later by ClaimTelegrams.
  uint32_t const base = Base(mac);
  for (uint32_t id = base; id <= base + 5; ++id)
    if (Link().get_user(id) != nullptr) return false;
  for (uint32_t id = base + 2; id <= base + 5; ++id) {
    if (!claim_connection_id(id)) {
      // A failed claim releases those already taken, so false leaves nothing held.
      release_connection_ids();
      return false;
    }
  }
  return true;
}

bool VNET::ClaimTelegrams() { return claim_connection_id(TelegramId(mac)); }

bool VNET::Send(CAN_MESSAGE const& m) {
  // Acquire pairs with SetBuffer's release store; while no buffer is set, frames go straight to
  // the controller.
  if (CanMsgBuf* b = msgBuf.load(std::memory_order_acquire)) return b->Write(m);
  return Link().Controller().Write(m);
}

uint32_t VNET::TakeSlot(uint8_t param) {
  // Raised before trying, so BeginJob answers kBusy rather than taking the slot between this
  // thread's attempts.
  othersWait.store(true, std::memory_order_release);
  for (;;) {
    {
      std::lock_guard<Mutex> g(slotMx);
      // The job's request in flight keeps the slot until its reply came or
      // its wait ran out (the job then finds it unanswered).
      if (awaited < 0 || (slotJob && static_cast<int32_t>(linuxHlpClockMs() - slotDeadline) >= 0)) {
        awaited = param;
        slotJob = false;
        slotDeadline = linuxHlpClockMs() + static_cast<uint32_t>(kReplyWaitMs);
        // A new number per request, so a reply or deadline of an earlier request never matches
        // this one.
        uint32_t const seq = ++slotSeq;
        othersWait.store(false, std::memory_order_release);
        // Drains a signal left by an earlier reply so the first wait in EndWait does not end for
        // nothing.
        while (replySem.Wait(0L)) {
        }
        return seq;
      }
    }
    // Polls each millisecond; a job request holds the slot at most kReplyWaitMs.
    linuxHlpSleep(1);
  }
}

uint8_t VNET::EndWait(uint32_t seq, uint32_t* value, bool sent) {
  // A signal left over from an earlier request does not end the wait:
  // only this request's reply, or the end of its wait.
  while (sent) {
    int32_t left = 0;
    {
      std::lock_guard<Mutex> g(slotMx);
      // consume_data sets answeredSeq under slotMx together with replyValue and replySize, so a
      // match means both belong to this request.
      if (answeredSeq == seq) break;
      left = static_cast<int32_t>(slotDeadline - linuxHlpClockMs());
      // Stops once the slot belongs to a newer request or the time is used up.
      if (slotSeq != seq || left <= 0) break;
    }
    // Sleeps at most the time left; a signal wakes it early and the loop checks the numbers again.
    replySem.Wait(static_cast<long>(left));
  }
  std::lock_guard<Mutex> g(slotMx);
  // Frees the slot only if no newer request took it meanwhile.
  if (slotSeq == seq) awaited = -1;
  // Unsent, timed out or superseded requests all give 0.
  if (answeredSeq != seq) return 0;
  if (value != nullptr) *value = replyValue;
  return replySize;
}

uint8_t VNET::GetDataValue(uint8_t param, uint32_t* value) {
  // requestMx lets one blocking request at a time compete with the job for the slot.
  std::lock_guard<Mutex> g(requestMx);
  uint32_t const seq = TakeSlot(param);
  bool const sent = Send(ReadRequest(mac, param));
  return EndWait(seq, value, sent);
}

bool VNET::SetDataValue(bool wait, uint8_t param, uint32_t value, uint8_t size) {
  // A write that does not wait leaves the slot alone.
  if (!wait) return Send(WriteRequest(mac, param, value, size));
  std::lock_guard<Mutex> g(requestMx);
  uint32_t const seq = TakeSlot(param);
  bool const sent = Send(WriteRequest(mac, param, value, size));
  // Any reply size counts as success.
  return EndWait(seq, nullptr, sent) != 0;
}

VNET::Sent VNET::BeginJob(bool read, uint8_t param, uint32_t value, uint8_t size, uint32_t* seq) {
  {
    std::lock_guard<Mutex> g(slotMx);
    // A waiting request that wants the slot goes first: the job tries again
    // shortly.
    if (othersWait.load(std::memory_order_acquire)) return Sent::kBusy;
    // othersWait is read under slotMx, so a request spinning in TakeSlot gets the next free slot.
    // Busy while another request is awaited, unless it is a job request past its deadline, which
    // this one replaces.
    if (awaited >= 0 && !(slotJob && static_cast<int32_t>(linuxHlpClockMs() - slotDeadline) >= 0))
      return Sent::kBusy;
    awaited = param;
    // slotJob sends the reply to jobValue instead of replyValue, so a later blocking request
    // cannot overwrite it before CollectJob.
    slotJob = true;
    slotDeadline = linuxHlpClockMs() + static_cast<uint32_t>(kReplyWaitMs);
    *seq = ++slotSeq;
  }
  // Sent after slotMx is released; the slot is already marked, so even an immediate reply is
  // matched.
  if (Send(read ? ReadRequest(mac, param) : WriteRequest(mac, param, value, size))) return Sent::kSent;
  std::lock_guard<Mutex> g(slotMx);
  // A failed send frees the slot unless a newer request holds it.
  if (slotSeq == *seq) awaited = -1;
  return Sent::kFailed;
}

int VNET::CollectJob(uint32_t seq, uint32_t* value, uint8_t* size) {
  std::lock_guard<Mutex> g(slotMx);
  // Checked first: the reply stays readable after the slot has moved on.
  if (jobAnsweredSeq == seq) {
    *value = jobValue;
    *size = jobSize;
    return 1;
  }
  // The slot went to a newer request, or was freed without this reply: unanswered.
  if (slotSeq != seq || awaited < 0) return -1;
  // Before the deadline it still waits; past it, the slot is freed here and the request counts as
  // unanswered.
  if (static_cast<int32_t>(linuxHlpClockMs() - slotDeadline) < 0) return 0;
  awaited = -1;
  return -1;
}

// Read by Exchange to arm the job just past the end of the wait.
uint32_t VNET::JobDeadline() const {
  std::lock_guard<Mutex> g(slotMx);
  return slotDeadline;
}

// Used for the status word, whose reply consume_data stores without the slot.
bool VNET::Request(uint8_t param) { return Send(ReadRequest(mac, param)); }

void VNET::consume_data(CAN_MESSAGE const& m) {
  // The mask keeps the 11-bit CAN identifier; the test against CAN_PSEUDO_ECHO on the full id
  // keeps pseudo-echo frames out of both paths.
  uint32_t const id = m.id & 0x7FFu;
  if (id == TelegramId(mac) && m.id < CAN_PSEUDO_ECHO) {
    telegrams.fetch_add(1, std::memory_order_acq_rel);
    Telegram const t = DecodeTelegram(m);
    uint32_t const fw = firmware.load(std::memory_order_acquire);
    // Firmware 0 means not read yet and counts as new; at or below kOldFirmware, speed comes from
    // the position counts and speed telegrams are ignored.
    bool const oldFirmware = fw != 0 && fw <= kOldFirmware;
    switch (t.kind) {
      case Telegram::Position: {
        std::lock_guard<Mutex> g(posMx);
        // Each count is stored with its arrival time; FinePosition later reads the book with the
        // time and speed of its call.
        book.Add(t.count, linuxHlpClockMs());
        if (oldFirmware) speed.store(book.DerivedSpeed(speed.load(), kMonitorPeriodMs));
        positions.fetch_add(1, std::memory_order_acq_rel);
        break;
      }
      case Telegram::Speed:
        if (!oldFirmware) speed.store(t.value, std::memory_order_release);
        break;
      case Telegram::RawSpeed:
        if (!oldFirmware) speed.store(RawSpeedRpm(t.value, direction.load()), std::memory_order_release);
        break;
      case Telegram::Torque: torque.store(t.value, std::memory_order_release); break;
      case Telegram::Ignored: break;
    }
    return;
  }
  // Counts every frame that is not a telegram, replies included.
  others.fetch_add(1, std::memory_order_acq_rel);
  if (id == ReplyId(mac) && m.id < CAN_PSEUDO_ECHO) {
    Reply const r = DecodeReply(m);
    if (r.valid) {
      // Status replies go to the status word and never touch the slot, so Request needs no slot.
      if (r.read && r.param == kParStatus) {
        status.store(r.value, std::memory_order_release);
      } else {
        bool took = false, forJob = false;
        {
          std::lock_guard<Mutex> g(slotMx);
          // A reply is matched to the slot by its parameter number only.
          if (awaited >= 0 && static_cast<int32_t>(r.param) == awaited) {
            // The job's reply is kept apart until the job collects it: a
            // waiting request may take the slot meanwhile.
            if (slotJob) {
              jobValue = r.value;
              jobSize = r.size;
              // Tagged with slotSeq, the number of the request holding the slot, which CollectJob
              // and EndWait compare with their own.
              jobAnsweredSeq = slotSeq;
            } else {
              replyValue = r.value;
              replySize = r.size;
              answeredSeq = slotSeq;
            }
            // The slot is freed on the reply, before the waiter wakes.
            awaited = -1;
            took = true;
            forJob = slotJob;
          }
        }
        // Wakeups happen outside slotMx: the job is set to run now, a blocking waiter gets the
        // semaphore.
        if (took && forJob) {
          if (AlarmJob* job = replyJob.load(std::memory_order_acquire)) job->Set(linuxHlpClockMs());
        } else if (took) {
          replySem.Signal();
        }
      }
    }
  }
  // Each received frame lets the paced buffer send its next queued frame.
  if (CanMsgBuf* b = msgBuf.load(std::memory_order_acquire)) b->SendNext();
}

double VNET::FinePosition() const {
  std::lock_guard<Mutex> g(posMx);
  return book.FinePosition(linuxHlpClockMs(), speed.load(std::memory_order_acquire));
}

bool VNET::HasPosition() const {
  std::lock_guard<Mutex> g(posMx);
  return book.Valid();
}

void VNET::SetTypeNumber(uint32_t type) {
  snprintf(typeText, sizeof typeText, "%s - TA%d", "iDrive", static_cast<int>(type));
}

ZelVirtualNode::Version VNET::DeviceVersion() const {
  uint32_t const fw = Firmware();
  // The firmware number split by hundreds, e.g. 312 gives version 3.12.
  return Version{{static_cast<uint16_t>(fw / 100), static_cast<uint16_t>(fw % 100), 0, 0}};
}

// ---------------------------------------------------------------- iDrive

const ZelDeviceTables& iDrive::ClassTables() {
  using D = iDrive;
  // Signal reads go through ReadCached; ForceBrake's divisor 0.0 makes it read as 0 or 1.
  static constexpr ZelSignalSpec signals[] = {
      {10, "ForceBrake", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d, double* v) { return d.ReadCached(kParForceBrake, d.forceBrake, 0.0, v); }>,
        ZelWriteBy<D, [](D& d, double v) {
          // Any non-zero value writes 1, and the write waits for the reply.
          return d.vnet->SetDataValue(true, kParForceBrake, v != 0.0 ? 1u : 0u, 1);
        }>}},
      {11, "DriveTemp", 10, ZelAccess::Read,
       {ZelGetBy<D, [](const D& d, double* v) { return d.ReadCached(kParTemperature, d.driveTemp, 10.0, v); }>}},
      {12, "DriveVolt", 81, ZelAccess::Read,
       {ZelGetBy<D, [](const D& d, double* v) { return d.ReadCached(kParVoltage, d.driveVolt, 10.0, v); }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {13, "PowerOffDly", 203, 0.0, 0.0, 10000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d) { return d.powerOffDly.load(); }>,
        ZelSetBy<D, [](D& d, double v) {
          // Kept even when the drive is not ready, and the setter then reports success; the
          // start-up writes the kept value.
          d.powerOffDly.store(v);
          return !d.Ready() || d.WriteParam(kParPowerOffDelay, static_cast<uint32_t>(v), 2);
        }>},
       nullptr, true},
      {14, "BrakeOffDly", 203, 0.0, 0.0, 10000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d) { return d.brakeOffDly.load(); }>,
        ZelSetBy<D, [](D& d, double v) {
          d.brakeOffDly.store(v);
          return !d.Ready() || d.WriteParam(kParBrakeOffDelay, static_cast<uint32_t>(v), 2);
        }>},
       nullptr, true},
      {15, "OverheatLim", 10, 80.0, 1.0, 120.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&D::overheatLim>::Param, nullptr, true},
      {16, "DspVersion", 201, 0.0, 0.0, 65535.0, ZelRange::Fixed, ZelAccess::Read,
       ZelField<&D::dspVersion>::ReadOnlyParam},
  };
  // Built once on first call, with ZelServo's tables passed along.
  static const ZelDeviceTables tables{signals, params, &ZelServo::ClassTables()};
  return tables;
}

iDrive::iDrive(const char* name, std::unique_ptr<VNET> link)
    : ZelServo(dstr(name), true, 12, 16), vnet(std::move(link)) {}

iDrive* iDrive::CreateSafe(const char* name, uint16_t network, uint8_t mac,
                           ZelFxDevManager::TimeoutHandlerFn handler) {
  // The same range as the drives table, so its index cannot go past the end.
  if (network < 1 || network > kNetworks || mac > kMaxMac) return nullptr;
  Devnet* net = Devnet::Find(network);
  if (net == nullptr) return nullptr;
  UCMM& ucmm = net->Connections().Ucmm();
  UcmmCallback ask;
  // Wrapped only when given; otherwise an empty callback is passed.
  if (handler != nullptr) ask = [handler](int m, char const* what) { return handler(m, what); };
  if (!ucmm.IsDevnetOnline(ask)) return nullptr;
  auto vnet = std::make_unique<VNET>(net->Connections().Link(), network, mac);
  // Fails when any of the six ids is already in use on the link.
  if (!vnet->ClaimIds()) return nullptr;
  for (;;) {
    linuxHlpSleep(kCreateRoundMs);
    // Checked each round, before the status request goes out.
    if (vnet->OtherFrames() != 0) return nullptr;   // something else uses these ids
    vnet->Request(kParStatus);
    linuxHlpSleep(VNET::kReplyWaitMs);
    // A stored status word shows the drive answered; otherwise the handler decides whether another
    // round runs, and without a handler one round is all.
    if (vnet->StatusWord() != VNET::kNoStatus) break;
    if (handler == nullptr || !handler(mac, "iDrive connect")) return nullptr;
  }
  // The replies so far were the drive's: the counter now watches for
  // strangers no more.
  uint32_t value = 0;
  // Blocking reads; a missing reply leaves firmware 0 and type 0.
  if (vnet->GetDataValue(kParFirmware, &value) != 0) vnet->SetFirmware(value);
  if (vnet->GetDataValue(kParType, &value) != 0) vnet->SetTypeNumber(value);
  // On failure the unique_ptr destroys the VNET, whose destructor releases the claimed ids.
  if (!vnet->ClaimTelegrams()) return nullptr;
  return ZelDevice::Make<iDrive>(name, std::move(vnet));
}

// Before the drive is registered: its flags, the state the cycle sees first
// and the send buffer of its telegrams.
void iDrive::OnWhole() {
  ZelServo::OnWhole();
  // The flag numbers are kept; CheckState and the job treat 0 or less as no flag.
  faultBit = Negotiate(17, "DriveFault");
  overTorqueBit = Negotiate(17, "OverTorque");
  overheatBit = Negotiate(17, "OverheatLim");
  // Sets flag 0, which Ready reads as not ready, so the first job run begins the start-up.
  Notify(true, 0);   // not ready until initialised
  // From here frames go through this buffer, and consume_data calls its SendNext on each received
  // frame.
  buffer = std::make_unique<CanMsgBuf>(vnet->Link().Controller(), 10, 4, AlarmJobPriHi);
  vnet->SetBuffer(buffer.get());
  // Replies to job requests now set this drive's job.
  vnet->SetReplyJob(&job);
  // Starts from the firmware read in CreateSafe.
  dspVersion.store(vnet->Firmware());
}

// Once registered: supervised, shown as a node, found by the link, and its
// job started.
void iDrive::OnRegistered() {
  ZelServo::OnRegistered();
  EnableMonitor(true);
  vnet->ShowNode();
  // Published only after registration, so FindIDrive never returns a drive not yet registered.
  drives[vnet->Network() - 1][vnet->Mac()].store(this, std::memory_order_release);
  SetPeriod(kCheckPeriodMs);
  // First run at once; as Ready is false it starts the init phase.
  ArmJob(0, false);
}

void iDrive::OnRetire() {
  StopServo();
  // The reply job is unhooked before the job is cancelled, so a late reply cannot set it again.
  vnet->SetReplyJob(nullptr);
  job.Cancel(0);
  drives[vnet->Network() - 1][vnet->Mac()].store(nullptr, std::memory_order_release);
  ZelServo::OnRetire();
}

iDrive::~iDrive() {
  // Ids and reply job go before the buffer is unhooked, so no frame or reply reaches a buffer or
  // job being destroyed.
  StopServo();
  vnet->release_connection_ids();
  vnet->SetReplyJob(nullptr);
  job.Cancel(0);
  vnet->SetBuffer(nullptr);
}

void iDrive::ArmJob(uint32_t delayMs, bool keep) { job.Set(linuxHlpClockMs() + delayMs, keep ? 1 : 0); }

int iDrive::Exchange(bool read, uint8_t param, uint32_t value, uint8_t size) {
  if (work.inFlight) {
    // A later run collects the request started earlier; the new arguments are ignored until it
    // ends.
    int const r = vnet->CollectJob(work.seq, &work.value, &work.size);
    if (r == 0) {
      // Woken early: on at the end of the wait (or at the reply).
      job.Set(vnet->JobDeadline() + 1);
      return 0;
    }
    work.inFlight = false;
    return r;
  }
  // Armed for the end of the wait before the request leaves, so that a
  // quick reply's arming is not undone.
  ArmJob(static_cast<uint32_t>(VNET::kReplyWaitMs) + 1, false);
  switch (vnet->BeginJob(read, param, value, size, &work.seq)) {
    case VNET::Sent::kSent:
      work.inFlight = true;
      return 0;
    case VNET::Sent::kBusy:
      // Slot busy: retry in 2 ms; inFlight stays false, so the next call sends afresh.
      ArmJob(2, false);
      return 0;
    case VNET::Sent::kFailed:
      break;
  }
  // The send failed: the arming for the end of the wait is cancelled.
  job.Cancel(1);
  return -1;
}

bool iDrive::ReadCached(uint8_t param, std::atomic<double>& cache, double div, double* value) const {
  // The regulator thread takes the last value read; every other reader asks
  // the drive.
  if (!ZelDevice::IsMonitorThread()) {
    uint32_t raw = 0;
    uint8_t const size = vnet->GetDataValue(param, &raw);
    // No reply leaves the cache as it was and reports failure.
    if (size == 0) return false;
    // A divisor of 0 or less gives 0 or 1; two-byte replies are signed, e.g. raw 0xFFF6 with
    // divisor 10 gives -1.0.
    if (div <= 0.0)
      cache.store(raw != 0 ? 1.0 : 0.0);
    else
      cache.store((size == 2 ? static_cast<double>(static_cast<int16_t>(raw)) : static_cast<double>(raw)) / div);
  }
  if (value != nullptr) *value = cache.load();
  return true;
}

void iDrive::SetDirection(bool cw) {
  // Kept locally and handed to VNET for raw speed telegrams; the drive is written only when ready,
  // otherwise the start-up writes it.
  clockwise.store(cw, std::memory_order_release);
  vnet->SetDirectionFlag(cw);
  if (Ready()) vnet->SetDataValue(false, kParDirection, cw ? 1u : 0u, 1);
}

void iDrive::SetVelocity(double rpm) {
  int32_t const v = ZelTrunc32(rpm);
  // Clamped to 16 bits, e.g. 40000 rpm is sent as 32767, without waiting for a reply.
  int16_t const s = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
  vnet->SetDataValue(false, kParVelocity, static_cast<uint16_t>(s), 2);
}

void iDrive::SetPosition(double rev) { vnet->Send(PositionCommand(vnet->Mac(), rev)); }

void iDrive::SetTorque(trq_set which, double nm) {
  // The limit is only kept here: CheckState compares the actual torque with it.
  if (which == TrqSetLimit) {
    torqueLimit.store(nm, std::memory_order_release);
    return;
  }
  // Scaled by torqueScale, which the start-up derives from the drive's scale parameter.
  int32_t const v = ZelTrunc32(nm * torqueScale.load());
  int16_t const s = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
  vnet->SetDataValue(false, kParTorqueSet, static_cast<uint16_t>(s), 2);
}

double iDrive::GetTorque(trq_get which) const {
  switch (static_cast<int>(which)) {
    case 1: return torqueMax1.load();
    case TrqGetMax: return torqueMax2.load();
    // Actual torque is the raw telegram value divided by torqueScale.
    default: return vnet->TorqueRaw() / torqueScale.load();
  }
}

bool iDrive::SetServoType(ZelServoType type) {
  static constexpr uint8_t kTypeByte[] = {2, 1, 3};
  // Types outside the table are refused; when not ready the byte waits for the start-up, and true
  // is returned.
  if (type < ServoVelocity || type > ServoTorque) return false;
  servoByte.store(kTypeByte[type], std::memory_order_release);
  if (!Ready()) return true;
  return vnet->SetDataValue(true, kParServoType, kTypeByte[type], 1);
}

bool iDrive::SetCtrlBit(int bit, bool on, bool pulse) {
  // ControlMx serialises the read-modify-write of the word, which the start-up's motor-off step
  // also uses.
  std::lock_guard<Mutex> g(ControlMx());
  uint16_t const old = ctrlWord.load(std::memory_order_acquire);
  // bit & 15 keeps the shift inside 16 bits, e.g. bit 17 acts on bit 1.
  uint16_t const mask = static_cast<uint16_t>(1u << (bit & 15));
  uint16_t const word = on ? static_cast<uint16_t>(old | mask) : static_cast<uint16_t>(old & ~mask);
  ctrlWord.store(word, std::memory_order_release);
  bool const ok = vnet->SetDataValue(false, kParControl, word, 2);
  // With pulse the drive gets the changed bit but the kept word reverts, so the next write sends
  // the old bit again.
  if (pulse) ctrlWord.store(old, std::memory_order_release);
  return ok;
}

bool iDrive::GetCtrlBit(int bit) const {
  uint32_t const s = vnet->StatusWord();
  // While no status came every bit reads false.
  return s != VNET::kNoStatus && (s & (1u << (bit & 15))) != 0;
}

int iDrive::InitStep() {
  enum : unsigned {
    kMotorOff, kScale, kMax1, kMax2, kPeriod, kServo, kDir, kPowerOff, kBrakeOff, kFirmware, kType, kOverheat,
    kTelPeriod, kTel1, kTel2, kTel3, kP148, kSteps
  };
  for (;;) {
    int r = 2;   // the step is left out
    // Telegram set-up steps run only once a non-zero firmware was read and an overheat limit is
    // set.
    bool const telegrams = work.firmware != 0 && overheatLim.load() != 0.0;
    switch (work.step) {
      case kMotorOff: {
        // Motor off: the control word written and answered.
        std::lock_guard<Mutex> g(ControlMx());
        uint16_t const word = static_cast<uint16_t>(ctrlWord.load() & ~1u);
        // Stored only when the request is first made; later calls only collect it.
        if (!work.inFlight) ctrlWord.store(word);
        r = Exchange(false, kParControl, word, 2);
        break;
      }
      case kScale: r = Exchange(true, kParTorqueScale); break;
      case kMax1: r = Exchange(true, kParTorqueMax1); break;
      case kMax2: r = Exchange(true, kParTorqueMax2); break;
      case kPeriod: r = Exchange(false, kParPeriod153, VNET::kMonitorPeriodMs, 2); break;
      case kServo: r = Exchange(false, kParServoType, servoByte.load(), 1); break;
      case kDir: r = Exchange(false, kParDirection, clockwise.load() ? 1u : 0u, 1); break;
      case kPowerOff: r = Exchange(false, kParPowerOffDelay, static_cast<uint32_t>(powerOffDly.load()), 2); break;
      case kBrakeOff: r = Exchange(false, kParBrakeOffDelay, static_cast<uint32_t>(brakeOffDly.load()), 2); break;
      case kFirmware: r = Exchange(true, kParFirmware); break;
      case kType: r = Exchange(true, kParType); break;
      case kOverheat:
        // A non-zero limit skips the read (r stays 2), unless a read is already in flight and has
        // to be collected.
        if (overheatLim.load() != 0.0 && !work.inFlight) break;
        // Only a limit of 0 is read from the drive; without a reply it stays.
        r = Exchange(true, kParOverheat);
        // An unanswered read is skipped rather than ending the start-up.
        if (r < 0) r = 2;
        break;
      case kTelPeriod:
        if (telegrams) r = Exchange(false, kParTelegramPeriod, VNET::kMonitorPeriodMs, 2);
        break;
      case kTel1:
        if (telegrams) r = Exchange(false, kParTelegram1, 40, 1);
        break;
      case kTel2:
        if (telegrams) r = Exchange(false, kParTelegram2, 42, 1);
        break;
      case kTel3:
        if (telegrams && work.firmware > kOldFirmware) r = Exchange(false, kParTelegram3, 47, 1);
        break;
      case kP148: r = Exchange(false, kPar148, 200, 2); break;
      default:
        // All steps done: bit 14 pulsed in the control word and the node shown online.
        SetCtrlBit(14, true, true);
        vnet->NodeOnline(true);
        return 1;
    }
    // 0 returns to wait for the reply; -1 ends the start-up at this step.
    if (r == 0) return 0;
    if (r < 0) return -1;
    uint32_t const v = work.value;
    if (r == 1) {
      switch (work.step) {
        case kScale:
          if (v == 0) return -1;
          // e.g. v 500 gives scale 200, so 1 Nm is sent as 200 and a maximum of 1000 reads as 5; a
          // zero v fails before it can divide.
          work.scale = 100000.0 / v;
          torqueScale.store(work.scale);
          break;
        case kMax1:
          if (v == 0) return -1;
          torqueMax1.store(v / work.scale);
          break;
        case kMax2:
          if (v == 0) return -1;
          torqueMax2.store(v / work.scale);
          break;
        case kFirmware: work.firmware = v; break;
        case kType:
          // Firmware is published only once the type step has an answer.
          vnet->SetFirmware(work.firmware);
          dspVersion.store(work.firmware);
          break;
        case kOverheat: {
          // e.g. 850 gives 80.0; a result of 0 or less keeps the current limit.
          double const lim = v / 10.0 - 5.0;
          if (lim > 0.0) overheatLim.store(lim);
          break;
        }
        default: break;
      }
    }
    // Answered and skipped steps both move on.
    ++work.step;
  }
}

void iDrive::CheckState(int32_t) {
  uint32_t const count = vnet->Telegrams();
  // Telegrams since the last check show the drive alive; none marks it not ready and offline.
  bool const came = count != lastTelegrams;
  lastTelegrams = count;
  if (came) {
    vnet->Request(kParStatus);
    // While not ready, the job is armed to retry the start-up.
    if (!Ready()) ArmJob(kRetryMs, true);
  } else {
    if (Ready()) {
      Notify(true, 0);
      vnet->NodeOnline(false);
    }
    // Without telegrams the job retries every kRetryMs.
    ArmJob(kRetryMs, true);
  }
  uint32_t const flags = Flags();
  auto isSet = [flags](int bit) { return bit > 0 && (flags & (1u << bit)) != 0; };
  // Status bit 3 counts only while ready.
  bool const fault = Ready() && GetCtrlBit(3);
  if (faultBit > 0 && fault != isSet(faultBit)) {
    Notify(fault, faultBit);
    if (fault) {
      SetMotorOn(false);
      // Tells the job to read the alarm code in its fault phase; the overheat flag is set too, so
      // its heat phase reads the temperature.
      alarmMarked.store(true);
      if (overheatBit > 0) Notify(true, overheatBit);
    }
  }
  // Over-torque: from the second check in a row above the limit.
  bool over = GetMotorOn() && std::fabs(GetTorque(TrqGetActual)) > torqueLimit.load();
  // Counts checks in a row over the limit; one check at or below it resets the count.
  overTorqueChecks = over ? overTorqueChecks + 1 : 0;
  bool const overTorque = overTorqueChecks >= 2;
  if (overTorqueBit > 0 && overTorque != isSet(overTorqueBit)) {
    Notify(overTorque, overTorqueBit);
    if (overTorque) {
      if (overheatBit > 0) Notify(true, overheatBit);
      // The log gets the flag number plus 50 as its code.
      ZelElog::Send(ZelElog::Error, ZelElog::StatusFault1, this, overTorqueBit + 50);
    }
  }
  uint32_t const now = Flags();
  // While a fault or the overheat flag is present, the job polls at kFaultPollMs.
  if (fault || (overheatBit > 0 && (now & (1u << overheatBit)) != 0)) ArmJob(kFaultPollMs, true);
}

// A run of the job sends at most one request per step and returns while it
// waits; its reply (or the end of its wait) arms the job, which goes on
// where it was.
void iDrive::StartAlarmJob() {
  for (;;) {
    switch (work.phase) {
      case Work::kIdle:
        // Not ready starts a fresh start-up; ready goes on to the fault check.
        if (!Ready()) {
          work.phase = Work::kInit;
          work.step = 0;
          work.firmware = 0;
          work.scale = 1.0;
        } else {
          work.phase = Work::kFault;
        }
        break;
      case Work::kInit: {
        int const r = InitStep();
        if (r == 0) return;
        bool const up = r > 0;
        work.phase = Work::kFault;
        // A failed start-up after a failed one is silent: only changes of connection state are
        // logged.
        if (!up && !lastUp.load()) {
          work.phase = Work::kIdle;
          return;
        }
        char text[96];
        snprintf(text, sizeof text, "%s%s", up ? "conn up: " : "conn lost: ", Name());
        ZelElog::Send(up ? ZelElog::Info : ZelElog::Error, ZelElog::NodeState, "s", text);
        lastUp.store(up);
        // Clearing flag 0 makes Ready true.
        if (up) Notify(false, 0);
        else vnet->NodeOnline(false);
        break;
      }
      case Work::kFault: {
        if (!work.alarmRead) {
          // No fault bit: nothing to read, on to the heat phase.
          if (!Ready() || !GetCtrlBit(3)) {
            work.phase = Work::kHeat;
            break;
          }
          // exchange clears the mark, so each fault CheckState marks is read once.
          work.alarmRead = alarmMarked.exchange(false);
        }
        if (work.alarmRead) {
          int const r = Exchange(true, kParAlarm);
          if (r == 0) return;
          work.alarmRead = false;
          // An unanswered alarm read logs code 0.
          uint32_t const code = r > 0 ? work.value : 0;
          char text[96];
          snprintf(text, sizeof text, "%s : %s", Name(), AlarmText(code));
          ZelElog::Send(ZelElog::Error, ZelElog::DriveFault, "si", text, static_cast<int>(code));
        }
        // Bit 3 is pulsed after the alarm is logged, or at once when no read was marked.
        SetCtrlBit(3, true, true);
        work.phase = Work::kHeat;
        break;
      }
      case Work::kHeat: {
        // Leaves while the overheat flag is clear, unless a read is in flight and must be
        // collected.
        if (!work.inFlight && (overheatBit <= 0 || (Flags() & (1u << overheatBit)) == 0)) {
          work.phase = Work::kIdle;
          return;
        }
        int const r = Exchange(true, kParTemperature);
        if (r == 0) return;
        // A two-byte reading below the limit clears the flag, e.g. limit 80 and value 750 (75.0).
        if (r > 0 && work.size == 2 && overheatLim.load() > work.value / 10.0) Notify(false, overheatBit);
        work.phase = Work::kIdle;
        return;
      }
      default:
        work.phase = Work::kIdle;
        return;
    }
  }
}

// ---------------------------------------------------------------- manager

iDriveManager::iDriveManager(uint16_t net) : ZelFxDevManager("iDriveMgr"), network(net) {}

ZelDevice* iDriveManager::Create(const dstr& name) {
  uint8_t mac = 0;
  // Names that do not parse give null.
  if (!ParseName(name.c_str(), network, &mac)) return nullptr;
  if (iDrive* d = FindIDrive(network, mac)) return d;
  char canonical[32];
  // The canonical name lets differently written names reach the same device.
  FormatName(canonical, sizeof canonical, network, mac);
  if (ZelDevice* d = ZelDevice::FindExisting(canonical)) return d;
  return iDrive::CreateSafe(canonical, network, mac, TimeoutHandler());
}

iDrive* FindIDrive(uint16_t network, uint8_t mac) {
  // The same range check as CreateSafe, so ids out of range give null rather than indexing past
  // the table.
  if (network < 1 || network > kNetworks || mac > kMaxMac) return nullptr;
  return drives[network - 1][mac].load(std::memory_order_acquire);
}
