// QAL command table, dispatch, firewall, forwarding and delegate workers.
#include "Zel4/Qal/qalcmd.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/log.h"
#include "OS/semaphore.h"
#include "OS/threads.h"
#include "Zel4/Dev/zeldelegate.h"
#include "Zel4/Qal/qalfamilies.h"

// ---------------------------------------------------------------- results

const char* const qal_err::False = "false returned";
const char* const qal_err::CmdNotFound = "cmd not found";
const char* const qal_err::ServerNotFound = "server not found";
const char* const qal_err::TransmissionFailed = "cmd transmission failed";

uint8_t qal_err::error_code() const {
  if (m_text == nullptr) return 0;
  const char* const known[] = {False, CmdNotFound, ServerNotFound, TransmissionFailed};
  for (uint8_t i = 0; i < 4; ++i)
    if (m_text == known[i]) return static_cast<uint8_t>(i + 1);
  // The same text from another place (a copy of the literal) has the same code.
  for (uint8_t i = 0; i < 4; ++i)
    if (strcmp(m_text, known[i]) == 0) return static_cast<uint8_t>(i + 1);
  return 5;
}

// ---------------------------------------------------------------- QalRes

QalRes::QalRes(QalRes&& other) noexcept : m_err(other.m_err), m_reply(other.m_reply) {
  other.m_err = nullptr;
  other.m_reply = nullptr;
}

QalRes& QalRes::operator=(QalRes&& other) noexcept {
  if (this != &other) {
    QalData::Free(m_reply);
    m_err = other.m_err;
    m_reply = other.m_reply;
    other.m_err = nullptr;
    other.m_reply = nullptr;
  }
  return *this;
}

QalRes::~QalRes() { QalData::Free(m_reply); }

const QalData& QalRes::data() const {
  // Never written: every reader of it takes its own position.
  static uint8_t none[1] = {0};
  static QalData const empty(none, 0, 0);
  return valid() ? *m_reply : empty;
}

// ---------------------------------------------------------------- table

namespace {

const char* const ClientUnavailable = "client handler unavailable";
const char* const DelegateError = "delegate error";
const char* const InvalidPassthrough = "invalid passthrough request";
const char* const ServerBusy = "server busy";

struct Entry {
  QalHandler handler = nullptr;
  qal_pri pri = 0;
};

Entry gTable[QAL_CMD_COUNT];

qal_err NoResponseHandler(QalDataSender&, const QalData&) { return ClientUnavailable; }
qal_err NoForwarder(QalDataSender&, uint8_t, const QalPath&, QalData&) { return ClientUnavailable; }

std::atomic<QalCmd::ResponseHook> gResponseHook{&NoResponseHandler};
std::atomic<QalCmd::ForwardHook> gForwardHook{&NoForwarder};

std::atomic<bool> gFirewall{false};

// What a delegate worker gets for a message dispatched at priority 0 or 1.
struct Job {
  QalDataSender* endpoint;
  int cmd;
  bool high;          // the worker it was queued to
  QalData* message;   // the worker's lock
};

// Dispatcher jobs queued or running per worker (low, high): the admission
// limit of requests.
std::atomic<uint32_t> gPendingJobs[2];

void RunJob(void* p) {
  Job j;
  memcpy(&j, p, sizeof j);
  QalCmd::HandleIncoming(2, j.cmd, *j.endpoint, *j.message);
  QalData::Free(j.message);
  gPendingJobs[j.high ? 1 : 0].fetch_sub(1);
}

// ---------------------------------------------------------------- shedding

std::atomic<uint64_t> gRefused{0};
std::atomic<uint64_t> gDropped{0};
std::atomic<uint64_t> gDiscarded{0};
std::atomic<uint64_t> gOutside{0};
std::atomic<bool> gShedding{false};
std::atomic<uint32_t> gLastShedMs{0};
constexpr uint32_t ShedEndMs = 1000;

void NoteShed(const char* what) {
  gLastShedMs.store(linuxHlpClockMs());
  if (!gShedding.exchange(true))
    Log::Msg(Log::Warning, "qal/load", "load shedding started : %s", what);
}

}  // namespace

QalShedCounts QalShedCountsGet() {
  return QalShedCounts{gRefused.load(), gDropped.load(), gDiscarded.load(), gOutside.load(),
                       gPendingJobs[0].load() + gPendingJobs[1].load()};
}

void QalShedDropped(uint32_t datagrams) {
  if (datagrams == 0) return;
  gDropped.fetch_add(datagrams);
  NoteShed("datagrams dropped by a full server socket");
}

void QalShedDiscarded(uint32_t datagrams) {
  if (datagrams == 0) return;
  gDiscarded.fetch_add(datagrams);
  NoteShed("datagrams discarded unserved");
}

void QalShedCheckEnd() {
  if (!gShedding.load()) return;
  if (static_cast<int32_t>(linuxHlpClockMs() - gLastShedMs.load()) < static_cast<int32_t>(ShedEndMs)) return;
  if (!gShedding.exchange(false)) return;
  Log::Msg(Log::Warning, "qal/load",
           "load shedding ended : %llu requests refused, %llu datagrams dropped, %llu discarded since the start",
           static_cast<unsigned long long>(gRefused.load()), static_cast<unsigned long long>(gDropped.load()),
           static_cast<unsigned long long>(gDiscarded.load()));
}

// ---------------------------------------------------------------- cpu share

bool QalCpuShare::Step() {
  bool const within = Account();
  // Departures at checkpoints on the way are counted here too.
  if (Departures() != m_counted) {
    gOutside.fetch_add(Departures() - m_counted);
    m_counted = Departures();
  }
  return within;
}

unsigned QalCpuShare::SettingPercent() {
  static unsigned const percent = CpuShare::PercentSetting("ZEL_QAL_CPU_SHARE", DefaultPercent);
  return percent;
}

bool QalCmd::Install(qal_cmd cmd, QalHandler handler, qal_pri pri) {
  if (cmd >= QAL_CMD_COUNT) return false;
  gTable[cmd].handler = handler;
  gTable[cmd].pri = pri != 0 ? 1 : 0;
  return true;
}

qal_pri QalCmd::LookupHandlerPri(qal_cmd cmd) {
  return cmd < QAL_CMD_COUNT ? gTable[cmd].pri : 2;
}

void QalCmd::EnableFirewall(bool on) { gFirewall.store(on); }

QalCmd::ResponseHook QalCmd::SetResponseHook(ResponseHook hook) {
  return gResponseHook.exchange(hook != nullptr ? hook : &NoResponseHandler);
}

QalCmd::ForwardHook QalCmd::SetForwardHook(ForwardHook hook) {
  return gForwardHook.exchange(hook != nullptr ? hook : &NoForwarder);
}

qal_err QalCmd::LocalExecute(QalDataSender& sender, qal_cmd cmd, const QalData& request) {
  if (cmd >= QAL_CMD_COUNT || gTable[cmd].handler == nullptr) return qal_err::CmdNotFound;
  return gTable[cmd].handler(sender, request);
}

qal_err QalCmd::SendAndFreeResponse(qal_err err, QalDataSender& sender, QalData*& reply) {
  if (err == nullptr && reply != nullptr && reply->Header() != QAL_HDR_NOREPLY &&
      !reply->SendTo(sender))
    err = qal_err::TransmissionFailed;
  QalData::Free(reply);
  return err;
}

void QalCmd::HandleRequest(QalDataSender& endpoint, QalData& request) {
  uint8_t const header = request.Header();
  qal_cmd const cmd = (header & QAL_HDR_PATH) != 0 ? QAL_CMD_NONE : request.pop_qalcmd();
  qal_pri pri = LookupHandlerPri(cmd);
  if (pri == 1 && (header & QAL_HDR_NOREPLY) != 0) pri = 2;
  HandleIncoming(pri, static_cast<int>(cmd), endpoint, request);
}

void QalCmd::HandleIncoming(QalDataSender& endpoint, const QalData& reply) {
  qal_pri const pri = (reply.Header() & 0xC0) == QAL_HDR_PATH ? 0 : 2;
  HandleIncoming(pri, -1, endpoint, reply);
}

void QalCmd::HandleIncoming(qal_pri pri, int cmd, QalDataSender& endpoint, const QalData& data) {
  uint8_t const header = data.Header();
  bool const isReply = cmd < 0;
  bool const errorReply = !isReply && (header & QAL_HDR_NOREPLY) == 0;
  qal_err err;
  if (pri == 0 || pri == 1) {
    std::atomic<uint32_t>& pending = gPendingJobs[pri];
    // Admission: a worker that holds its limit of jobs is behind; what
    // comes meanwhile is refused, not queued. Trusted senders are served
    // first: the last places are theirs.
    uint32_t const before = pending.fetch_add(1);
    if (before >= QalMaxPendingJobs ||
        (before >= QalMaxPendingJobs - QalTrustedPendingJobs && !FireWall::Trusted(endpoint))) {
      pending.fetch_sub(1);
      gRefused.fetch_add(1);
      NoteShed("requests refused, the delegate workers are behind");
      err = ServerBusy;
    } else {
      Job job{&endpoint, cmd, pri == 1, QalData::DoLock(&data)};
      if (job.message != nullptr && QalDelegate(&RunJob, &job, sizeof job, pri == 1)) return;
      pending.fetch_sub(1);
      QalData::Free(job.message);
      err = DelegateError;
    }
  } else {
    if (isReply)
      err = gResponseHook.load()(endpoint, data);
    else if ((header & QAL_HDR_PATH) != 0)
      err = FireWall::RemoteExec(endpoint, data);
    else
      err = FireWall::LocalExec(endpoint, static_cast<qal_cmd>(cmd), data);
    if (err == nullptr) return;
  }
  if (errorReply) {
    QalDataBuf<2> r(static_cast<uint8_t>(header | QAL_HDR_NOREPLY));
    r.append("b", static_cast<unsigned>(err.error_code()));
    r.SendTo(endpoint);   // an error reply that cannot be sent is dropped
  }
  // Refusals are counted and logged when shedding starts, not one by one.
  if (err.is_fatal() && err.text() != ServerBusy) endpoint.LogEvent(Log::Debug, "cmd handle : %s", err.text());
}

// ---------------------------------------------------------------- forwarding

qal_err QalCmdRemote::PrepareForward(const QalData& request, QalPath& path, uint32_t& offset) {
  uint32_t pos = 1;
  const char* hops = nullptr;
  if (!request.read(pos, "s", &hops)) return InvalidPassthrough;
  path = QalPath(reinterpret_cast<const uint8_t*>(hops), 0);
  offset = path[1] != 0 ? 1 : 2;
  // The header place and at least one byte behind it.
  uint32_t const len = request.IsValid() ? request.Length() : 0;
  if (len < offset + 2) return InvalidPassthrough;
  return nullptr;
}

qal_err QalCmdRemote::RemoteCall(QalDataSender& endpoint, const QalData& request) {
  QalPath path;
  uint32_t offset = 0;
  qal_err err = PrepareForward(request, path, offset);
  if (err != nullptr) return err;
  // The view shares the received bytes; the forwarder writes the new header
  // byte into its first place, which the received message no longer needs.
  QalData view(const_cast<uint8_t*>(request.Buffer()) + offset, request.Length() - offset,
               request.Length() - offset);
  return gForwardHook.load()(endpoint, request.Header(), path, view);
}

bool QalCmdRemote::SendConnectionLost(QalDataSender& requester, uint8_t header) {
  QalDataBuf<2> r(static_cast<uint8_t>(header | QAL_HDR_NOREPLY));
  r.append("b", 4u);
  return r.SendTo(requester);
}

void QalCmdRemote::LogExec(QalDataSender* endpoint, int severity, const char* text) {
  const char* thread = linuxHlpTaskName(linuxHlpTaskCurrent());
  if (thread == nullptr) thread = "?";
  if (endpoint != nullptr)
    endpoint->LogEvent(severity, "cmd exec (%s) : %s", thread, text);
  else
    logMessage(severity, "qal/cmd", "cmd exec (%s) : %s", thread, text);
}

// ---------------------------------------------------------------- firewall

namespace {

// Sub-commands untrusted peers may run while the firewall is on, per
// command that changes state: 0 only reads (0, 3); 1 only the owner's
// acknowledgement (4); 257 everything but the reset (2) and the shell line
// (3); 258 the lists (0 to 3), not the creation of devices (4) nor
// subscriptions (5); 256 not the making (3) and removing (4) of server
// connections nor the reset of the nodes behind them (6); 260 not the
// setting of a factor (2); 261 not the setting of a linear curve's
// parameter (1); 262 not the start (3) nor the stop (4) of a calibration.
// Other commands pass.
qal_err CheckCommand(QalDataSender& endpoint, qal_cmd cmd, const QalData& request, uint32_t pos) {
  uint8_t sub = 0;
  request.read(pos, "b", &sub);   // 255 when missing
  switch (cmd) {
    case QalFamily::ZelPriCmd:
      if (sub == QalZelPriSub::Read || sub == QalZelPriSub::ReadByNames) return nullptr;
      endpoint.LogEvent(Log::Error, "signal-write currently blocked");
      return qal_err::False;
    case QalFamily::SrvrManager:
      if (sub != QalSrvrManagerSub::ResetNode && sub != QalSrvrManagerSub::UserCmdCall) return nullptr;
      break;
    case QalFamily::ZelDevCmd:
      if (sub <= QalZelDevSub::ExtraSignalNames) return nullptr;
      break;
    case QalFamily::ClntManager:
      if (sub != QalClntManagerSub::CreateServerConn && sub != QalClntManagerSub::RemoveServerConn &&
          sub != QalClntManagerSub::ResetNodeChildren)
        return nullptr;
      break;
    case QalFamily::ZelFilterCmd:
      if (sub != QalZelFilterSub::CoeffSet) return nullptr;
      break;
    case QalFamily::ZelCurveCmd:
      if (sub != QalZelCurveSub::LinearSet) return nullptr;
      break;
    case QalFamily::ZelCalibCmd:
      if (sub != QalZelCalibSub::Start && sub != QalZelCalibSub::Stop) return nullptr;
      break;
    case QalFamily::ZelAgCmd:
      // Taking, writing, negotiating with and notifying a device as its
      // owner; the acknowledgement of an owner's answer passes.
      if (sub == QalZelAgSub::SinkAck) return nullptr;
      break;
    default:
      return nullptr;
  }
  endpoint.LogEvent(Log::Error, "cmd %u/%u currently blocked", cmd, static_cast<unsigned>(sub));
  return qal_err::False;
}

// Trusted peer addresses (besides targets that are no network peer).
constexpr unsigned TrustedMax = FireWall::TrustedMax;
std::atomic<uint32_t> gTrusted[TrustedMax];
std::atomic<unsigned> gTrustedCount{0};
std::once_flag gTrustedOnce;

void StoreTrusted(const uint32_t* list, unsigned n) {
  if (n > TrustedMax) n = TrustedMax;
  gTrustedCount.store(0);
  for (unsigned i = 0; i < n; ++i) gTrusted[i].store(list[i]);
  gTrustedCount.store(n);
}

// Parses "a.b.c.d,e.f.g.h,..." (at most TrustedMax addresses); false for
// anything else.
bool ParseTrusted(const char* text, uint32_t* list, unsigned& n) {
  n = 0;
  if (text == nullptr || *text == 0) return false;
  const char* p = text;
  for (;;) {
    const char* end = strchr(p, ',');
    size_t const len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    char word[16];
    if (len == 0 || len >= sizeof word || n == TrustedMax) return false;
    memcpy(word, p, len);
    word[len] = 0;
    uint32_t a = 0;
    if (!QalIpName::Parse(word, a) || a == 0) return false;
    list[n++] = a;
    if (end == nullptr) return true;
    p = end + 1;
  }
}

// The setting ZEL_QAL_TRUSTED, or the default when it is unset or unusable.
void ReadSetting() {
  const char* env = getenv("ZEL_QAL_TRUSTED");
  uint32_t list[TrustedMax];
  unsigned n = 0;
  if (env != nullptr && ParseTrusted(env, list, n)) {
    StoreTrusted(list, n);
    return;
  }
  if (env != nullptr)
    Log::Msg(Log::Error, "qal/cmd", "ZEL_QAL_TRUSTED unusable, default taken: '%.60s'", env);
  uint32_t const def[] = {FireWall::MainComputerA, FireWall::MainComputerB, 0x7F000001u};
  StoreTrusted(def, 3);
}

void LoadTrusted() { std::call_once(gTrustedOnce, &ReadSetting); }

}  // namespace

bool FireWall::Enabled() { return gFirewall.load(); }

void FireWall::ApplyStartSetting() {
  const char* env = getenv("ZEL_QAL_FIREWALL");
  if (env == nullptr) return;
  if (strcmp(env, "on") == 0 || strcmp(env, "1") == 0) {
    QalCmd::EnableFirewall(true);
    Log::Msg(Log::Info, "qal/cmd", "firewall on");
  } else if (strcmp(env, "off") != 0 && strcmp(env, "0") != 0) {
    Log::Msg(Log::Error, "qal/cmd", "ZEL_QAL_FIREWALL unusable, firewall off: '%.20s'", env);
  }
}

void FireWall::SetTrustedHosts(uint32_t first, uint32_t second) {
  LoadTrusted();
  uint32_t list[3];
  unsigned n = 0;
  if (first != 0) list[n++] = first;
  if (second != 0) list[n++] = second;
  list[n++] = 0x7F000001u;
  StoreTrusted(list, n);
}

void FireWall::LoadTrustedSetting() {
  LoadTrusted();
  ReadSetting();
}

bool FireWall::SetTrustedList(const char* text) {
  LoadTrusted();
  uint32_t list[TrustedMax];
  unsigned n = 0;
  if (!ParseTrusted(text, list, n)) return false;
  StoreTrusted(list, n);
  return true;
}

bool FireWall::Trusted(const QalDataSender& endpoint) {
  const QalName* peer = endpoint.PeerAddress();
  if (peer == nullptr) return true;
  uint32_t a = 0;
  return QalIpName::Parse(peer->c_str(), a) && TrustedAddress(a);
}

bool FireWall::TrustedAddress(uint32_t a) {
  if (a == 0) return false;
  LoadTrusted();
  unsigned const n = gTrustedCount.load();
  for (unsigned i = 0; i < n && i < TrustedMax; ++i)
    if (gTrusted[i].load() == a) return true;
  return false;
}

Requester FireWall::RequesterOf(const QalDataSender& endpoint) {
  uint64_t const session = endpoint.Session();
  return Requester{session, session != 0 && Trusted(endpoint)};
}

qal_err FireWall::LocalExec(QalDataSender& endpoint, qal_cmd cmd, const QalData& request) {
  if (Enabled() && !Trusted(endpoint)) {
    qal_err err = CheckCommand(endpoint, cmd, request, request.ReadPos());
    if (err != nullptr) return err;
  }
  // The request acts for its client, whatever the thread that runs it
  // worked for before.
  RequesterScope const requester(RequesterOf(endpoint));
  return QalCmd::LocalExecute(endpoint, cmd, request);
}

qal_err FireWall::RemoteExec(QalDataSender& endpoint, const QalData& request) {
  if (Enabled() && !Trusted(endpoint)) {
    // The command behind the path, read as a plain request whose header
    // place is the path's NUL.
    uint32_t pos = 1;
    const char* hops = nullptr;
    if (request.read(pos, "s", &hops)) {
      uint32_t const start = pos - 1;
      QalData inner(const_cast<uint8_t*>(request.Buffer()) + start, request.Length() - start,
                    request.Length() - start);
      qal_cmd const cmd = inner.pop_qalcmd();
      qal_err err = CheckCommand(endpoint, cmd, inner, inner.ReadPos());
      if (err != nullptr) return err;
    }
  }
  return QalCmdRemote::RemoteCall(endpoint, request);
}

// ---------------------------------------------------------------- delegate workers

namespace {

typedef void (*DelegateFn)(void*);
constexpr unsigned RingSize = 2048;
constexpr unsigned MaxArgument = 32;
// A record: length byte, the callback (a whole pointer on every platform),
// the argument bytes.
constexpr unsigned FnSize = sizeof(DelegateFn);
static_assert(FnSize + MaxArgument < 256, "record length must fit its byte");

class Worker {
 public:
  Worker(const char* logName, int priority) : m_log(logName), m_priority(priority) {}

  bool IsCurrent() const {
    pthread_t const t = m_thread.load();
    return m_started.load() && pthread_equal(t, linuxHlpTaskCurrent()) != 0;
  }
  bool Is(pthread_t task) const { return m_started.load() && pthread_equal(m_thread.load(), task) != 0; }

  bool Queue(DelegateFn fn, const void* data, unsigned size) {
    if (size > MaxArgument) {
      Log::Msg(Log::Error, m_log, "argument too big");
      return false;
    }
    Start();
    uint8_t rec[1 + FnSize + MaxArgument];
    rec[0] = static_cast<uint8_t>(FnSize + size);
    memcpy(rec + 1, &fn, FnSize);
    if (size > 0) memcpy(rec + 1 + FnSize, data, size);
    unsigned const n = 1 + FnSize + size;
    bool room = false;
    bool wake = false;
    {
      MutexLock lock(m_mutex);
      // One byte always stays free, so a full ring differs from an empty one.
      unsigned const used = (m_head + RingSize - m_tail) % RingSize;
      room = RingSize - 1 - used >= n;
      if (room) {
        unsigned const first = n < RingSize - m_head ? n : RingSize - m_head;
        memcpy(m_ring + m_head, rec, first);
        memcpy(m_ring, rec + first, n - first);
        m_head = (m_head + n) % RingSize;
        // A busy worker finds the record when it looks again; only a
        // sleeping one needs the semaphore, once for all records until
        // it runs.
        wake = m_sleeping;
        m_sleeping = false;
      }
    }
    if (!room) {
      Dropped();
      return false;
    }
    if (wake) m_sem.Signal();
    return true;
  }

  uint64_t DropCount() const { return m_dropped.load(); }

  void SetSideJob(bool (*step)()) { m_side.store(step); }

  // Nothing is queued: the flag is seen by the worker before it sleeps
  // (under the mutex), and a sleeping worker is woken.
  void WakeSideJob() {
    Start();
    m_sideWanted.store(true);
    bool wake = false;
    {
      MutexLock lock(m_mutex);
      wake = m_sleeping;
      m_sleeping = false;
    }
    if (wake) m_sem.Signal();
  }

 private:
  // Drops are counted; the log gets one line per second at most, telling
  // how many went unlogged since the line before.
  void Dropped() {
    m_dropped.fetch_add(1);
    uint32_t const now = linuxHlpClockMs();
    uint32_t unlogged = 0;
    {
      MutexLock lock(m_mutex);
      if (m_dropLogged && static_cast<int32_t>(now - m_lastDropLog) < static_cast<int32_t>(DropLogMs)) {
        ++m_unloggedDrops;
        return;
      }
      m_dropLogged = true;
      m_lastDropLog = now;
      unlogged = m_unloggedDrops;
      m_unloggedDrops = 0;
    }
    if (unlogged == 0)
      Log::Msg(Log::Error, m_log, "out of buffer space");
    else
      Log::Msg(Log::Error, m_log, "out of buffer space (%u more dropped since the last report)", unlogged);
  }

  void Start() {
    std::call_once(m_once, [this] {
      // Named as it logs: the two workers are told apart in the task list
      // and in the operating system's thread names.
      pthread_t t = linuxHlpTaskCreate(m_log, &Worker::Main, this, 6000, m_priority);
      m_thread.store(t);
      m_started.store(true);
    });
  }

  static void* Main(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    w->m_share.Attach();
    for (;;) w->RunQueued();
    return nullptr;
  }

  // One step of the side job when it is wanted; false when none ran.
  bool RunSideStep() {
    bool (*const step)() = m_side.load();
    if (step == nullptr || !m_sideWanted.exchange(false)) return false;
    m_share.Step();
    if (step()) m_sideWanted.store(true);
    return true;
  }

  // Takes every record queued so far under one hold of the mutex and runs
  // them in order, each within the worker's share of the CPU (without
  // credit it runs them outside the real-time classes), with one step of
  // the side job after each record while that is wanted; sleeps on the
  // semaphore when there is nothing to do.
  void RunQueued() {
    if (m_batchAt >= m_taken) {
      m_batchAt = 0;
      m_taken = 0;
      bool sleep = false;
      {
        MutexLock lock(m_mutex);
        unsigned const used = (m_head + RingSize - m_tail) % RingSize;
        if (used == 0) {
          // Only this thread clears the side job's flag: seen set here, a
          // step runs below.
          sleep = !m_sideWanted.load() || m_side.load() == nullptr;
          m_sleeping = sleep;
        } else {
          unsigned const first = used < RingSize - m_tail ? used : RingSize - m_tail;
          memcpy(m_batch, m_ring + m_tail, first);
          memcpy(m_batch + first, m_ring, used - first);
          m_tail = m_head;
          m_taken = used;
        }
      }
      if (m_taken == 0) {
        if (sleep) {
          m_share.Step();
          m_sem.Wait();
        }
        else
          RunSideStep();
        return;
      }
    }
    while (m_batchAt < m_taken) {
      unsigned const at = m_batchAt;
      unsigned const n = m_batch[at];
      if (n < FnSize || at + 1 + n > m_taken) {   // never written so
        m_batchAt = m_taken;
        return;
      }
      m_share.Step();
      DelegateFn fn;
      memcpy(&fn, m_batch + at + 1, FnSize);
      alignas(std::max_align_t) uint8_t args[MaxArgument];
      if (n > FnSize) memcpy(args, m_batch + at + 1 + FnSize, n - FnSize);
      m_batchAt = at + 1 + n;
      fn(args);
      RunSideStep();
    }
  }

  static constexpr uint32_t DropLogMs = 1000;

  const char* m_log;
  int m_priority;
  Mutex m_mutex;
  // Raised once when a record arrives for a sleeping worker.
  Semaphore m_sem{0, RingSize};
  uint8_t m_ring[RingSize] = {};
  unsigned m_head = 0;   // next byte to write
  unsigned m_tail = 0;   // next byte to read
  bool m_sleeping = false;   // the worker found the ring empty and waits
  uint8_t m_batch[RingSize] = {};   // the records being run (worker only)
  unsigned m_taken = 0;     // bytes in m_batch (worker only)
  unsigned m_batchAt = 0;   // next record in m_batch (worker only)
  QalCpuShare m_share;   // worker only
  std::atomic<bool (*)()> m_side{nullptr};
  std::atomic<bool> m_sideWanted{false};   // the side job has work
  std::atomic<uint64_t> m_dropped{0};
  bool m_dropLogged = false;
  uint32_t m_lastDropLog = 0;
  uint32_t m_unloggedDrops = 0;
  std::once_flag m_once;
  std::atomic<pthread_t> m_thread{};
  std::atomic<bool> m_started{false};
};

// The workers live for the whole process (their threads never end).
Worker& GetWorker(bool high) {
  static Worker* lo = new Worker("qal/delegate-lo", 15);
  static Worker* hi = new Worker("qal/delegate-hi", 35);
  return high ? *hi : *lo;
}

bool RunHere(DelegateFn fn, const void* data, unsigned size) {
  // A copy aligned for any type, as a queued record would give.
  size_t const units = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  std::unique_ptr<std::max_align_t[]> copy(new std::max_align_t[units > 0 ? units : 1]);
  if (size > 0 && data != nullptr) memcpy(copy.get(), data, size);
  fn(copy.get());
  return true;
}

}  // namespace

bool QalDelegate(void (*function)(void*), const void* data, unsigned size, bool high) {
  if (function == nullptr) return false;
  Worker& w = GetWorker(high);
  if (w.IsCurrent()) return RunHere(function, data, size);
  return w.Queue(function, data, size);
}

bool QalDelegateForce(void (*function)(void*), const void* data, unsigned size) {
  if (function == nullptr) return false;
  return GetWorker(false).Queue(function, data, size);
}

uint64_t QalDelegateDropped(bool high) { return GetWorker(high).DropCount(); }

void QalDelegateSetSideJob(bool high, bool (*step)()) { GetWorker(high).SetSideJob(step); }
void QalDelegateWakeSideJob(bool high) { GetWorker(high).WakeSideJob(); }

bool IsQalDelegate(pthread_t task) { return GetWorker(false).Is(task) || GetWorker(true).Is(task); }
bool IsQalDelegateHigh(pthread_t task) { return GetWorker(true).Is(task); }

void QalInstallDelegateHook() { SetZelDelegateHook(&QalDelegate); }
