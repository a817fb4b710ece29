// Command 257, the server manager: lets a client ask this node about its
// servers and its start-up, read the start-up log, run a maintenance shell
// line and reset the node; its client calls with the lists that read their
// replies (qalsrvmgrcalls.cpp); and the start-up log itself, which collects the
// warnings and errors of the text log and the events of the event log in
// one message from the start of the program until it is full.
//
// Requests (every reply starts with the request's header byte):
//   257/0 b 0            -> i sent, i received, i multicast of the asking
//                           client (the traffic hook); a nonzero byte gives
//                           "list-mode not implemented"
//   257/1                -> i start-up state (0 unset, 1 running, 3 complete)
//   257/2 i children     -> no reply; 1 first resets the child nodes (hook)
//                           and waits 100 ms; then ResetSystem(0)
//   257/3 s line         -> s output, i result; sent later by the thread
//                           "UserCmdCall" (the low job level's priority);
//                           a request that wants no reply (header bit 7)
//                           is refused, since the output is its answer
//   257/4                -> the start-up log: u counter, then the records
//   257/5                -> per server "bss", per client of it "bss" (hook)
//
// Safety: the reset (2) and the shell line (3) run only for trusted senders
// (FireWall::Trusted: this node, or an address of the setting
// ZEL_QAL_TRUSTED, by default the main computer's two fixed addresses and
// 127.0.0.1; see qalcmd.h), whether the firewall is on or off. Others get
// "false returned" and the sender logs "refused reset from <address>" or
// "refused usercmd '<line>' from <address>". A shell line is logged with its
// non-printable bytes escaped (escape_text), being a peer's text.
// The reset goes through the reset-handler chain (ResetSystem), whose board
// reset the simulated platform only records.
//
// Shell line output: written to a bounded stream in memory (unbuffered, so
// every byte reaches the bound at once, whatever stdio would flush), its
// control bytes, DEL and bytes above 7E escaped as "\xHH" (line ends and
// TAB kept, EscapeKeep::kLines): the first OutputRoom(reply) - 1 bytes are
// kept, the rest is cut (an escape whole or not at all); the text and
// its NUL then go into the reply. The stream has no input (reads give end
// of file).
//
// Threads: ExecuteRequest runs on the low delegate worker; the shell line
// on its own thread "UserCmdCall" (made on the first line, at the low job
// level's priority), one at a time, so that no timed job waits for it. The start-up log is filled from the
// log thread and from event posters and read by sub 4, all under one
// mutex. Hook setters, Install and RegisterModules are for start-up.
#pragma once

#include <cstdint>
#include <mutex>

#include "OS/elog.h"
#include "OS/log.h"
#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"
#include "Zel4/Qal/qalresult.h"
#include "OS/locks.h"

// One message (capacity 1440): header 0, a 32-bit big-endian counter of
// every record offered, then the records that fitted:
//   log record (severities 1 and 2 only): b severity | 0x80, u seconds,
//     u nanoseconds, s source, s text (both escaped, as the log multicast
//     sends them);
//   event record: b type (below 128), u seconds, u nanoseconds (the event
//     time on the real-time clock), i module, i code, then per argument its
//     tag byte and value: 'f' r, 'd' and 'i' i, 's' s (untyped arguments
//     are left out).
// The first record that does not fit is cut off again and ends the
// taking of records; the counter goes on counting.
class StartupLogBuffer : public Log, public ElogSubscriber {
 public:
  // attach: shown the text log and the event log from now on. A detached
  // buffer takes only what is given to Show and Notify directly.
  explicit StartupLogBuffer(bool attach);
  ~StartupLogBuffer() override;

  void Show(timespec const& time, Severity severity, char const* source,
            char const* text) override;
  void Notify(uint32_t time, int module, int type, int code, int count, TagVaList* args) override;

  uint32_t Count() const;
  bool Accepting() const;
  // Sends a copy of the whole message, taken under the mutex, with the
  // given header byte; false when the send was refused.
  bool SendTo(QalDataSender& sender, uint8_t header);

  static Mutex mAccess;   // guards every buffer's message

 private:
  void Take(QalData& record, uint32_t before);
  QalData* m_msg;
  bool m_accept = true;
};

// 257/GetTxLogData: the server's side of the asking client.
class SrvrTxLogData : public TxLogData {
 public:
  using TxLogData::TxLogData;
};

// One record of the start-up log.
struct QalLogMessage {
  static constexpr unsigned MaxArgs = 5;
  struct Arg {
    char tag;            // 'f' real, 'd'/'i' integer, 's' text; other: unknown
    double real;         // 'f'
    int32_t integer;     // 'd', 'i'
    const char* text;    // 's' (into the reply)
  };
  bool event;           // false: text-log record
  uint8_t level;        // text log: severity 0..3; event: its type
  uint32_t seconds;
  uint32_t nanoseconds;
  const char* source;   // text log
  const char* text;     // text log
  int32_t unit;         // event
  int32_t code;         // event
  unsigned argc;        // event: arguments held (at most MaxArgs)
  Arg args[MaxArgs];
};

// 257/GetStartupLog: the counter of records offered to the log, then the
// records.
class LogList : public StackResult {
 public:
  using StackResult::StackResult;
  // Every record offered, kept or not; 0 without a valid reply.
  uint32_t NumberOfMsgs() const;
  // The next record; false at the end or when the reply cannot be read
  // ("decode error"). Arguments behind the fifth are read and dropped; an
  // argument of an unknown tag is kept with that tag and ends the list
  // (its value cannot be skipped).
  bool GetMessage(uint32_t& pos, QalLogMessage& message) const;
};

// 257/ServerListConnections: per server a byte (online + 2), port,
// address; behind each server its clients, each a byte (online), port,
// address.
class ServerConnList : public StackResult {
 public:
  using StackResult::StackResult;
  bool get_next(uint32_t& pos, const char*& port, const char*& address, bool& online,
                bool& isServer) const;
};

class QalSrvrManager {
 public:
  enum : uint8_t { StartupUnset = 0, StartupRunning = 1, StartupComplete = 3 };
  // Longest shell line taken (a line of 64 characters is refused).
  static constexpr unsigned LineMax = 63;
  // Reply room the shell output leaves free.
  static constexpr uint32_t ReplyMargin = 100;

  static qal_err ExecuteRequest(QalDataSender& sender, const QalData& request);
  // Installs command 257 at priority 0 (low delegate worker).
  static bool Install();
  // Registers, once, the module records of the application (category 0,
  // version: high and low byte of major << 8 | minor, then of the build
  // number), of the board (category 3, its name, the high and low byte of
  // its revision) and of the board support (category 1, name and 16-bit
  // version split the same way). Names must live for the process.
  static void RegisterModules(const char* board, uint16_t boardRevision, const char* bsp,
                              uint16_t bspVersion);

  // Start-up state: 3 when done, else 1; 0 until called.
  static void SetStartupComplete(bool done);
  static uint8_t StartupState();

  // Makes the start-up log once (attached); later calls do nothing.
  static void InitStartupLog();
  static StartupLogBuffer* StartupLog();   // null before InitStartupLog

  // Resets the child nodes behind path (hops); the default does nothing
  // and answers "not available".
  typedef qal_err (*ChildReset)(const QalPath& path, int flag);
  static void SetResetNodeChildren(ChildReset hook);   // null: the default
  static qal_err ResetNodeChildren(const QalPath& path, int flag);

  // Traffic of the client behind sender in the last completed period:
  // bytes sent, received, multicast. The default answers "client not
  // found".
  typedef qal_err (*TxLogFn)(QalDataSender& sender, int32_t counts[3]);
  static void SetTxLog(TxLogFn hook);

  // Appends the server list of 257/5; the default appends nothing.
  typedef void (*ServerListFn)(QalData& reply);
  static void SetServerList(ServerListFn hook);

  // A shell line runs later, so the requester must stay valid: hold keeps
  // the client connection behind sender alive and answers true (false: no
  // client connection, the line is refused with "invalid usrcmd input");
  // release lets it go after the reply. The default holds nothing.
  typedef bool (*HoldFn)(QalDataSender& sender);
  typedef void (*ReleaseFn)(QalDataSender& sender);
  static void SetClientHold(HoldFn hold, ReleaseFn release);

  // Bytes of shell output a reply of the given length and capacity takes,
  // with the NUL: capacity - ReplyMargin - length (0 when none).
  static uint32_t OutputRoom(uint32_t length, uint32_t capacity);
  // Runs a shell line with its output in a bounded memory stream of room
  // bytes (with the NUL) and appends "si" (output, result) to reply, or on
  // failure the failure text and -2. Returns null or the failure text.
  static const char* RunLine(const char* line, QalData& reply);

  // Client calls of 257 on the node of path (qalsrvmgrcalls.cpp): they
  // block the calling thread until the reply or the time-out of its
  // priority (QalReplyTimeout), on any thread but the transports'
  // receiving threads.
  // 257/1: runs = bit 0, complete = bit 1 of the state; false (both false)
  // when no integer came back.
  static bool GetStartupComplete(const QalPath& path, bool& runs, bool& complete);
  // 257/2 with the flag ("bi"), sent without waiting for a reply; the
  // result of sending.
  static qal_err ResetNode(const QalPath& path, bool children);
  static SrvrTxLogData GetTxLogData(const QalPath& path);   // 257/0, byte 0
  static LogList GetStartupLog(const QalPath& path);        // 257/4
  static ServerConnList ServerListConnections(const QalPath& path);   // 257/5
};
