// The unconnected message manager.
#include "DEVNET/ucmm.h"

#include <mutex>

#include "DEVNET/connection.h"
#include "DEVNET/dncodes.h"
#include "DEVNET/msgrtr.h"
#include "OS/clock.h"
#include "OS/log.h"
#include "lib/core/sys/zel_assert.h"

namespace {

constexpr char kLogSource[] = "UCMM";
using dnid::kMacMask;
using dnid::kMaxMac;
using dnid::kGroupMessages;
using dnid::ValidMessage;
constexpr uint8_t kXidBit = 0x40;                 // bit 6 of the header byte
constexpr uint8_t kOpenResponse = dnid::kOpenService | dn::kResponseBit;    // 0xCB
constexpr uint8_t kCloseResponse = dnid::kCloseService | dn::kResponseBit;  // 0xCC
constexpr uint8_t kReservedGroup1Message = 15;   // the predefined set's poll response
constexpr uint32_t kSearchForgetMs = 86400000;   // a fresh stack's last search: a day ago
constexpr uint32_t kOnlinePollMs = 1000;         // between callback questions while off line
constexpr uint32_t kProbeAnswerMs = 50;          // the probe that tells a silent node's presence
constexpr uint8_t kNoMessageId = 0xF;            // a nibble of the open answer without an id
constexpr uint8_t kAdditionalOpenNoId = 0x03;    // no message id or connection for an open
constexpr uint8_t kAdditionalBadGroup = 0x01;
constexpr uint8_t kAdditionalReservedMessage = 0x02;
constexpr uint8_t kClientNoReply = dn::kVendorSpecific;   // 0x1F: the client's own failures
constexpr uint8_t kClientBadReply = 0x02;                  // its additional code for a bad reply
constexpr uint8_t kTimeoutResult = 1;                      // SendAndReceive's time-out
constexpr uint8_t kPredefinedClassId = dn::kDeviceNetClass;
constexpr uint8_t kPredefinedInstance = 1;
constexpr uint8_t kExplicitChoice = 0x01;

// Group select of the open request (high nibble of its fourth byte).
constexpr uint8_t kSelectGroup1 = 0;
constexpr uint8_t kSelectGroup2 = 1;
constexpr uint8_t kSelectGroup3 = 3;

uint8_t SelectOf(uint8_t group) {
  return group == 1 ? kSelectGroup1 : group == 2 ? kSelectGroup2 : kSelectGroup3;
}

// The group of a select; 0 for a select that names none.
uint8_t GroupOfSelect(uint8_t select) {
  switch (select) {
    case kSelectGroup1: return 1;
    case kSelectGroup2: return 2;
    case kSelectGroup3: return 3;
    default: return 0;
  }
}

// The object tree's mutex, then the Connection class mutex (their order),
// each waited for at most kClassLockWaitMs: the receive task must not wait
// for a thread that may be waiting for it.
class BoundedClassHold {
 public:
  explicit BoundedClassHold(CONNECTION_C& cls) : classMx(cls.ClassLock()) {
    tree = PTRLST::TreeLock().Take(UCMM::kClassLockWaitMs);
    held = tree && classMx.Take(UCMM::kClassLockWaitMs);
  }
  ~BoundedClassHold() {
    if (held) classMx.Give();
    if (tree) PTRLST::TreeLock().Give();
  }
  BoundedClassHold(BoundedClassHold const&) = delete;
  BoundedClassHold& operator=(BoundedClassHold const&) = delete;
  bool Held() const { return held; }

 private:
  Mutex& classMx;
  bool tree = false;
  bool held = false;
};

void SetCodes(uint8_t* general, uint8_t* additional, uint8_t g, uint8_t a) {
  if (general) *general = g;
  if (additional) *additional = a;
}

}  // namespace

std::unique_ptr<UcmmPort> UcmmPort::Make(CONNECTION_C& cls, bool predefinedSet) {
  return std::make_unique<UCMM>(cls, predefinedSet);
}

UCMM& CONNECTION_C::Ucmm() const { return static_cast<UCMM&>(*ucmm); }

MsgGroup::MsgGroup(uint8_t g1, uint8_t g2, uint8_t g3, uint8_t g4) : m_groups{g1, g2, g3, g4} {
  for (int i = 0; i < 4; ++i) {
    Assert(m_groups[i] >= (i==0?1:0));
    Assert(m_groups[i] <= 4);
  }
}

bool MsgGroup::contains(uint8_t g) const {
  if (g < 1 || g > 4) return false;
  for (uint8_t x : m_groups)
    if (x == g) return true;
  return false;
}

// ---------------------------------------------------------------- state

struct UCMM::Impl {
  explicit Impl(bool predefined) : predefinedSet(predefined) {}

  bool const predefinedSet;

  // Message-id states of groups 1 .. 3 (index 0 unused); a leaf lock, held
  // for no wait.
  mutable Mutex idMx;
  uint8_t states[4][16] = {};

  // Node search: the asked masks and the search itself under searchMx
  // (held across a probe pass); the answer masks are written by the receive
  // task while a pass runs, so they are atomic.
  Mutex searchMx;
  std::atomic<uint64_t> answeredUnconnected{0};   // group-3 replies
  std::atomic<uint64_t> answeredPredefined{0};    // group-2 replies
  uint64_t askedUnconnected = 0;
  uint64_t askedPredefined = 0;
  std::atomic<uint32_t> lastSearchMs{0};

  // One SendAndReceive or probe pass at a time.
  Semaphore sendSem{1, 1};
  // The awaited reply: the message that receives it and its id, under
  // replyMx (a leaf the receive task takes for the copy).
  Semaphore replySem{0, 1};
  Mutex replyMx;
  CAN_MESSAGE* replyTo = nullptr;
  uint32_t replyId = 0;
  bool replied = false;

  // On line: the flag is what counts; the semaphore wakes those who wait
  // for it.
  std::atomic<bool> online{false};
  Semaphore onlineSem{0, 1};

  // The UCMM's own changes of its link ids (enable, disable, reply ids).
  Mutex linkMx;

  // Other nodes' checks, by MAC id (a leaf lock): the check being watched
  // and the last start told. Times in ms, 0 taken as 1; 0: none.
  struct Checks {
    uint32_t firstMs = 0;    // the first request of the check watched
    uint32_t lastMs = 0;     // its last request
    uint64_t sender = 0;     // what its requests carry
    uint8_t requests = 0;    // unanswered requests of the check: 0 .. 2
    uint32_t startMs = 0;    // the first request of the last start
  };
  mutable Mutex checkMx;
  Checks checks[64];
};

UCMM::UCMM(CONNECTION_C& c, bool predefinedSet)
    : LINK_CONSUMER(c.Link()), cls(c), impl(std::make_unique<Impl>(predefinedSet)) {
  impl->lastSearchMs = linuxHlpClockMs() - kSearchForgetMs;
}

UCMM::~UCMM() {
  DisableConnection();
  release_connection_ids();
}

void UCMM::initialize() {
  {
    std::lock_guard<Mutex> g(impl->idMx);
    for (auto& group : impl->states)
      for (auto& s : group)
        if (s != kReserved) s = kFree;
    if (impl->predefinedSet) impl->states[1][kReservedGroup1Message] = kReserved;
  }
  impl->lastSearchMs = linuxHlpClockMs() - kSearchForgetMs;
}

int UCMM::reserve_message_id(uint8_t group, uint8_t message) {
  if (!ValidMessage(group, message)) return 2;
  std::lock_guard<Mutex> g(impl->idMx);
  uint8_t& s = impl->states[group][message];
  if (s != kFree) return 2;
  s = kReserved;
  return 0;
}

int UCMM::allocate_message_id(uint8_t group, uint8_t* message, bool fromTop) {
  if (!impl->online.load() || group < 1 || group > 3) return -1;
  {
    std::lock_guard<Mutex> g(impl->idMx);
    int const n = kGroupMessages[group];
    for (int k = 0; k < n; ++k) {
      int const m = fromTop ? n - 1 - k : k;
      if (impl->states[group][m] != kFree) continue;
      impl->states[group][m] = kAllocated;
      *message = static_cast<uint8_t>(m);
      return 0;
    }
  }
  Log::Msg(Log::Warning, kLogSource, "Allocate message id failed");
  return 2;
}

int UCMM::deallocate_message_id(uint8_t group, uint8_t message) {
  if (!ValidMessage(group, message)) return -1;
  std::lock_guard<Mutex> g(impl->idMx);
  uint8_t& s = impl->states[group][message];
  if (s != kAllocated) return -1;
  s = kFree;
  return 0;
}

uint16_t UCMM::allocate_connection_id(uint8_t group, bool fromTop) {
  uint8_t message = 0;
  if (allocate_message_id(group, &message, fromTop) != 0) return 0xFFFF;
  return compose_connection_id(group, message, cls.OwnMac());
}

int UCMM::deallocate_connection_id(uint16_t id) {
  uint8_t group, message;
  if (!decompose_connection_id(id, &group, &message, nullptr, nullptr)) return -1;
  if (!ValidMessage(group, message) || compose_connection_id(group, message, cls.OwnMac()) != id)
    return -1;
  return deallocate_message_id(group, message);
}

UCMM::IdState UCMM::MessageIdState(uint8_t group, uint8_t message) const {
  if (!ValidMessage(group, message)) return kFree;
  std::lock_guard<Mutex> g(impl->idMx);
  return static_cast<IdState>(impl->states[group][message]);
}

// ---------------------------------------------------------------- on line

void UCMM::EnableConnection() {
  {
    std::lock_guard<Mutex> g(impl->linkMx);
    for (uint32_t mac = 0; mac <= kMaxMac; ++mac) {
      uint32_t const id = dnid::kUnconnectedRequest + mac;
      if (Link().get_user(id) != this) set_connection_id(id);
    }
    // The group-2-only request port of the predefined set.
    uint32_t const own = dnid::kGroup2OnlyRequest + 8u * cls.OwnMac();
    if (Link().get_user(own) != this) set_connection_id(own);
  }
  impl->online = true;
  impl->onlineSem.Signal();
}

void UCMM::DisableConnection() {
  impl->online = false;
  impl->onlineSem.Wait(0);
  std::lock_guard<Mutex> g(impl->linkMx);
  release_connection_ids();
}

bool UCMM::IsDevnetOnline(int32_t timeoutMs) {
  if (impl->online.load()) return true;
  if (!impl->onlineSem.Wait(timeoutMs)) return false;
  // Given back only while on line: a token left by a disable that raced
  // with this wait is dropped here.
  bool const on = impl->online.load();
  if (on) impl->onlineSem.Signal();
  return on;
}

bool UCMM::IsDevnetOnline(UcmmCallback const& callback) {
  while (!impl->online.load()) {
    if (!callback || !callback(cls.OwnMac(), "ucmm get online")) return false;
    if (IsDevnetOnline(static_cast<int32_t>(kOnlinePollMs))) return true;
  }
  return true;
}

// ---------------------------------------------------------------- client calls

void UCMM::ReleaseReplyId(uint32_t id) {
  std::lock_guard<Mutex> g(impl->linkMx);
  if (Link().get_user(id) == this) reset_connection_id(id);
}

int UCMM::SendAndReceive(CAN_MESSAGE& message, int32_t timeoutMs, uint32_t replyId) {
  // The reply may be copied into message while Write still reads it.
  CAN_MESSAGE const request = message;
  impl->sendSem.Wait();
  {
    std::lock_guard<Mutex> g(impl->linkMx);
    if (replyId > CAN_MAX_ID || Link().get_user(replyId) != nullptr) {
      impl->sendSem.Signal();
      return 3;
    }
    impl->replySem.Wait(0);
    {
      std::lock_guard<Mutex> r(impl->replyMx);
      impl->replyTo = &message;
      impl->replyId = replyId;
      impl->replied = false;
    }
    set_connection_id(replyId);
  }
  cls.Controller().Write(request);
  bool got = impl->replySem.Wait(timeoutMs);
  ReleaseReplyId(replyId);
  {
    std::lock_guard<Mutex> r(impl->replyMx);
    // A reply copied after the wait ended still counts.
    got = impl->replied;
    impl->replyTo = nullptr;
  }
  impl->sendSem.Signal();
  return got ? 0 : 1;
}

uint32_t UCMM::FakeOpen(CAN_MESSAGE& message, uint8_t mac, bool predefined) {
  uint8_t const own = cls.OwnMac();
  message = CAN_MESSAGE{};
  if (predefined) {
    message.id = dnid::kGroup2OnlyRequest + 8u * mac;
    uint8_t const probe[7] = {own, dnid::kOpenService, kPredefinedClassId, kPredefinedInstance, 0, 0xFF, 0};
    message.length = sizeof probe;
    for (size_t i = 0; i < sizeof probe; ++i) message.data[i] = probe[i];
    return dnid::kPredefinedResponse + 8u * mac;
  }
  message.id = dnid::kUnconnectedRequest + own;
  message.length = 2;
  message.data[0] = mac;
  message.data[1] = dnid::kOpenService;
  return dnid::kUnconnectedResponse + mac;
}

int UCMM::IsNodeOnline(uint8_t mac, UcmmCallback const& callback) {
  if (mac > kMaxMac) return 0;
  for (;;) {
    if (!IsDevnetOnline(callback)) return 0;
    int32_t const wait = (cls.OwnMac() + 25) * 2;
    CAN_MESSAGE probe;
    if (SendAndReceive(probe, wait, FakeOpen(probe, mac, false)) == 0) return 1;
    if (callback && !callback(mac, "ping")) return 0;
    if (SendAndReceive(probe, wait, FakeOpen(probe, mac, true)) == 0) return 2;
    if (!callback || !callback(mac, "ping")) return 0;
  }
}

bool UCMM::AllocateAnyGroup(uint8_t* group, uint8_t* message) {
  for (uint8_t g : {uint8_t{3}, uint8_t{2}, uint8_t{1}}) {
    if (allocate_message_id(g, message, true) == 0) {
      *group = g;
      return true;
    }
  }
  return false;
}

CONNECTION_O* UCMM::open_request(uint8_t mac, uint8_t bodyFormat, uint8_t group, uint8_t* general,
                                 uint8_t* additional) {
  uint8_t MacId = mac, msg_body_format = bodyFormat, message_group = group;
  Assert(MacId <= 63);
  Assert(msg_body_format <= 3);
  Assert(message_group >= 1 && message_group <= 4);
  uint8_t const own = cls.OwnMac();

  // The own source message ids (none in group 2: the server chooses both).
  uint8_t firstGroup = group, first = 0, secondGroup = 0, second = 0;
  int owned = 0;
  bool ok = true;
  if (group == 1 || group == 3) {
    ok = allocate_message_id(group, &first, true) == 0;
    owned = ok ? 1 : 0;
  } else if (group == 4) {
    ok = AllocateAnyGroup(&firstGroup, &first);
    if (ok) {
      owned = 1;
      ok = AllocateAnyGroup(&secondGroup, &second);
      if (ok) owned = 2;
    }
  }
  auto freeOwn = [&] {
    if (owned >= 1) deallocate_message_id(firstGroup, first);
    if (owned >= 2) deallocate_message_id(secondGroup, second);
  };
  if (!ok) {
    freeOwn();
    SetCodes(general, additional, kClientNoReply, dn::kNoAdditional);
    return nullptr;
  }

  CAN_MESSAGE m;
  m.id = dnid::kUnconnectedRequest + own;
  m.data[0] = mac;
  m.data[1] = dnid::kOpenService;
  m.data[2] = bodyFormat;
  m.data[3] = static_cast<uint8_t>(SelectOf(firstGroup) << 4 | first);
  m.length = 4;
  if (group == 4) {
    m.data[4] = static_cast<uint8_t>(secondGroup << 4 | second);
    m.length = 5;
  }
  int const r = SendAndReceive(m, kOpenWaitMs, dnid::kUnconnectedResponse + mac);
  if (r != 0) {
    freeOwn();
    SetCodes(general, additional, kClientNoReply, static_cast<uint8_t>(r));
    return nullptr;
  }
  uint8_t const ids = m.data[3];
  uint8_t const low = ids & 0x0F, high = ids >> 4;
  bool valid = m.length == 6 && m.data[1] == kOpenResponse && m.data[2] < 4;
  if (valid && group != 4)   // the ids the server chose must exist
    valid = ValidMessage(group, low) && (group != 2 || ValidMessage(2, high));
  if (!valid) {
    freeOwn();
    SetCodes(general, additional, kClientNoReply, kClientBadReply);
    return nullptr;
  }
  uint8_t const actualFormat = m.data[2];
  uint16_t const remoteInstance = static_cast<uint16_t>(m.data[4] | m.data[5] << 8);
  uint16_t produced, consumed;
  if (group == 4) {
    consumed = compose_connection_id(secondGroup, second, own);
    produced = compose_connection_id(firstGroup, first, own);
  } else {
    consumed = compose_connection_id(group, low, mac);
    produced = group == 2 ? compose_connection_id(2, high, mac) : compose_connection_id(group, first, own);
  }
  CONNECTION_O* c =
      cls.CreateObject(produced, consumed, group, actualFormat, mac, remoteInstance, false, 0);
  if (!c) {
    freeOwn();
    SetCodes(general, additional, kClientNoReply, dn::kNoAdditional);
    return nullptr;
  }
  SetCodes(general, additional, dn::kSuccess, dn::kNoAdditional);
  return c;
}

CONNECTION_O* UCMM::open_predef_exp(uint8_t mac, uint8_t choice, uint8_t* general, uint8_t* additional) {
  uint8_t MacId = mac;
  Assert(MacId <= 63);
  uint8_t const own = cls.OwnMac();
  CAN_MESSAGE m;
  m.id = dnid::kGroup2OnlyRequest + 8u * mac;
  uint8_t const request[6] = {own, dnid::kOpenService, kPredefinedClassId, kPredefinedInstance,
                              static_cast<uint8_t>(choice | kExplicitChoice), own};
  m.length = sizeof request;
  for (size_t i = 0; i < sizeof request; ++i) m.data[i] = request[i];
  int const r = SendAndReceive(m, kOpenWaitMs, dnid::kPredefinedResponse + 8u * mac);
  if (r != 0) {
    SetCodes(general, additional, kClientNoReply, static_cast<uint8_t>(r));
    return nullptr;
  }
  uint8_t g = dn::kSuccess, a = dn::kNoAdditional, format = 0;
  if (m.length == 3 && m.data[1] == kOpenResponse) {
    format = m.data[2];
    if (format > 3) {
      g = kClientNoReply;
      a = kClientBadReply;
    }
  } else if (m.length == 4 && m.data[1] == dn::kErrorResponse) {
    g = m.data[2];
    a = m.data[3];
  } else {
    g = kClientNoReply;
    a = kClientBadReply;
  }
  if (g != dn::kSuccess && g != dn::kAlreadyInState) {
    SetCodes(general, additional, g, a);
    return nullptr;
  }
  CONNECTION_O* c = cls.CreateObject(compose_connection_id(2, 4, mac), compose_connection_id(2, 3, mac), 2,
                                     format, mac, CONNECTION_O::kExplicitInstance, false, 0);
  if (!c) {
    SetCodes(general, additional, dn::kResourceUnavailable, a);
    return nullptr;
  }
  SetCodes(general, additional, g, a);
  return c;
}

CONNECTION_O* UCMM::open_request(uint8_t mac, uint8_t group, UcmmCallback const& callback, uint8_t choice,
                                 uint8_t* general, uint8_t* additional) {
  SetCodes(general, additional, kClientNoReply, dn::kNoAdditional);
  if (mac > kMaxMac || mac == cls.OwnMac() || group < 1 || group > 4) return nullptr;
  if (!IsDevnetOnline(callback)) return nullptr;
  uint8_t g = 0, a = 0;
  auto timedOut = [&] { return g == kClientNoReply && a == kTimeoutResult; };
  auto result = [&](CONNECTION_O* c) {
    SetCodes(general, additional, g, a);
    return c;
  };
  for (;;) {
    if (group == 2) {
      CONNECTION_O* c = open_predef_exp(mac, choice, &g, &a);
      if (!timedOut()) return result(c);
    }
    CONNECTION_O* c = open_request(mac, 0, group, &g, &a);
    if (!timedOut() || !callback) return result(c);
    if (!callback(mac, "ucmm open (predef) exp")) return result(nullptr);
    if (group == 2) continue;
    // Present but not opening on the unconnected port: no use in asking on.
    CAN_MESSAGE probe;
    if (SendAndReceive(probe, kProbeAnswerMs, FakeOpen(probe, mac, true)) == 0) return result(nullptr);
    if (!callback(mac, "ucmm open exp")) return result(nullptr);
  }
}

CONNECTION_O* UCMM::open_request(uint8_t mac, MsgGroup const& groups, UcmmCallback const& callback,
                                 uint8_t choice, uint8_t* general, uint8_t* additional) {
  bool const any = groups.contains(4);
  static constexpr uint8_t kAnyOrder[] = {4, 3, 2, 1};
  static constexpr uint8_t kPlainOrder[] = {2, 3, 1};
  uint8_t const* order = any ? kAnyOrder : kPlainOrder;
  size_t const n = any ? sizeof kAnyOrder : sizeof kPlainOrder;
  uint8_t g = dn::kSuccess, a = dn::kNoAdditional;
  CONNECTION_O* c = nullptr;
  for (size_t i = 0; i < n && !c; ++i) {
    uint8_t const group = order[i];
    if (!groups.contains(group)) continue;
    c = open_request(mac, group, callback, choice, &g, &a);
    if (!c && !any && group == 2 && g == dn::kResourceUnavailable) break;
  }
  SetCodes(general, additional, g, a);
  return c;
}

// ---------------------------------------------------------------- node search

uint64_t UCMM::Who(uint64_t exclude, bool predefined, uint32_t maxAgeMs) {
  uint64_t const u = ~exclude;
  uint64_t const p = predefined ? u : 0;
  std::lock_guard<Mutex> g(impl->searchMx);
  uint32_t const age = linuxHlpClockMs() - impl->lastSearchMs.load();
  if (age > maxAgeMs) {
    impl->askedUnconnected = u;
    impl->askedPredefined = p;
    impl->answeredUnconnected = 0;
    impl->answeredPredefined = 0;
    DoWho(p, u);
    impl->lastSearchMs = linuxHlpClockMs();
  } else {
    uint64_t const p2 = p & ~impl->askedPredefined & ~impl->answeredUnconnected.load();
    uint64_t const u2 = u & ~impl->askedUnconnected & ~impl->answeredPredefined.load();
    if (p2 | u2) {
      DoWho(p2, u2);
      impl->askedPredefined |= p2;
      impl->askedUnconnected |= u2;
    }
  }
  return (impl->answeredPredefined.load() & p) | (impl->answeredUnconnected.load() & u);
}

void UCMM::DoWho(uint64_t predefinedMask, uint64_t unconnectedMask) {
  if (!impl->online.load()) return;
  uint64_t const ownBit = uint64_t{1} << cls.OwnMac();
  predefinedMask &= ~ownBit;
  unconnectedMask &= ~ownBit;
  impl->sendSem.Wait();
  uint32_t const start = linuxHlpClockMs();
  uint32_t taken[2 * (kMaxMac + 1)];
  int nTaken = 0;
  auto probe = [&](uint8_t mac, bool predefined) {
    CAN_MESSAGE m;
    uint32_t const reply = FakeOpen(m, mac, predefined);
    {
      std::lock_guard<Mutex> l(impl->linkMx);
      if (Link().get_user(reply) != nullptr) return;
      set_connection_id(reply);
    }
    taken[nTaken++] = reply;
    cls.Controller().Write(m);
  };
  for (uint8_t mac = 0; mac <= kMaxMac; ++mac) {
    uint64_t const bit = uint64_t{1} << mac;
    bool const inP = predefinedMask & bit, inU = unconnectedMask & bit;
    if (!inP && !inU) continue;
    if (inP) probe(mac, true);
    if (inU) probe(mac, false);
    linuxHlpSleep(1);
  }
  linuxHlpSleepUntil(static_cast<long>(start + kProbePassMs));
  for (int i = 0; i < nTaken; ++i) ReleaseReplyId(taken[i]);
  impl->sendSem.Signal();
}

// ---------------------------------------------------------------- server side

void UCMM::Respond(uint8_t const* data, uint8_t length) {
  CAN_MESSAGE m;
  m.id = dnid::kUnconnectedResponse + cls.OwnMac();
  m.length = length;
  for (uint8_t i = 0; i < length && i < 8; ++i) m.data[i] = data[i];
  cls.Controller().Write(m);
}

void UCMM::consume_data(CAN_MESSAGE const& message) {
  if (message.id == dnid::kGroup2OnlyRequest + 8u * cls.OwnMac()) {
    Group2OnlyIndication(message);
    return;
  }
  if (message.length < 2 || (message.data[0] & ~kXidBit) != cls.OwnMac()) return;
  uint32_t const id = message.id;
  if (message.data[1] & dn::kResponseBit) {
    {
      std::lock_guard<Mutex> g(impl->replyMx);
      if (impl->replyTo) {
        // Only the reply on the awaited id; anything else is a plain answer.
        if (id == impl->replyId) {
          if (!impl->replied) {
            *impl->replyTo = message;
            impl->replied = true;
            impl->replySem.Signal();
          }
          return;
        }
      }
    }
    if (id >= 0x600 && id <= 0x7BF)
      impl->answeredUnconnected.fetch_or(uint64_t{1} << (id & kMacMask));
    else if (id >= 0x400 && id <= 0x5FF)
      impl->answeredPredefined.fetch_or(uint64_t{1} << ((id / 8) & kMacMask));
    return;
  }
  // Requests come on the unconnected request ids only.
  if (id < dnid::kUnconnectedRequest || id > dnid::kUnconnectedRequest + kMaxMac) return;
  if (!impl->online.load()) return;
  uint8_t const header = static_cast<uint8_t>((id & kMacMask) | (message.data[0] & kXidBit));
  switch (message.data[1]) {
    case dnid::kOpenService: OpenIndication(message, header); break;
    case dnid::kCloseService: CloseIndication(message, header); break;
    default: {
      uint8_t const answer[4] = {header, dn::kErrorResponse, dn::kServiceNotSupported, dn::kNoAdditional};
      Respond(answer, sizeof answer);
      break;
    }
  }
}

// A request of the group-2-only port: byte 0 the requester's MAC id (bit 6
// its transaction bit), then service, class and instance of one byte each
// and the data. Only the allocation and release of the predefined set are
// served there; the answer is one frame on the predefined response id of
// this node, headed by the requester's MAC id.
void UCMM::Group2OnlyIndication(CAN_MESSAGE const& request) {
  if (request.length < 2 || (request.data[0] & 0x80) || !impl->online.load()) return;
  uint8_t const header = static_cast<uint8_t>(request.data[0] & (kMacMask | kXidBit));
  uint8_t reply[CONNECTION_O::kBufferSize];
  uint16_t replyLength = sizeof reply;
  uint8_t const service = request.data[1];
  if (service != dnid::kOpenService && service != dnid::kCloseService) {
    reply[0] = dn::kErrorResponse;
    reply[1] = dn::kServiceNotSupported;
    reply[2] = dn::kNoAdditional;
    replyLength = 3;
  } else {
    BoundedClassHold hold(cls);
    if (!hold.Held()) {
      Log::Msg(Log::Warning, kLogSource, "predefined set request from %d dropped: connection class busy",
               header & kMacMask);
      return;
    }
    cls.Router().execute(0, request.data + 1, static_cast<uint16_t>(request.length - 1), reply,
                         &replyLength, 0);
  }
  // One frame: a longer answer is refused as too large.
  if (replyLength > 7) {
    reply[0] = dn::kErrorResponse;
    reply[1] = dn::kReplyDataTooLarge;
    reply[2] = dn::kNoAdditional;
    replyLength = 3;
  }
  CAN_MESSAGE m;
  m.id = dnid::kPredefinedResponse + 8u * cls.OwnMac();
  m.length = static_cast<uint8_t>(replyLength + 1);
  m.data[0] = header;
  for (uint16_t i = 0; i < replyLength; ++i) m.data[1 + i] = reply[i];
  cls.Controller().Write(m);
}

void UCMM::OpenIndication(CAN_MESSAGE const& request, uint8_t header) {
  auto refuse = [&](uint8_t general, uint8_t additional) {
    uint8_t const answer[4] = {header, dn::kErrorResponse, general, additional};
    Respond(answer, sizeof answer);
  };
  uint8_t const length = request.length;
  if (length > 5) return refuse(dn::kTooMuchData, dn::kNoAdditional);
  if (length < 4) return refuse(dn::kNotEnoughData, dn::kNoAdditional);
  uint8_t const requester = static_cast<uint8_t>(request.id & kMacMask);
  uint8_t const requested = request.data[2] & 0x0F;
  uint8_t const select = request.data[3] >> 4;
  uint8_t const sourceMessage = request.data[3] & 0x0F;
  if (length == 4 && select > 1) {
    if (select != kSelectGroup3 || sourceMessage > 6) return refuse(dn::kInvalidParameter, kAdditionalBadGroup);
    if (sourceMessage == 5 || sourceMessage == 6)
      return refuse(dn::kInvalidParameter, kAdditionalReservedMessage);
  }
  uint8_t const group = GroupOfSelect(select);
  // Ids the requester names must exist in their groups: refused, never
  // composed.
  if (group == 0) return refuse(dn::kInvalidParameter, kAdditionalBadGroup);
  if (group != 2 && !ValidMessage(group, sourceMessage))
    return refuse(dn::kInvalidParameter, kAdditionalBadGroup);
  uint8_t const chosenGroup = request.data[4] >> 4, chosenMessage = request.data[4] & 0x0F;
  if (length == 5 && group != 2 && !ValidMessage(chosenGroup, chosenMessage))
    return refuse(dn::kInvalidParameter, kAdditionalBadGroup);

  uint8_t const own = cls.OwnMac();
  uint8_t const format = requested < 4 ? requested : 0;
  uint8_t first = kNoMessageId, second = kNoMessageId;
  uint16_t instance = 0;
  {
    BoundedClassHold hold(cls);
    if (!hold.Held()) {
      // Some thread holds the class (and may be waiting for this task): the
      // requester asks again after its time-out.
      Log::Msg(Log::Warning, kLogSource, "open request from %d dropped: connection class busy", requester);
      return;
    }
    uint16_t produced = 0, consumed = 0;
    uint8_t connGroup = group;
    bool ok = true;
    if (group == 2) {
      ok = allocate_message_id(2, &first, false) == 0;
      if (ok) ok = allocate_message_id(2, &second, false) == 0;
      if (ok) {
        produced = compose_connection_id(2, first, own);
        consumed = compose_connection_id(2, second, own);
      }
    } else {
      consumed = compose_connection_id(group, sourceMessage, requester);
      if (length == 4) {
        ok = allocate_message_id(group, &first, true) == 0;
        if (ok) produced = compose_connection_id(group, first, own);
      } else {
        produced = compose_connection_id(chosenGroup, chosenMessage, requester);
        connGroup = 4;
      }
    }
    CONNECTION_O* c = ok ? cls.CreateObject(produced, consumed, connGroup, format, requester, 0, true, 0) : nullptr;
    if (c) {
      instance = c->InstanceNo();
    } else {
      if (first != kNoMessageId) deallocate_message_id(group, first);
      if (second != kNoMessageId) deallocate_message_id(group, second);
    }
  }
  if (instance == 0) return refuse(dn::kResourceUnavailable, kAdditionalOpenNoId);
  uint8_t const answer[6] = {header, kOpenResponse, format, static_cast<uint8_t>(second << 4 | first),
                             static_cast<uint8_t>(instance), static_cast<uint8_t>(instance >> 8)};
  Respond(answer, sizeof answer);
}

void UCMM::CloseIndication(CAN_MESSAGE const& request, uint8_t header) {
  auto refuse = [&](uint8_t general) {
    uint8_t const answer[4] = {header, dn::kErrorResponse, general, dn::kNoAdditional};
    Respond(answer, sizeof answer);
  };
  if (request.length > 4) return refuse(dn::kTooMuchData);
  if (request.length < 4) return refuse(dn::kNotEnoughData);
  uint8_t const requester = static_cast<uint8_t>(request.id & kMacMask);
  uint16_t const instance = static_cast<uint16_t>(request.data[2] | request.data[3] << 8);
  bool closes = false;
  {
    BoundedClassHold hold(cls);
    if (!hold.Held()) {
      Log::Msg(Log::Warning, kLogSource, "close request from %d dropped: connection class busy", requester);
      return;
    }
    CONNECTION_O* c = instance != 0 ? cls.Connection(instance) : nullptr;
    // Only the node at the other end may close a connection.
    closes = c && !c->DeletePending() && c->RemoteMac() == requester;
    if (closes) cls.DeleteObject(c);
  }
  if (!closes) return refuse(dn::kObjectDoesNotExist);
  uint8_t const answer[2] = {header, kCloseResponse};
  Respond(answer, sizeof answer);
}

// ---------------------------------------------------------------- starts of other nodes

namespace {

uint32_t Since(uint32_t now, uint32_t then) { return now - then; }

// The watched check is a start that is over: two requests and the second
// unanswered for waitMs.
template <class Checks>
bool CheckWentThrough(Checks const& c, uint32_t now, uint32_t waitMs) {
  return c.requests == 2 && static_cast<int32_t>(Since(now, c.lastMs)) >= static_cast<int32_t>(waitMs);
}

}  // namespace

void UCMM::NoteCheck(uint8_t mac, bool response, uint64_t sender) {
  if (mac > kMaxMac) return;
  uint32_t now = linuxHlpClockMs();
  if (now == 0) now = 1;
  std::lock_guard<Mutex> g(impl->checkMx);
  Impl::Checks& c = impl->checks[mac];
  // A start whose node went on line (a check time-out after its second
  // request) stays one, whatever comes after: the node answers others then.
  if (CheckWentThrough(c, now, kCheckTimeoutMs)) c.startMs = c.firstMs;
  if (response) {
    // The node answers: what went unanswered before was no check of its own.
    c.requests = 0;
    return;
  }
  uint32_t const gap = Since(now, c.lastMs);
  if (c.requests == 1 && sender == c.sender && gap >= kCheckGapMinMs && gap <= kCheckGapMaxMs) {
    c.requests = 2;
    c.lastMs = now;
    return;
  }
  c.firstMs = c.lastMs = now;
  c.sender = sender;
  c.requests = 1;
}

bool UCMM::NodeBackSince(uint8_t mac, uint32_t sinceMs) const {
  if (mac > kMaxMac) return false;
  uint32_t const now = linuxHlpClockMs();
  std::lock_guard<Mutex> g(impl->checkMx);
  Impl::Checks const& c = impl->checks[mac];
  uint32_t const start = CheckWentThrough(c, now, kNodeBackMs) ? c.firstMs : c.startMs;
  return start != 0 && static_cast<int32_t>(start - sinceMs) > 0;
}
