// QAL command table and dispatch: every request a server receives is run
// through one global table of handlers (commands 0..264), either at once in
// the receiving thread or on one of two delegate workers; failures go back
// to the requester as two-byte error replies; requests that carry a node
// path are checked by the firewall and handed on one hop.
//
// What the endpoint layer provides (it is built above this file):
// - reply targets: classes derived from QalDataSender (qaldata.h), whose
//   PeerAddress and LogEvent give the firewall the peer's address and the
//   dispatcher a place to log;
// - the response hook (SetResponseHook): replies arriving on its server
//   connections, given to HandleIncoming(endpoint, reply), reach it;
// - the forward hook (SetForwardHook): sends the view of a forwarded request
//   on the server connection named by the path's first byte and relays the
//   reply (RelayHeader, SendConnectionLost help with that).
// Until a hook is installed it answers "client handler unavailable".
//
// Threads: Install, the hook setters and SetTrustedHosts are for start-up
// (the table is read without a lock afterwards). HandleRequest and
// HandleIncoming run in the transports' receiving threads; handlers of
// priority 0 and 1 run on the delegate workers. EnableFirewall may be
// called from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "OS/cpushare.h"
#include "OS/requester.h"
#include "Zel4/Qal/qaldata.h"

// Result of a command: null for success, else an error text. The wire code
// of an error is found from the text: 1 "false returned", 2 "cmd not
// found", 3 "server not found", 4 "cmd transmission failed", 5 any other
// text. Codes 3 and above are fatal (logged by the dispatcher).
class qal_err {
 public:
  static const char* const False;                // "false returned"
  static const char* const CmdNotFound;          // "cmd not found"
  static const char* const ServerNotFound;       // "server not found"
  static const char* const TransmissionFailed;   // "cmd transmission failed"

  constexpr qal_err() = default;
  constexpr qal_err(std::nullptr_t) {}
  constexpr qal_err(const char* text) : m_text(text) {}
  // Null for true, "false returned" for false.
  explicit qal_err(bool ok) : m_text(ok ? nullptr : False) {}

  operator const char*() const { return m_text; }
  const char* text() const { return m_text; }
  uint8_t error_code() const;
  bool is_fatal() const { return error_code() >= 3; }

 private:
  const char* m_text = nullptr;
};

// Dispatch priority: 0 low delegate worker, 1 high delegate worker, 2 in
// the receiving thread.
typedef uint8_t qal_pri;

// A request handler: the reply target and the request, whose read position
// lies behind the command number. A command family runs its sub-commands
// through its table (QalSubDispatch, qalsubcmd.h), which makes, sends and
// frees the reply; a handler without sub-commands builds its reply with
// QalData::Create(request.Header()) and ends with SendAndFreeResponse.
typedef qal_err (*QalHandler)(QalDataSender& sender, const QalData& request);

class QalCmd {
 public:
  // Fills the entry of cmd (0..264) with the handler and priority 1 when
  // pri is nonzero, else 0 (installed commands never run in the receiving
  // thread). False for a number out of range.
  static bool Install(qal_cmd cmd, QalHandler handler, qal_pri pri);
  // The entry's priority; 2 for numbers above 264.
  static qal_pri LookupHandlerPri(qal_cmd cmd);
  static void EnableFirewall(bool on);

  // A request that arrived at a server: pops the command number (265 for a
  // request with a node path), chooses the priority (1 becomes 2 when no
  // reply is wanted) and dispatches it. The request must stay valid while
  // the call runs; a delegate worker takes its own lock (or pooled copy).
  static void HandleRequest(QalDataSender& endpoint, QalData& request);
  // Dispatches a request (cmd 0..265) or a reply (cmd -1) at a priority:
  // 0 and 1 queue it to a worker, 2 runs it here. A failed request gets
  // the error reply {header | 0x80, code} unless its header has bit 7; a
  // fatal error is logged on the endpoint with "cmd handle : %s".
  static void HandleIncoming(qal_pri pri, int cmd, QalDataSender& endpoint, const QalData& data);
  // A reply that arrived on a server connection: to the response hook, on
  // the low worker when the header is (x & 0xC0) == 0x40, else at once.
  static void HandleIncoming(QalDataSender& endpoint, const QalData& reply);

  // Calls the handler of cmd; "cmd not found" above 264 or without handler.
  static qal_err LocalExecute(QalDataSender& sender, qal_cmd cmd, const QalData& request);
  // Sends the reply when err is null and its header is not exactly 0x80 (a
  // request that wants no reply gets none); a refused send gives "cmd
  // transmission failed". Always frees the reply (reply is cleared).
  static qal_err SendAndFreeResponse(qal_err err, QalDataSender& sender, QalData*& reply);

  // Client calls (qalclient.cpp): runs cmd on the node of path and waits
  // for its reply, with a time-out by the calling thread's priority (above
  // 30: 200 ms, 21..30: 4000 ms, below: 16000 ms). Path {0} runs the
  // handler at once in the calling thread. reply receives a locked reply
  // (the caller frees it) when the reply carries data; number receives the
  // one decoded value; with neither (null) no reply is wanted and the call
  // returns once the request is sent. The arguments follow the format
  // letters of QalData::append; the array form takes QalData::append_array's
  // letters. Any thread but the receiving transport threads.
  static qal_err Execute(const QalPath& path, qal_cmd cmd, QalData** reply, const char* format, ...);
  static qal_err Execute(const QalPath& path, qal_cmd cmd, QalNum* number, const char* format, ...);
  static qal_err Execute(const QalPath& path, qal_cmd cmd, std::nullptr_t, const char* format, ...);
  static qal_err ExecuteV(const QalPath& path, qal_cmd cmd, QalData** reply, QalNum* number,
                          const char* format, va_list args);
  static qal_err Execute(const QalPath& path, qal_cmd cmd, QalData** reply, QalNum* number,
                         const char* format, const QalArg* values);

  typedef qal_err (*ResponseHook)(QalDataSender& connection, const QalData& reply);
  // Sends view (a wrapped view of the request, header place first) on the
  // server connection path[0] with a new header byte, and relays the reply
  // to requester; header is the requester's header byte.
  typedef qal_err (*ForwardHook)(QalDataSender& requester, uint8_t header, const QalPath& path,
                                 QalData& view);
  // Install a hook (null: the default); each returns the hook before.
  static ResponseHook SetResponseHook(ResponseHook hook);
  static ForwardHook SetForwardHook(ForwardHook hook);
};

// The outcome of one client call that wants the reply message: the error
// and the locked reply (null when the call failed or the reply held nothing
// after its header). Owns the lock: it is freed by the destructor; a
// QalRes can be moved, not copied. One thread uses a result at a time.
class QalRes {
 public:
  QalRes() = default;   // no call made: no error, no reply
  // Takes over the lock on reply (may be null).
  QalRes(qal_err err, QalData* reply) : m_err(err), m_reply(reply) {}
  QalRes(QalRes&& other) noexcept;
  QalRes& operator=(QalRes&& other) noexcept;
  QalRes(const QalRes&) = delete;
  QalRes& operator=(const QalRes&) = delete;
  ~QalRes();

  qal_err error() const { return m_err; }
  // A reply is held and the call succeeded.
  bool valid() const { return m_reply != nullptr && m_err == nullptr; }
  // The reply, or an empty message (length 0) when not valid. Read it with
  // the readers that take a position.
  const QalData& data() const;
  operator const QalData&() const { return data(); }

 private:
  qal_err m_err;
  QalData* m_reply = nullptr;
};

// Install and client calls for one fixed command number. The calls are
// those of QalCmd::Execute (same threads, time-outs and path rules) with
// the family number filled in.
template <qal_cmd N>
class QalCmdBaseT {
 public:
  static_assert(N < QAL_CMD_COUNT, "command number out of range");
  static bool Install(QalHandler handler, qal_pri pri) { return QalCmd::Install(N, handler, pri); }

  // Wants the reply message.
  static QalRes ExecuteV(const QalPath& path, const char* format, va_list args) {
    QalData* reply = nullptr;
    qal_err const err = QalCmd::ExecuteV(path, N, &reply, nullptr, format, args);
    if (err != nullptr) QalData::Free(reply);
    return QalRes(err, reply);
  }
  static QalRes Execute(const QalPath& path, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    QalRes res = ExecuteV(path, format, ap);
    va_end(ap);
    return res;
  }
  // Array form (the letters of QalData::append_array), one entry per
  // letter. Takes an array, not a pointer, so that a literal 0 given as the
  // first value of the list form can never select it.
  template <size_t K>
  static QalRes Execute(const QalPath& path, const char* format, const QalArg (&values)[K]) {
    QalData* reply = nullptr;
    qal_err const err = QalCmd::Execute(path, N, &reply, nullptr, format, values);
    if (err != nullptr) QalData::Free(reply);
    return QalRes(err, reply);
  }
  // mode: where the one number of the reply goes; null wants no reply (the
  // call returns once the request is sent). Only the error comes back.
  static qal_err Execute(const QalPath& path, QalNum* mode, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    qal_err const err = QalCmd::ExecuteV(path, N, nullptr, mode, format, ap);
    va_end(ap);
    return err;
  }
  static qal_err Execute(const QalPath& path, std::nullptr_t, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    qal_err const err = QalCmd::ExecuteV(path, N, nullptr, nullptr, format, ap);
    va_end(ap);
    return err;
  }
  // The one number of the reply; invalid when the call failed or the reply
  // held no number.
  static QalNum ExecuteNum(const QalPath& path, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    QalNum n;
    qal_err const err = QalCmd::ExecuteV(path, N, nullptr, &n, format, ap);
    va_end(ap);
    return err == nullptr ? n : QalNum();
  }
};

// Forwarding of requests with a node path, one hop per node.
class QalCmdRemote {
 public:
  // Reads the path at byte 1 and finds where the message to send on
  // starts: at byte 1 when hops follow the first one, else at byte 2 (the
  // path's NUL is the new header place). "invalid passthrough request"
  // when the path has no NUL or nothing follows the header place.
  static qal_err PrepareForward(const QalData& request, QalPath& path, uint32_t& offset);
  // The checked path of a request with a node path into the forward hook.
  static qal_err RemoteCall(QalDataSender& endpoint, const QalData& request);
  // Header of a relayed reply: its bits 5-7, the requester's id.
  static uint8_t RelayHeader(uint8_t reply, uint8_t requester) {
    return static_cast<uint8_t>((reply & 0xE0) | (requester & QAL_HDR_TXID));
  }
  // Tells a requester that the connection of its forwarded request was
  // lost: {header | 0x80, 4}; true when sent.
  static bool SendConnectionLost(QalDataSender& requester, uint8_t header);
  // Logs "cmd exec (<thread>) : <text>" on the endpoint, or under
  // "qal/cmd" without one.
  static void LogExec(QalDataSender* endpoint, int severity, const char* text);
};

// The firewall: while enabled, requests from untrusted peers may not run
// the sub-commands that change state: command 0 only reads (sub-commands 0
// and 3; others log "signal-write currently blocked"), command 1 refuses
// taking, writing, negotiating and notifying (0 to 3), command 257 refuses
// the reset (2) and the shell line (3), command 258 refuses creating a
// device (4) and subscribing (5), command 256 making (3) and removing (4) a
// server connection and resetting the nodes behind them (6), 260 setting a
// factor (2), 261 setting a linear curve's parameter (1), 262 starting (3)
// and stopping (4) a calibration (these log "cmd <n>/<sub> currently
// blocked" on the endpoint, whose log source names the sender's address);
// all answer "false returned". Requests with a node path are
// checked by the command inside them.
//
// Trusted peers: targets without a peer address (this node), and the
// addresses of the setting ZEL_QAL_TRUSTED, read once on first use: a
// comma-separated list of dotted IPv4 addresses (at most 8), for example
// ZEL_QAL_TRUSTED="172.16.0.1,172.16.1.1,127.0.0.1". Unset or unusable
// (logged) it gives the main computer's two fixed addresses MainComputerA
// and MainComputerB and the loopback address 127.0.0.1. The list is also
// what the server manager asks before it resets the node or runs a shell
// line, whether the firewall is on or off.
class FireWall {
 public:
  static constexpr unsigned TrustedMax = 8;
  static constexpr uint32_t MainComputerA = 0xAC100001u;   // 172.16.0.1
  static constexpr uint32_t MainComputerB = 0xAC100101u;   // 172.16.1.1

  static qal_err LocalExec(QalDataSender& endpoint, qal_cmd cmd, const QalData& request);
  static qal_err RemoteExec(QalDataSender& endpoint, const QalData& request);
  // Makes the list the two addresses (a.b.c.d as (a << 24) | ...; 0 none)
  // and loopback.
  static void SetTrustedHosts(uint32_t first, uint32_t second);
  // Makes the list the addresses of text (the form of ZEL_QAL_TRUSTED);
  // false (list unchanged) when text is not of that form.
  static bool SetTrustedList(const char* text);
  // Reads the setting ZEL_QAL_TRUSTED again (it is read once on first use
  // by itself).
  static void LoadTrustedSetting();
  static bool Trusted(const QalDataSender& endpoint);
  // An IPv4 address (host order) on the list.
  static bool TrustedAddress(uint32_t ipv4);
  static bool Enabled();
  // Whom a request of the endpoint acts for: its client session, admitted
  // when the endpoint is trusted. LocalExec runs every request under it.
  static Requester RequesterOf(const QalDataSender& endpoint);
  // The state at start: the setting ZEL_QAL_FIREWALL "on" (or "1")
  // switches it on, "off" (or "0") and no setting leave it off (a board
  // whose supervision follows the cabinet's mode switches it later);
  // another value is logged and leaves it off. Start-up calls it once.
  static void ApplyStartSetting();
};

// Runs function on a copy of the size bytes at data on the high or low
// delegate worker ("qal/delegate-hi" and "qal/delegate-lo", priorities 35
// and 15, made on first use). On that worker itself it runs at once and
// returns true; otherwise queues the copy (at most 32 bytes) and returns
// true, or logs "argument too big" / "out of buffer space" and returns false. The function gets a
// pointer to the copy, aligned for any type. Any thread.
bool QalDelegate(void (*function)(void*), const void* data, unsigned size, bool high);
// Queues to the low worker, also when called on it.
bool QalDelegateForce(void (*function)(void*), const void* data, unsigned size);
// A side job of a worker: one step function per worker, set once at
// start-up, that the worker runs one step at a time between the records of
// its ring (within its share of the CPU) from the moment it is woken for it
// until a step returns false. Waking it queues nothing and cannot fail, so
// work handed over this way (a lost client's clean-up) is never lost to a
// full ring; what the job has to do lies in its own lists. Any thread.
void QalDelegateSetSideJob(bool high, bool (*step)());
void QalDelegateWakeSideJob(bool high);
// True for the two worker threads.
bool IsQalDelegate(pthread_t task);
// True for the high worker alone (the one that runs endpoint events).
bool IsQalDelegateHigh(pthread_t task);
// Records the high or low worker refused for want of room ("out of buffer
// space") since the start. Each is counted; the log shows one line per
// second at most, with the number of drops it did not show.
uint64_t QalDelegateDropped(bool high);
// Makes the device domain's delegation (ZelDelegate) run on these workers;
// called once from start-up.
void QalInstallDelegateHook();

// ---------------------------------------------------------------- CPU shares
//
// The threads that peers can keep busy (the IP task and the two delegate
// workers) each run within a share of the CPU (CpuShare), so that no
// request rate can use up the real-time budget of the processor and stop
// the regulator: beyond its share a thread goes on outside the real-time
// classes until its credit is back, behind every real-time thread but never
// paused while the CPU has time to spare. The IP task keeps its sockets
// drained at any rate: what it will not serve (malformed or empty
// datagrams, unknown senders beyond the client caps) it throws away at
// once, and while it is outside its class it serves the requests of trusted
// senders and of known clients first. What is shed is counted
// (QalShedCounts, the shell command "ipwd") and logged once when shedding
// starts and once when it ends: requests the dispatcher cannot queue are
// refused ("server busy"), datagrams a full socket could not hold are
// dropped by the kernel, datagrams not served are discarded.
//
// The share is the setting ZEL_QAL_CPU_SHARE, in percent of one CPU per
// thread (1 to 100; 100 leaves the threads at their priorities); default 5.
// Beyond its share a thread still serves on an idle CPU, so a small share
// costs an idle node nothing; what it bounds is the real-time time that
// request rates can take, which must stay within the real-time budget also
// where several nodes share the CPUs (nine nodes on two CPUs take 27 such
// threads: at 15 % each they would exceed the budget and stop every
// real-time thread, the regulators among them).
class QalCpuShare : public CpuShare {
 public:
  static constexpr unsigned DefaultPercent = 5;

  // The thread it shares attaches it (CpuShare::Attach).
  QalCpuShare() : CpuShare(SettingPercent()) {}
  // Account() that counts the thread's departures from its class.
  bool Step();

  // The setting ZEL_QAL_CPU_SHARE (read once).
  static unsigned SettingPercent();

 private:
  uint64_t m_counted = 0;   // departures counted in QalShedCounts
};

// What the QAL server has shed since the start.
struct QalShedCounts {
  uint64_t refused;    // requests and replies the workers could not take
  uint64_t dropped;    // datagrams the server sockets dropped, full
  uint64_t discarded;  // datagrams read and not served (malformed, empty, beyond the caps)
  uint64_t outside;    // times a server thread left its class for its share
  uint32_t pending;    // dispatcher jobs queued on the workers now
};
QalShedCounts QalShedCountsGet();
// Adds datagrams dropped by a server socket (the IP task's count).
void QalShedDropped(uint32_t datagrams);
// Counts datagrams a server read and threw away unserved.
void QalShedDiscarded(uint32_t datagrams);
// Logs the end of shedding once nothing was shed for a second; the IP
// task calls it from its tick.
void QalShedCheckEnd();
// Jobs of the dispatcher each worker holds at most (queued and running);
// beyond that, requests are refused.
constexpr unsigned QalMaxPendingJobs = 32;
// Of those, the last places are kept for trusted senders: a flood of other
// senders' requests does not get their requests refused.
constexpr unsigned QalTrustedPendingJobs = 8;
