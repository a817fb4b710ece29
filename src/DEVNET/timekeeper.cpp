// The time keeper of a DeviceNet network.
#include "DEVNET/timekeeper.h"

#include <mutex>

#include "DEVNET/connection.h"
#include "DEVNET/dncodec.h"
#include "DEVNET/expclient.h"
#include "DEVNET/ucmm.h"
#include "OS/clock.h"
#include "OS/log.h"
#include "OS/rtc.h"
#include "OS/threads.h"
#include "lib/core/sys/whole.h"

namespace {

constexpr char kTimeKeeperSource[] = "TimeKeeper";
constexpr uint8_t kMaxMac = 63;
// Clock frames use group 1, message 0, combined with the master's MAC id.
constexpr uint8_t kClockGroup = 1;
constexpr uint8_t kClockMessage = 0;
// Transport class 0; 0x80: the connection consumes (server), 0: it produces.
constexpr uint8_t kConsumingTrigger = 0x80;
constexpr uint8_t kProducingTrigger = 0x00;
// The Connection object's consumed-size attribute.
constexpr uint8_t kConnAttrConsumedSize = 8;

}  // namespace

// ---------------------------------------------------------------- TimeKeeperTrigger

TimeKeeperTrigger::TimeKeeperTrigger(TIME_KEEPER_O& k) : AlarmJob(AlarmJobPriMed, "Timekeeper"), keeper(k) {}

TimeKeeperTrigger::~TimeKeeperTrigger() { Cancel(0); }

void TimeKeeperTrigger::StartJob() {
  keeper.DistributeClock();
  // The next run is armed kPeriodMs after this run ends, so the time DistributeClock takes adds to
  // each period.
  Set(linuxHlpClockMs() + TIME_KEEPER_O::kPeriodMs);
}

// ---------------------------------------------------------------- TIME_KEEPER_O

TIME_KEEPER_O::TIME_KEEPER_O(uint16_t network)
    : ASC(network, kClass, kInstance), cls(CONNECTION_C::Of(network)), producedId(CONNECTION_O::kNoId) {}

TIME_KEEPER_O::~TIME_KEEPER_O() {
  // Out of the tree first, then no job, timer or frame reaches the object.
  {
    // The object is removed under TreeLock first, so no new request finds it. Then the trigger,
    // the supervision timer and the CAN registrations are stopped.
    std::lock_guard<Mutex> g(TreeLock());
    remove();
  }
  if (trigger) trigger->Cancel(0);
  // Set before Alarm::Stop, so a Trig running meanwhile does not re-arm the timer.
  stopping = true;
  Alarm::Stop();
  // The Connection class is used only while it is still the network's class. The expedited
  // registration is dropped only if this object holds it.
  if (cls != nullptr && CONNECTION_C::Of(Network()) == cls) {
    uint16_t const id = expeditedId.load();
    if (id != 0xFFFF && cls->Controller().ExpeditedServer() == this)
      cls->Controller().set_expedited_message_server(id, nullptr);
    // exchange hands the connection to exactly one deleter.
    CONNECTION_O* c = connection.exchange(nullptr);
    if (c != nullptr) cls->DeleteObject(c);
  }
}

bool TIME_KEEPER_O::Create(uint16_t network) {
  // A second time keeper for the same network, or a network PTRLST::find does not know, is
  // refused.
  if (Find(network) != nullptr) return false;
  {
    std::lock_guard<Mutex> g(TreeLock());
    if (PTRLST::find(1, network) == nullptr) return false;
  }
  whole::Make<TIME_KEEPER_O>(network);
  return true;
}

TIME_KEEPER_O* TIME_KEEPER_O::Find(uint16_t network) {
  return dynamic_cast<TIME_KEEPER_O*>(ASC::instance(network, kClass, kInstance));
}

void TIME_KEEPER_O::EncodeClock(timespec const& t, uint8_t out[kFrameSize]) {
  // Seconds then nanoseconds, each cut to 32 bits. tv_nsec (0..999999999) always fits.
  uint16_t length = kFrameSize;
  DataEncoder enc(out, &length);
  enc += static_cast<uint32_t>(t.tv_sec);
  enc += static_cast<uint32_t>(t.tv_nsec);
}

timespec TIME_KEEPER_O::DecodeClock(uint8_t const in[kFrameSize]) {
  DataDecoder dec(in, kFrameSize);
  timespec t;
  t.tv_sec = static_cast<time_t>(dec.pop_dword());
  t.tv_nsec = static_cast<long>(dec.pop_dword());
  return t;
}

bool TIME_KEEPER_O::Expedite(uint16_t id) {
  CAN_CONTROLLER& can = cls->Controller();
  // An existing registration for the same id counts as success; otherwise the controller is asked
  // to register this object.
  bool const ok = (can.ExpeditedServer() == this && can.ExpeditedId() == id) ||
                  can.set_expedited_message_server(id, this);
  if (ok) expeditedId = id;
  return ok;
}

ASC::DeviceNetResult TIME_KEEPER_O::SetMacId(uint8_t mac) {
  // MAC ids 64..255 are rejected.
  if (mac > kMaxMac) return dn::kInvalidParameter;
  if (cls == nullptr) return dn::kDeviceStateConflict;
  // Own MAC: master. The producing connection itself is made by the first DistributeClock, one
  // period later.
  if (mac == cls->OwnMac()) {
    // Master: the clock goes out under the own group-1 message 0.
    if (cls->Ucmm().reserve_message_id(kClockGroup, kClockMessage) != 0) return dn::kResourceUnavailable;
    producedId = compose_connection_id(kClockGroup, kClockMessage, mac);
    CONNECTION_C::Guard g(*cls);
    // The trigger is made once, so a repeated SetMacId with the own MAC only re-arms it.
    if (!trigger) trigger = std::make_unique<TimeKeeperTrigger>(*this);
    trigger->Set(linuxHlpClockMs() + kPeriodMs);
    return dn::kSuccess;
  }
  // Slave of mac.
  CONNECTION_C::Guard g(*cls);
  // A slave keeps one consuming connection. It is checked by taking its consumed id apart, and
  // only a group 1, message 0 id is accepted as a clock connection.
  if (CONNECTION_O* c = connection.load()) {
    uint8_t group, message, source, destination;
    if (!decompose_connection_id(c->ConsumedConnectionId(), &group, &message, &source, &destination) ||
        group != kClockGroup || message != kClockMessage)
      return dn::kVendorSpecific;
    return source == mac ? dn::kAlreadyInState : dn::kPrivilegeViolation;
  }
  uint16_t const id = compose_connection_id(kClockGroup, kClockMessage, mac);
  // The consumed path is attribute 2 of this object, so each received frame arrives as a Set of
  // date and time.
  CONNECTION_O* c = cls->CreateObject(id, kFrameSize, path(kClass, kInstance, kAttrDateAndTime), kConsumingTrigger, 0);
  if (c == nullptr) return dn::kResourceUnavailable;
  // Disconnect leaves the connection in place on a watchdog expiry.
  c->set_watchdog_timeout_action(CONNECTION_O::AUTO_RESET);
  connection = c;
  if (!Expedite(id)) return dn::kVendorSpecific;
  // Arms the supervision timer, Trig.
  Set(linuxHlpClockMs() + kPeriodMs);
  return dn::kSuccess;
}

void TIME_KEEPER_O::DistributeClock() {
  if (cls == nullptr) return;
  uint16_t const id = producedId.load();
  if (id == CONNECTION_O::kNoId) return;
  if (connection.load() == nullptr) {
    // The first run makes the producing connection and sends nothing. A
    // node that is not on line yet has no connection to give: the next run
    // tries again.
    CONNECTION_C::Guard g(*cls);
    CONNECTION_O* c =
        cls->CreateObject(id, kFrameSize, path(kClass, kInstance, kAttrDateAndTime), kProducingTrigger, 0);
    if (c == nullptr) {
      Log::Msg(Log::Warning, kTimeKeeperSource, "no producing connection yet on devnet %u",
               static_cast<unsigned>(Network()));
      return;
    }
    // The expected packet rate is the 1000 ms period.
    c->set_expected_packet_rate(static_cast<uint16_t>(kPeriodMs));
    connection = c;
    return;
  }
  CAN_MESSAGE frame;
  frame.id = id;
  frame.length = kFrameSize;
  // The time stamp and the send close together.
  int const before = linuxHlpTaskPri(0);
  linuxHlpTaskPriSet(0, kSendPriority);
  EncodeClock(RealTimeClock::TsNow(), frame.data);
  cls->Controller().WriteExpedited(frame);
  // The earlier priority is restored after the write.
  linuxHlpTaskPriSet(0, before);
}

bool TIME_KEEPER_O::MasterMode() const {
  if (cls == nullptr) return false;
  std::lock_guard<Mutex> g(cls->ClassLock());
  CONNECTION_O* c = connection.load();
  if (c == nullptr) return false;
  // Preset to nonzero values, so a read that fills fewer bytes cannot pass as size 0.
  uint8_t size[2] = {0xFF, 0xFF};
  uint16_t length = sizeof size;
  if (c->GetAttributeSingle(kConnAttrConsumedSize, size, &length) != dn::kSuccess || length != 2) return false;
  // A consumed size of 0 means the connection only produces, as the master's does.
  return size[0] == 0 && size[1] == 0;
}

bool TIME_KEEPER_O::RemoteSetup(uint8_t mac, EXP_CONNECTION_CLIENT* client) {
  if (cls == nullptr) return false;
  uint8_t const own = cls->OwnMac();
  std::unique_ptr<EXP_CONNECTION_CLIENT> temporary;
  if (client == nullptr) {
    temporary = std::make_unique<EXP_CONNECTION_CLIENT>(Network());
    client = temporary.get();
  } else if (client->ConnectionClass() != cls) {
    return false;
  }
  uint8_t general = 0, additional = 0;
  // A client connected to another node is closed first, then opened to mac.
  if (client->IsOpen() && client->RemoteMac() != mac) client->Close(&general, &additional);
  bool ok = client->IsOpen() || client->open_request(mac, MsgGroup(3, 2, 1, 0), UcmmCallback(), kRemoteRateMs) == 0;
  if (ok) {
    // Request data: the attribute id, then the value (the own MAC). The remote node then becomes
    // this node's slave.
    uint8_t const data[2] = {kAttrMaster, own};
    uint8_t reply[8];
    uint16_t replyLength = sizeof reply;
    ok = client->transmit_exp(dn::kSetAttributeSingle, kClass, kInstance, data, sizeof data, reply, &replyLength,
                              &general, &additional) == 0;
  }
  // A temporary client is always closed; a client passed in by the caller stays open.
  if (temporary) temporary->Close(&general, &additional);
  return ok;
}

void TIME_KEEPER_O::SetDateAndTime(uint8_t const* data) {
  timespec const reference = DecodeClock(data);
  int64_t received;
  {
    std::lock_guard<Mutex> g(rxMx);
    // The reception stamp from consume_data is used only once. A Set without a fresh stamp, such
    // as an explicit request, uses the current time.
    received = rxValid ? rxNs : clock_ns();
    rxValid = false;
  }
  RealTimeClock::Sync(reference, received);
  // Resets the supervision count: the next four Trig calls without a frame stay within kMissLimit.
  misses = 0;
}

int TIME_KEEPER_O::instanceReset(int) {
  // Forgets the connection without deleting it, so SetMacId or DistributeClock can make a new one.
  connection = nullptr;
  return 0;
}

std::span<DnAttr<TIME_KEEPER_O> const> TIME_KEEPER_O::Attributes() {
  using T = TIME_KEEPER_O;
  // Set only: a Get of any attribute is not supported.
  static constexpr DnAttr<T> kRows[] = {
      {.id = kAttrMaster, .access = dnattr::kSet, .width = 1,
       .write = [](T& t, uint32_t mac) { return t.SetMacId(static_cast<uint8_t>(mac)); }},
      {.id = kAttrDateAndTime, .access = dnattr::kSet, .width = kFrameSize,
       .decode = [](T& t, uint8_t const* data, uint16_t) -> DeviceNetResult {
         t.SetDateAndTime(data);
         return dn::kSuccess;
       }},
  };
  return kRows;
}

ASC::DeviceNetResult TIME_KEEPER_O::SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) {
  return SetByRows(Attributes(), *this, attribute, data, length);
}

ASC::DeviceNetResult TIME_KEEPER_O::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  return GetByRows(Attributes(), *this, attribute, buffer, length);
}

void TIME_KEEPER_O::Disconnect(DnConnection* c, DisconnectReason reason) {
  // A deleted connection is forgotten, so that the node can be set up again.
  if (reason == kWatchdogExpired) return;
  CONNECTION_O* expected = static_cast<CONNECTION_O*>(c);
  // Clears only while c is still the stored connection, so a newer connection is kept.
  connection.compare_exchange_strong(expected, nullptr);
}

void TIME_KEEPER_O::consume_data(CAN_MESSAGE const&) {
  // The time is stamped before waiting for rxMx, so the wait is not counted.
  int64_t const now = clock_ns();
  std::lock_guard<Mutex> g(rxMx);
  rxNs = now;
  rxValid = true;
}

void TIME_KEEPER_O::Trig() {
  // misses starts at kMissLimit, so the first Trig before any frame (4 + 1 > 4) marks the clock
  // Invalid. After a frame, the fifth silent second does the same.
  if (misses.fetch_add(1) + 1 > kMissLimit) RealTimeClock::SetState(RealTimeClock::Invalid);
  if (!stopping.load()) Set(linuxHlpClockMs() + kPeriodMs);
}
