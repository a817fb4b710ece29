// UltraDrive servo drives on DeviceNet.
#include "Dnext/udrive.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "DEVNET/dncodec.h"
#include "DEVNET/dnparam.h"
#include "Dnext/slaveexp.h"
#include "Dnext/udrvcodec.h"
#include "OS/linuxhlp.h"
#include "OS/log.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zelinput.h"

using namespace udrv;
using namespace slaveexp;

namespace {

constexpr const char* kDriveSource = "Ultradrive";
constexpr uint8_t kChoice = 0x12;  // poll and change of state
constexpr uint8_t kParamAttr = 1;
// Reconnect counts healthy passes modulo this value. It reads the drive temperature on pass 0 and
// the motor temperature on pass 10, so each is read once every 20 passes.
constexpr unsigned kSlowCycles = 20;

// Drive parameters.
constexpr uint16_t kParName = 1;
constexpr uint16_t kParVersion = 2;
constexpr uint16_t kParServoType = 33;
constexpr uint16_t kParBrakeOn = 96;
constexpr uint16_t kParBrakeOff = 97;
constexpr uint16_t kParInit = 114;
constexpr uint16_t kParBusVoltage = 131;
constexpr uint16_t kParDriveTemp = 147;
constexpr uint16_t kParMotorTemp = 148;
constexpr uint16_t kParTorqueScale = 196;
constexpr uint16_t kParTorqueLim2 = 217;
constexpr uint16_t kParTorqueLim1 = 218;
constexpr uint16_t kParEncoder = 223;
// A temperature is the drive's signed value times 1/128; for example a 2-byte answer of 3200 reads
// 25.0.
constexpr double kTempScale = 0.0078125;

// Every drive made, by MAC id (network 1 and 2).
constexpr unsigned kPorts = 2;
// Indexed by [network - 1][MAC id]. OnRegistered sets an entry and OnRetire clears it, and Find
// reads it without a lock.
std::atomic<uDrive*> gDrives[kPorts][kMaxMac + 1];
// CreateSafe holds this mutex, so the check for an existing instance and the probe of the drive
// run for one creation at a time.
Mutex& CreateMx() {
  static Mutex mx;
  return mx;
}

// Gives the bit pattern of a float for 4-byte parameter writes; memcpy copies the bytes without
// breaking aliasing rules.
uint32_t FloatBits(float f) {
  uint32_t u = 0;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// A little-endian value of size bytes as a signed number.
double SignedOf(uint32_t v, uint8_t size) {
  // The sign depends on the width the drive answered with: 0xFF is -1 as size 1 but 255 as size 2.
  if (size == 1) return static_cast<int8_t>(v);
  if (size == 2) return static_cast<int16_t>(v);
  return static_cast<int32_t>(v);
}

// A short string of the Parameter Object (a length byte or the bare text)
// into out: printable characters only.
void ParamText(uint8_t const* data, int n, char* out, size_t cap) {
  int from = 0;
  int len = n;
  // A first byte equal to the remaining length is taken as a length prefix and skipped, so
  // {3,'A','B','C'} reads "ABC"; otherwise all n bytes are text.
  if (n > 0 && data[0] == n - 1) from = 1, len = n - 1;
  size_t k = 0;
  for (int i = 0; i < len && k + 1 < cap; ++i) {
    uint8_t const ch = data[from + i];
    // The loop stops at a NUL, and k + 1 < cap leaves room for the terminator.
    if (ch == 0) break;
    out[k++] = (ch < 0x20 || ch >= 0x7F) ? '?' : static_cast<char>(ch);
  }
  out[k] = '\0';
}

}  // namespace

// ---------------------------------------------------------------- rows

const ZelDeviceTables& uDrive::ClassTables() {
  using D = uDrive;
  // BrakeRelease reads 1 when the brake is forced or when bit 0x40 of status byte 3 is set.
  static constexpr ZelSignalSpec signals[] = {
      {10, "BrakeRelease", 200, ZelAccess::Read, {ZelGetBy<D, [](const D& d, double* v) {
         *v = (d.brakeForced.load() || (d.status[3].load() & 0x40) != 0) ? 1.0 : 0.0;
         return true;
       }>}},
      {11, "BrakeForce", 200, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d, double* v) {
          *v = d.brakeForced.load() ? 1.0 : 0.0;
          return true;
        }>,
        ZelWriteBy<D, [](D& d, double v) {
          // The request is stored before the brake command (257 to force, 0 to release) is queued,
          // so BrakeForce reads back at once.
          d.brakeForced.store(v != 0.0);
          return d.SendCommandVal(kCmdBrake, v != 0.0 ? 257 : 0);
        }>}},
      {12, "LastDriveErr", 201, ZelAccess::ReadCommand,
       {ZelGetBy<D, [](const D& d, double* v) {
          *v = d.lastErr.load();
          return true;
        }>,
        ZelWriteBy<D, [](D& d, double) {
          // Any write to LastDriveErr clears it; the written value is ignored.
          d.lastErr.store(0);
          return true;
        }>}},
      {13, "DriveTemp", 85, ZelAccess::Read, ZelField<&D::driveTemp>::Signal},
      {14, "MotorTemp", 85, ZelAccess::Read, ZelField<&D::motorTemp>::Signal},
      {15, "BusVoltage", 81, ZelAccess::Read, ZelField<&D::busVoltage>::Signal},
  };
  static constexpr ZelParamSpec params[] = {
      {13, "BrakeOnDly", 203, 0.0, -10000.0, 10000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d) { return d.brakeOnDly.load(); }>,
        ZelSetBy<D, [](D& d, double v) {
          // The stored value outlives being offline: an offline set returns true, and Initialize
          // writes the stored delays again on each connect.
          d.brakeOnDly.store(v);
          // The value is truncated to int16 and sent as its 16-bit pattern, so -5 goes out as
          // 0xFFFB.
          return !d.Online() || d.ExpSetParam(kParBrakeOn, static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
        }>},
       nullptr, true},
      {14, "BrakeOffDly", 203, 0.0, -10000.0, 10000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d) { return d.brakeOffDly.load(); }>,
        ZelSetBy<D, [](D& d, double v) {
          d.brakeOffDly.store(v);
          return !d.Online() || d.ExpSetParam(kParBrakeOff, static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
        }>},
       nullptr, true},
      {15, "GearFactor", 201, 1.0, 1.0, 1000.0, ZelRange::Fixed, ZelAccess::ReadWrite, ZelField<&D::gear>::Param,
       nullptr, true},
      {16, "DspVersion", 201, 0.0, 0.0, 4294967295.0, ZelRange::Fixed, ZelAccess::Read,
       {ZelGetBy<D, [](const D& d) { return static_cast<double>(d.version.load()); }>}},
  };
  // The servo base tables are linked as the parent of these rows.
  static const ZelDeviceTables tables{signals, params, &ZelServo::ClassTables()};
  return tables;
}

// ---------------------------------------------------------------- creation

uDrive::uDrive(const char* name, uint16_t port, uint8_t mac)
    : ZelServo(dstr(name), true, 15, 16), ASC(port, kDriveClass, mac), client(port) {
  // The port's connection class is used by KickPoll and DropConnection, which both return when it
  // is null.
  connections = CONNECTION_C::Of(port);
  DevnetVendor(kVendor, vendorName, sizeof vendorName);
}

uDrive::~uDrive() {
  // The servo and the connecting thread are stopped first, so no reconnect pass can use the client
  // while it is being closed.
  StopServo();
  StopConnecting();
  kick.Cancel(0);
  Unlist();
  // The close runs under expMx, like every other use of client.
  std::lock_guard<Mutex> g(expMx);
  CloseClient(client);
}

void uDrive::Publish() {
  ZelDevice::Publish();
  ASC::Publish();
}

void uDrive::Retire() { ZelDevice::Retire(); }

void uDrive::OnWhole() {
  ZelServo::OnWhole();
  faultBit = Negotiate(17, "DriveFault");
  disableBit = Negotiate(17, "DriveDisable");
  // The device counts as not connected until Initialize succeeds.
  Notify(true, 0);  // not connected yet
}

void uDrive::OnRegistered() {
  ZelServo::OnRegistered();
  EnableMonitor(true);
  SetHiPri(true);
  SetPeriod(1);
  VirtualQalConnection::Install(*this);
  VirtualQalConnection::SetOnline(*this, false);
  // Only networks 1 and 2 have a slot in the table that Find reads.
  if (ASC::Network() >= 1 && ASC::Network() <= kPorts) gDrives[ASC::Network() - 1][Mac()].store(this);
  // Starts the thread that retries Initialize until the drive is up.
  StartConnecting();
}

void uDrive::OnRetire() {
  StopServo();
  SetPeriod(0);
  StopConnecting();
  kick.Cancel(0);
  // The table entry is cleared after the connecting thread has stopped and before the base retires
  // the device.
  if (ASC::Network() >= 1 && ASC::Network() <= kPorts) gDrives[ASC::Network() - 1][Mac()].store(nullptr);
  ZelServo::OnRetire();
}

uDrive* uDrive::Find(uint16_t port, uint8_t mac) {
  // A port or MAC id out of range returns null.
  if (port < 1 || port > kPorts || mac > kMaxMac) return nullptr;
  return gDrives[port - 1][mac].load();
}

uint8_t uDrive::OpenExplicit(EXP_CONNECTION_CLIENT& c, uint8_t mac, UcmmCallback const& cb) {
  uint8_t choice = kChoice;
  // choice goes in as the requested I/O set and comes back as the set the drive allocated. Adding
  // bit 0x01 means a successful open never returns 0, which callers read as failure.
  if (c.open_request(mac, MsgGroup(3), cb, kExplicitRate, &choice) != 0) return 0;
  return static_cast<uint8_t>(choice | 0x01);
}

uDrive* uDrive::CreateSafe(const char* name, uint16_t port, uint8_t mac, ZelFxDevManager::TimeoutHandlerFn handler) {
  // MAC id 0 is refused here, although Find accepts it.
  if (port < 1 || port > kPorts || mac == 0 || mac > kMaxMac) return nullptr;
  std::lock_guard<Mutex> g(CreateMx());
  if (CONNECTION_C::Of(port) == nullptr) return nullptr;
  // An existing object of this class at this MAC id means the drive was already made.
  if (ASC::instance(port, kDriveClass, mac) != nullptr) return nullptr;
  UcmmCallback cb;
  if (handler != nullptr) cb = [handler](int m, char const* what) { return handler(m, what); };
  EXP_CONNECTION_CLIENT c(port);
  if (OpenExplicit(c, mac, cb) == 0) {
    CloseClient(c);
    return nullptr;
  }
  uint16_t vendor = 0, type = 0;
  // The drive is accepted only when identity attributes 1 and 2 match the vendor and the device
  // type; the evaluation stops at the first read or match that fails.
  bool const ok = GetAttr16(c, kIdentityClass, 1, 1, &vendor) && vendor == kVendor &&
                  GetAttr16(c, kIdentityClass, 1, 2, &type) && type == kDeviceType;
  // The I/O choices are released either way: the drive's job allocates
  // them again with its own connection.
  uint8_t ge = 0, ad = 0;
  c.Release(kChoice, &ge, &ad);
  CloseClient(c);
  if (!ok) return nullptr;
  return ZelDevice::Make<uDrive>(name, port, mac);
}

// ---------------------------------------------------------------- parameters

uint32_t uDrive::ExpGetParam(uint16_t n, bool* ok, uint8_t* size) {
  // expMx serializes every transaction on the shared client, from the connecting thread and from
  // parameter setters alike.
  std::lock_guard<Mutex> g(expMx);
  uint8_t reply[8];
  int const len = client.IsOpen() ? GetAttr(client, kParamClass, n, kParamAttr, reply, sizeof reply) : -1;
  uint32_t v = 0;
  // Only 1-, 2- and 4-byte answers count; a failed read, or no open client, gives -1.
  bool const good = len == 1 || len == 2 || len == 4;
  if (good)
    for (int i = len - 1; i >= 0; --i) v = (v << 8) | reply[i];
  if (ok != nullptr) *ok = good;
  if (size != nullptr) *size = good ? static_cast<uint8_t>(len) : 0;
  return v;
}

bool uDrive::ExpSetParam(uint16_t n, uint32_t value, uint8_t size) {
  if (size != 1 && size != 2 && size != 4) return false;
  std::lock_guard<Mutex> g(expMx);
  if (!client.IsOpen()) return false;
  uint8_t data[5] = {kParamAttr};
  // The attribute byte comes first, then the value LE; for example 0x1234 with size 2 gives {1,
  // 0x34, 0x12}.
  for (unsigned i = 0; i < size; ++i) data[1 + i] = static_cast<uint8_t>(value >> (8 * i));
  uint8_t reply[8];
  uint16_t len = sizeof reply;
  uint8_t ge = 0, ad = 0;
  // Success means only that the transmit returned 0; the reply bytes are not examined.
  return client.transmit_exp(dn::kSetAttributeSingle, kParamClass, n, data, static_cast<uint16_t>(1 + size), reply,
                             &len, &ge, &ad) == 0;
}

// ---------------------------------------------------------------- requests

bool uDrive::RequestFeedback(uint8_t code) {
  bool ok = false;
  {
    std::lock_guard<Mutex> g(qMx);
    // Append fails when the queue is full; the request is then dropped and logged.
    ok = poll.feedback.Append(code);
  }
  if (!ok) Log::Msg(Log::Error, kDriveSource, "Feedback Q overflow");
  else if (pollNo.load() != 0) kick.Set(linuxHlpClockMs(), 1);
  return ok;
}

bool uDrive::SendCommandVal(uint8_t code, int32_t value) {
  bool ok = false;
  {
    std::lock_guard<Mutex> g(qMx);
    ok = poll.commands.Append(Command{code, static_cast<uint32_t>(value)});
  }
  if (!ok) Log::Msg(Log::Error, kDriveSource, "Command Q overflow");
  else if (pollNo.load() != 0) kick.Set(linuxHlpClockMs(), 1);
  return ok;
}

void uDrive::KickPoll() {
  uint16_t const n = pollNo.load();
  if (connections == nullptr || n == 0) return;
  // The connection is looked up and transmitted under the class lock; a number that no longer
  // resolves does nothing.
  std::lock_guard<Mutex> g(connections->ClassLock());
  if (CONNECTION_O* c = connections->Connection(n)) c->transmit_kick();
}

void uDrive::SetControlBit(uint8_t bit, bool on) {
  std::lock_guard<Mutex> g(qMx);
  // Only the control byte changes; the queued requests are left alone.
  poll.control = on ? static_cast<uint8_t>(poll.control | bit) : static_cast<uint8_t>(poll.control & ~bit);
}

// ---------------------------------------------------------------- servo

void uDrive::SetMotorOn(bool on) {
  SetControlBit(kCtrlMotorOn, on);
  if (pollNo.load() != 0) kick.Set(linuxHlpClockMs(), 1);
}

bool uDrive::GetMotorOn() const {
  std::lock_guard<Mutex> g(qMx);
  return (poll.control & kCtrlMotorOn) != 0;
}

void uDrive::SetVelocity(double rpm) {
  // The set speed is kept so that SetDirection can send it again with the new sign.
  velocitySet.store(rpm);
  SendCommandVal(kCmdVelocity, VelocityCommand(rpm, countsPerRev.load(), gear.load(), direction.load()));
}

void uDrive::SetDirection(bool clockwise) {
  // direction is +1 or -1 and multiplies every position, velocity and torque conversion.
  direction.store(clockwise ? 1 : -1);
  SetVelocity(velocitySet.load());
}

double uDrive::GetPosition() const {
  // For example 4096 counts per rev with gear 10 gives 40960; lastCounts 81920 with direction -1
  // gives -2.0 revolutions.
  double const per = countsPerRev.load() * gear.load();
  return per > 0.0 ? lastCounts.load() * direction.load() / per : 0.0;
}

void uDrive::SetTorque(trq_set which, double nm) {
  // The torque limit is always sent with sign 1, whatever the direction; the set torque follows
  // the direction.
  if (which == TrqSetLimit)
    SendCommandVal(kCmdTorqueLimit, TorqueCommand(nm, torqueScale.load(), 1));
  else
    SendCommandVal(kCmdTorque, TorqueCommand(nm, torqueScale.load(), direction.load()));
}

double uDrive::GetTorque(trq_get which) const {
  // Selector 1 gives the second limit, TrqGetMax gives the first, and any other selector gives the
  // last measured torque.
  switch (static_cast<int>(which)) {
    case 1: return torqueLimit2.load();
    case TrqGetMax: return torqueLimit1.load();
    default: return torque.load();
  }
}

bool uDrive::SetServoType(ZelServoType type) {
  static constexpr uint8_t kTypeValue[] = {2, 255, 3};
  // The range check keeps type inside the three-entry table below.
  if (type < ServoVelocity || type > ServoTorque) return false;
  servoType.store(type);
  // Offline, the type is only stored, and Initialize sends it on connect.
  return !Online() || ExpSetParam(kParServoType, kTypeValue[type], 1);
}

const char* uDrive::SignalName(int sig) const {
  // The fault signal (faultBit + 50) is named by the text of the last drive error.
  if (faultBit > 0 && sig == faultBit + 50) return FaultText(lastErr.load());
  return ZelServo::SignalName(sig);
}

bool uDrive::Write(int sig, double value, uint32_t time) {
  // A write of 0 to signal 1 also ends a forced brake. exchange reports whether the brake was
  // forced, and only then is a release queued.
  if (sig == 1 && value == 0.0 && brakeForced.exchange(false)) SendCommandVal(kCmdBrake, 0);
  return ZelServo::Write(sig, value, time);
}

void uDrive::MonitorState() {
  ZelServo::MonitorState();
  // Requests are queued only while the poll connection can carry them.
  if (pollNo.load() != 0) RequestFeedback(kFbkPosition);
}

void uDrive::CheckState(int32_t) {
  bool const up = pollNo.load() != 0;
  // 1. The drive switched the motor off on its own.
  bool const cmdOn = GetMotorOn();
  // The motor was not on before, so a disable flag still set is cleared.
  if (!prevMotorOn && FlagSet(disableBit)) {
    Notify(false, disableBit);
  } else if (prevMotorOn && disableBit > 0 && !FlagSet(disableBit) && (status[2].load() & 0x80) == 0 && cmdOn) {
    Notify(true, disableBit);
    ZelElog::Send(ZelElog::Error, ZelElog::DriveStopped, this, disableBit + 50);
    SetMotorOn(false);
  }
  // Taken after a possible SetMotorOn(false), so the next pass sees the motor as off.
  prevMotorOn = GetMotorOn();
  // 2. The drive's fault.
  if (FlagSet(faultBit) && faultPending.exchange(false)) ZelElog::Send(ZelElog::Error, ZelElog::DriveStopped, this, faultBit + 50);
  bool const fault = (status[3].load() & 0x02) != 0;
  // While the drive reports a fault, both error words are requested on every pass. The fault
  // control bit follows the flag for the first request and is cleared before the second.
  if (fault && up) {
    SetControlBit(kCtrlFault, FlagSet(faultBit));
    RequestFeedback(kFbkErrorLow);
    SetControlBit(kCtrlFault, false);
    RequestFeedback(kFbkErrorHigh);
  }
  // The fault flag follows bit 0x02 of status byte 3, and changes only when the two differ.
  if (faultBit > 0 && FlagSet(faultBit) != fault) {
    Notify(fault, faultBit);
    if (!fault) faultPending.store(true);
  }
  // 3. The torque.
  if (!fault && up) RequestFeedback(kFbkTorque);
}

// ---------------------------------------------------------------- I/O data

ASC::DeviceNetResult uDrive::SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) {
  if (attribute == kAttrFeedback && length == kFeedbackSize) {
    Feedback const f = DecodeFeedback(data, length);
    {
      std::lock_guard<Mutex> g(qMx);
      // The ack is matched against the queues under qMx, the same lock the producers take.
      TakeAck(poll, f.ack);
    }
    int const dir = direction.load();
    switch (f.code) {
      case kFbkPosition: {
        int32_t const counts = static_cast<int32_t>(f.value);
        // The first position after SetupConnections only seeds lastCounts, because velocity needs
        // two readings and SetupConnections clears haveCounts.
        if (haveCounts.exchange(true))
          velocity.store(FeedbackVelocity(counts, lastCounts.load(), dir, countsPerRev.load(), gear.load(),
                                          ZelInputDevice::MonitorRate(), velocity.load()));
        lastCounts.store(counts);
        break;
      }
      case kFbkTorque: {
        double const scale = torqueScale.load();
        // Torque is the counts times the direction, divided by the scale from InitOnce; a zero
        // scale skips the update.
        if (scale != 0.0) torque.store(static_cast<int32_t>(f.value) * dir / scale);
        break;
      }
      case kFbkErrorLow:
      case kFbkErrorHigh: {
        uint64_t e = errors.load();
        // Each error reply fills one 32-bit half of the 64-bit word; for example low 0x5 and then
        // high 0x1 give 0x100000005.
        if (f.code == kFbkErrorLow)
          e = (e & 0xFFFFFFFF00000000ull) | f.value;
        else
          e = (e & 0xFFFFFFFFull) | (static_cast<uint64_t>(f.value) << 32);
        errors.store(e);
        lastErr.store(LastDriveErr(e));
        break;
      }
      default: break;
    }
  } else if (attribute == kAttrStatus && length == kStatusSize) {
    // The whole status block is copied byte by byte; the signals and CheckState read single bytes
    // from it.
    for (unsigned i = 0; i < kStatusSize; ++i) status[i].store(data[i]);
  } else {
    // Any other attribute or length is refused with this code and does not kick the poll.
    return 0x1F;
  }
  // An accepted frame kicks the poll, so the next command goes out without waiting for the period.
  if (pollNo.load() != 0) kick.Set(linuxHlpClockMs(), 1);
  return dn::kSuccess;
}

ASC::DeviceNetResult uDrive::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  if (attribute != kAttrFeedback) return dn::kAttributeNotSupported;
  // The buffer must hold a whole poll command.
  if (*length < kPollCommandSize) return dn::kReplyDataTooLarge;
  bool taken = false;
  {
    std::lock_guard<Mutex> g(qMx);
    // ProducePoll fills the command under qMx; when it gives nothing, the same refusal code as
    // above is returned.
    taken = ProducePoll(poll, buffer);
  }
  if (!taken) return 0x1F;
  *length = kPollCommandSize;
  return dn::kSuccess;
}

void uDrive::Connect(DnConnection* dc) {
  // On a watchdog timeout the I/O connection deletes itself.
  if (auto* c = dynamic_cast<CONNECTION_O*>(dc)) c->set_watchdog_timeout_action(CONNECTION_O::AUTO_DELETE);
}

void uDrive::Disconnect(DnConnection* dc, DisconnectReason) {
  if (dc == nullptr) return;
  uint16_t const n = dc->ConnectionInstance();
  uint16_t expected = n;
  // compare_exchange clears only the number that matches this instance, so a second report for the
  // same connection finds neither and returns. Losing the poll connection also sets pollLost for
  // the connecting thread.
  if (!cosNo.compare_exchange_strong(expected, 0)) {
    expected = n;
    if (!pollNo.compare_exchange_strong(expected, 0)) return;
    pollLost = true;
  }
  // Connections are deleted and the loss reported on the connecting
  // thread: nothing is looked up under this connection's mutex.
  WakeConnecting();
}

ZelVirtualNode::Version uDrive::DeviceVersion() const {
  uint32_t const v = version.load();
  // For example version 20304 gives 2.3.4.0.
  return {{static_cast<uint16_t>(v / 10000), static_cast<uint16_t>(v / 100 % 100), static_cast<uint16_t>(v % 100), 0}};
}

// ---------------------------------------------------------------- connecting

namespace {
constexpr unsigned kConnectStack = 65536;
}

uDrive::ConnectTask::ConnectTask(uDrive& d) : Task("UltraDrvConn", 0, kConnectStack), drive(d) { ReleaseStart(); }

void uDrive::ConnectTask::Main() {
  // Each pass either refreshes a healthy drive or tries Initialize, then sleeps kRetryMs unless
  // Wake cuts the sleep short.
  while (!stop.load()) {
    drive.Reconnect();
    wake.Wait(static_cast<long>(kRetryMs));
  }
}

void uDrive::ConnectTask::Stop() {
  // stop is set before the signal, so the woken loop sees it and leaves; WaitFinished then joins
  // the thread.
  stop.store(true);
  wake.Signal();
  WaitFinished();
}

void uDrive::StartConnecting() {
  std::lock_guard<Mutex> g(connMx);
  // Only one connecting thread exists per drive.
  if (!connecting) connecting = std::make_unique<ConnectTask>(*this);
}

void uDrive::StopConnecting() {
  std::unique_ptr<ConnectTask> t;
  {
    std::lock_guard<Mutex> g(connMx);
    t.swap(connecting);
  }
  // Joined outside connMx: a pass in progress may wait for a connection
  // task that wakes the thread.
  t.reset();
}

void uDrive::WakeConnecting() {
  std::lock_guard<Mutex> g(connMx);
  if (connecting) connecting->Wake();
}

void uDrive::DropConnection(std::atomic<uint16_t>& no) {
  // exchange clears the number before the deletion, so Disconnect and the I/O paths already see no
  // connection.
  uint16_t const n = no.exchange(0);
  if (connections == nullptr || n == 0) return;
  CONNECTION_C::Guard g(*connections);
  if (CONNECTION_O* c = connections->Connection(n)) connections->DeleteObject(c);
}

void uDrive::ReportLost() {
  // Only the first call after being online reports the loss; later calls return at once.
  if (!online.exchange(false)) return;
  Notify(true, 0);
  VirtualQalConnection::SetOnline(*this, false);
  char text[80];
  std::snprintf(text, sizeof text, "conn lost: %s", deviceName);
  ZelElog::Send(ZelElog::Error, ZelElog::NodeState, "s", text);
}

void uDrive::Reconnect() {
  // The loss of the poll connection takes the change of state with it.
  if (pollLost.exchange(false)) DropConnection(cosNo);
  // Without a change-of-state connection the drive counts as lost, and the loss is reported once.
  if (cosNo.load() == 0) ReportLost();
  // With both connections up, the pass only refreshes the bus voltage and, at the slow cycle, one
  // temperature.
  if (cosNo.load() != 0 && pollNo.load() != 0) {
    bool ok = false;
    uint32_t const v = ExpGetParam(kParBusVoltage, &ok);
    if (ok) busVoltage.store(v);
    // Temperatures are signed in the width the drive answers with.
    auto temperature = [this](uint16_t param, std::atomic<double>& out) {
      bool good = false;
      uint8_t size = 0;
      uint32_t const t = ExpGetParam(param, &good, &size);
      if (good) out.store(SignedOf(t, size) * kTempScale);
    };
    if (slowCycle == 0)
      temperature(kParDriveTemp, driveTemp);
    else if (slowCycle == 10)
      temperature(kParMotorTemp, motorTemp);
    slowCycle = (slowCycle + 1) % kSlowCycles;
    return;
  }
  // Any missing connection leads to a full Initialize.
  Initialize();
}

bool uDrive::InitOnce() {
  // Nothing is stored unless every step succeeds. On failure version stays 0, so Initialize runs
  // InitOnce again on the next pass.
  uint8_t reply[40];
  int n = 0;
  {
    std::lock_guard<Mutex> g(expMx);
    n = GetAttr(client, kParamClass, kParVersion, kParamAttr, reply, sizeof reply);
  }
  if (n <= 0) return false;
  char text[40];
  ParamText(reply, n, text, sizeof text);
  uint32_t const v = ParseVersion(text);
  // A version text that ParseVersion cannot read fails the attempt.
  if (v == 0) return false;
  {
    std::lock_guard<Mutex> g(expMx);
    n = GetAttr(client, kParamClass, kParName, kParamAttr, reply, sizeof reply);
  }
  // An empty name answer (n 0) is accepted; only a failed read stops here.
  if (n < 0) return false;
  ParamText(reply, n, text, sizeof text);
  char name[sizeof deviceName] = "UltraDrive:";
  // The strncat bound keeps the terminator; for example the text "X" gives "UltraDrive:X".
  std::strncat(name, text, sizeof name - std::strlen(name) - 1);
  // Protocol workers may read the name meanwhile: its last byte stays 0.
  if (std::strcmp(name, deviceName) != 0) std::memcpy(deviceName, name, sizeof deviceName);
  struct Write {
    uint16_t param;
    uint32_t value;
    uint8_t size;
  };
  // The writes run in the listed order, beginning with kParInit 0, and stop at the first one
  // refused. kParInit is written 1 only after all the reads below.
  static const Write kWrites[] = {{kParInit, 0, 1},
                                  {7, 5, 1},
                                  {8, 7, 1},
                                  {9, 0, 1},
                                  {11, 1, 1},
                                  {10, FloatBits(-2.0f), 4},
                                  {12, FloatBits(64.0f), 4},
                                  {90, FloatBits(2.0f), 4}};
  for (Write const& w : kWrites)
    if (!ExpSetParam(w.param, w.value, w.size)) return false;
  bool ok = false;
  uint32_t const enc = ExpGetParam(kParEncoder, &ok);
  if (!ok || enc == 0) return false;
  uint32_t const ts = ExpGetParam(kParTorqueScale, &ok);
  if (!ok || ts == 0) return false;
  uint32_t const l1 = ExpGetParam(kParTorqueLim1, &ok);
  if (!ok || l1 == 0) return false;
  uint32_t const l2 = ExpGetParam(kParTorqueLim2, &ok);
  if (!ok || l2 == 0) return false;
  // Parameter 134 must answer, though its value is not kept.
  ExpGetParam(134, &ok);
  if (!ok) return false;
  if (!ExpSetParam(kParInit, 1, 1)) return false;
  // For example ts 256 gives scale 2048, and then l1 4096 gives limit 2.0. An encoder value of
  // 2500 gives 10000 counts per rev.
  double const scale = 524288.0 / ts;
  countsPerRev.store(enc * 4.0);
  torqueScale.store(scale);
  torqueLimit1.store(l1 / scale);
  torqueLimit2.store(l2 / scale);
  version.store(v);
  return true;
}

bool uDrive::SetupConnections() {
  // Both old I/O connections are removed before new ones are set up on the same client.
  DropConnection(cosNo);
  DropConnection(pollNo);
  {
    // A drive that comes back starts from an empty handshake.
    std::lock_guard<Mutex> g(qMx);
    poll.handshake = 0;
    poll.feedback = {};
    poll.commands = {};
  }
  // Velocity starts again from a fresh position pair.
  haveCounts.store(false);
  // A monitor rate of 0 or less is taken as 1, so the poll's expected rate is at least 2.
  int32_t const monitor = ZelInputDevice::MonitorRate() > 0 ? ZelInputDevice::MonitorRate() : 1;
  std::lock_guard<Mutex> g(expMx);
  EXP_CONNECTION_CLIENT::zov_spec produced;
  produced.application = path(kDriveClass, Mac(), kAttrFeedback);
  produced.size = kPollCommandSize;
  EXP_CONNECTION_CLIENT::zov_spec consumed;
  consumed.connection = path(kDriveClass, Mac(), kAttrFeedback);
  consumed.size = kFeedbackSize;
  uint16_t local = 0, pid = 0;
  // The polled connection's expected rate is twice the monitor rate, for example 20 for a rate of
  // 10.
  if (client.SetupIO(EXP_CONNECTION_CLIENT::kIoPolled, produced, consumed, static_cast<uint16_t>(2 * monitor), 1,
                     false, true, false, &local, &pid, kInitialComm) != 0)
    return false;
  // The poll number is published before the change-of-state setup; if that setup fails, Initialize
  // drops both connections.
  pollNo.store(local);
  EXP_CONNECTION_CLIENT::zov_spec none;
  EXP_CONNECTION_CLIENT::zov_spec cos;
  cos.connection = path(kDriveClass, Mac(), kAttrStatus);
  cos.size = kStatusSize;
  local = 0;
  if (client.SetupIO(EXP_CONNECTION_CLIENT::kIoChangeOfState, none, cos, 0, 0, true, false, true, &local, &pid,
                     kInitialComm) != 0)
    return false;
  cosNo.store(local);
  return true;
}

void uDrive::ReleaseStale() {
  // A drive that still holds the I/O set of an earlier connection refuses
  // to allocate it again: release it through an explicit connection alone,
  // for the next attempt.
  EXP_CONNECTION_CLIENT c(ASC::Network());
  // Only the explicit set is requested, because the I/O set is what is being released.
  uint8_t choice = 0x01;
  if (c.open_request(Mac(), MsgGroup(3), UcmmCallback{}, kExplicitRate, &choice) == 0) {
    uint8_t ge = 0, ad = 0;
    c.Release(kChoice, &ge, &ad);
  }
  CloseClient(c);
}

bool uDrive::Initialize() {
  {
    std::lock_guard<Mutex> g(expMx);
    // An open client that is no longer usable is closed, so it is opened again below.
    if (client.IsOpen() && !client.Usable()) CloseClient(client);
    if (!client.IsOpen() && OpenExplicit(client, Mac(), UcmmCallback{}) == 0) {
      CloseClient(client);
      // A failed open releases any I/O set left over, so the next attempt can allocate it.
      ReleaseStale();
      return false;
    }
  }
  // InitOnce runs only until the version is known; later reconnects skip it.
  bool ok = version.load() != 0 || InitOnce();
  if (ok) ok = SetupConnections();
  if (ok) {
    // The brake delays and the servo type kept while offline are written again on each connect,
    // and their results are not checked.
    ExpSetParam(kParBrakeOn, static_cast<uint16_t>(static_cast<int16_t>(brakeOnDly.load())), 2);
    ExpSetParam(kParBrakeOff, static_cast<uint16_t>(static_cast<int16_t>(brakeOffDly.load())), 2);
    static constexpr uint8_t kTypeValue[] = {2, 255, 3};
    ExpSetParam(kParServoType, kTypeValue[servoType.load()], 1);
    // The not-connected flag is cleared before online is set and the connection is published.
    Notify(false, 0);
    online.store(true);
    VirtualQalConnection::SetOnline(*this, true);
    char text[80];
    std::snprintf(text, sizeof text, "conn up: %s", deviceName);
    ZelElog::Send(ZelElog::Info, ZelElog::NodeState, "s", text);
    return true;
  }
  // On failure everything is torn down, so the next pass starts from a closed client.
  DropConnection(cosNo);
  DropConnection(pollNo);
  std::lock_guard<Mutex> g(expMx);
  CloseClient(client);
  return false;
}

// ---------------------------------------------------------------- manager

UltraDriveManager::UltraDriveManager(uint16_t p) : ZelFxDevManager("UltraDriveMgr"), port(p) {}

ZelDevice* UltraDriveManager::Create(const dstr& name) {
  uint8_t mac = 0;
  // A name that does not fit this manager's network is refused.
  if (!ParseName(name.c_str(), port, &mac)) return nullptr;
  return Allocate(mac);
}

ZelDevice* UltraDriveManager::Allocate(uint8_t mac) {
  char canonical[40];
  FormatName(canonical, sizeof canonical, port, mac);
  // On network 1 the short and the long name both map to the canonical name, so they return one
  // device.
  if (ZelDevice* d = ZelDevice::FindExisting(canonical)) return d;
  return uDrive::CreateSafe(canonical, port, mac, TimeoutHandler());
}
