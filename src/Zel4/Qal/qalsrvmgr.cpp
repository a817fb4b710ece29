// Server manager command 257 and the start-up log.
#include "Zel4/Qal/qalsrvmgr.h"

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "OS/clock.h"
#include "OS/rtc.h"
#include "OS/semaphore.h"
#include "OS/task.h"
#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qalrecords.h"
#include "Zel4/Qal/qalsubcmd.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/moduleinfo.h"
#include "sysutil/USERCMD/appinfo.h"
#include "sysutil/USERCMD/reset.h"
#include "sysutil/USERCMD/usercmd.h"
#include "OS/locks.h"

namespace {

const char* const NotAvailable = "not available";
const char* const ClientNotFound = "client not found";
const char* const ListMode = "list-mode not implemented";
const char* const NoLog = "unspecified error";
const char* const BadLine = "invalid usrcmd input";
const char* const CreateFailed = "rsp-file create failed";
const char* const SetvbufFailed = "rsp-file setvbuf failed";

// ---------------------------------------------------------------- hooks

qal_err NoChildReset(const QalPath&, int) { return NotAvailable; }
qal_err NoTxLog(QalDataSender&, int32_t*) { return ClientNotFound; }
void NoServers(QalData&) {}
bool NoHold(QalDataSender&) { return false; }
void NoRelease(QalDataSender&) {}

std::atomic<QalSrvrManager::ChildReset> gChildReset{&NoChildReset};
std::atomic<QalSrvrManager::TxLogFn> gTxLog{&NoTxLog};
std::atomic<QalSrvrManager::ServerListFn> gServers{&NoServers};
std::atomic<QalSrvrManager::HoldFn> gHold{&NoHold};
std::atomic<QalSrvrManager::ReleaseFn> gRelease{&NoRelease};

std::atomic<uint8_t> gStartup{QalSrvrManager::StartupUnset};
std::atomic<StartupLogBuffer*> gLog{nullptr};

// ---------------------------------------------------------------- bounded output

// Output of a shell line: the first cap bytes are kept, the rest is cut.
struct BoundedOut {
  char* buf;
  size_t cap;
  size_t len = 0;
  bool cut = false;
};

// The output goes to the client with its control bytes, DEL and bytes above
// 7E escaped (line ends kept), as every terminal of the node shows it: the
// client shows it on a terminal of its own. An escape that does not fit
// whole is cut with the rest.
ssize_t BoundedWrite(void* cookie, const char* data, size_t n) {
  BoundedOut& o = *static_cast<BoundedOut*>(cookie);
  for (size_t i = 0; i < n && !o.cut; ++i) {
    char piece[4];
    size_t const len = escape_char(static_cast<unsigned char>(data[i]), piece, EscapeKeep::kLines);
    if (o.cap - o.len < len) {
      o.cut = true;
      break;
    }
    memcpy(o.buf + o.len, piece, len);
    o.len += len;
  }
  // Everything counts as written, so the command never sees an error.
  return static_cast<ssize_t>(n);
}

// ---------------------------------------------------------------- shell line thread

// Shell lines (text from a peer) appear in log lines escaped, whole.
using LineText = escaped_text<4 * QalSrvrManager::LineMax + 1>;

// Runs the shell lines of 257/3 one at a time on a thread of their own, so
// that a long line (a "sleep", a slow command) holds up none of the timed
// jobs; the thread runs at the low job level's priority, never above it.
class UserCmdCall : public Task {
 public:
  static constexpr int Priority = 0;   // the low job level's

  UserCmdCall() : Task("UserCmdCall", Priority, 16000) { ReleaseStart(); }

  // Takes the line for the next run; false while one is pending.
  bool Accept(QalDataSender& client, const char* text, uint8_t header) {
    bool expected = false;
    if (!m_pending.compare_exchange_strong(expected, true)) return false;
    strncpy(m_line, text, sizeof m_line - 1);
    m_line[sizeof m_line - 1] = 0;
    m_client = &client;
    m_header = header;
    m_wake.Signal();
    return true;
  }

  void Main() override {
    for (;;) {
      if (m_wake.Wait() != 0 || !m_pending.load()) continue;
      Run();
    }
  }

 private:
  void Run() {
    QalDataSender& client = *m_client;
    // The line acts for the client that sent it, not for a shell session.
    RequesterScope const requester(FireWall::RequesterOf(client));
    client.LogEvent(Log::Info, "calling usercmd : '%s'", LineText(m_line).c_str());
    QalData* reply = QalData::Create(m_header);
    const char* failure = QalSrvrManager::RunLine(m_line, *reply);
    // The next line is taken before this reply leaves: a client sends it as
    // soon as the reply has come, and this thread may not run again before
    // that. What follows uses no member the next Accept writes.
    m_client = nullptr;
    m_pending.store(false);
    QalCmd::SendAndFreeResponse(nullptr, client, reply);
    client.LogEvent(failure != nullptr ? Log::Error : Log::Info, "usercmd finished (%s)",
                    failure != nullptr ? failure : "success");
    gRelease.load()(client);
  }

  Semaphore m_wake{0, 1};
  std::atomic<bool> m_pending{false};
  // Written by Accept only while no line is pending, read by the thread
  // after the wake-up.
  char m_line[QalSrvrManager::LineMax + 1] = {};
  QalDataSender* m_client = nullptr;
  uint8_t m_header = 0;
};

// Made on the first line and kept for the process (its thread never ends).
UserCmdCall& LineThread() {
  static UserCmdCall* thread = new UserCmdCall;
  return *thread;
}

// ---------------------------------------------------------------- sub-commands

// The reset and the shell line: trusted senders only. A refusal is logged
// with the sender's address and what it asked for.
void LogRefusal(QalDataSender& sender, const char* what, const char* line, const char* why) {
  const QalName* peer = sender.PeerAddress();
  const char* from = peer != nullptr ? peer->c_str() : "?";
  if (line != nullptr)
    sender.LogEvent(Log::Error, "refused %s '%s' from %s%s", what,
                    LineText(line, QalSrvrManager::LineMax).c_str(), from, why);
  else
    sender.LogEvent(Log::Error, "refused %s from %s%s", what, from, why);
}

bool Allowed(QalDataSender& sender, const char* what, const char* line = nullptr) {
  if (FireWall::Trusted(sender)) return true;
  LogRefusal(sender, what, line, "");
  return false;
}

qal_err TxLog(QalSubCall& c) {
  uint8_t asking = 0;
  if (!c.request.read(c.pos, "b", &asking) || asking != QalSrvrManagerSub::AskingClient) return ListMode;
  int32_t counts[3] = {0, 0, 0};
  qal_err err = gTxLog.load()(c.sender, counts);
  if (err != nullptr) return err;
  c.reply->append("iii", counts[0], counts[1], counts[2]);
  return nullptr;
}

qal_err State(QalSubCall& c) {
  c.reply->append("i", static_cast<int32_t>(QalSrvrManager::StartupState()));
  return nullptr;
}

// A reset gets no reply.
qal_err Reset(QalSubCall& c) {
  if (!Allowed(c.sender, "reset")) return qal_err::False;
  int32_t children = 0;
  if (c.pos < c.request.Length() && c.request.read(c.pos, "i", &children) && children == 1) {
    QalSrvrManager::ResetNodeChildren(QalPath::Myself, 1);
    linuxHlpSleep(100);
  }
  ResetSystem(0);
  return nullptr;
}

// The output is the answer, sent later by the shell line thread: a line
// that wants no reply is not run.
qal_err ShellLine(QalSubCall& c) {
  QalDataSender& sender = c.sender;
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  const char* line = nullptr;
  rq.read(pos, "s", &line);
  if ((rq.Header() & QAL_HDR_NOREPLY) != 0) {
    LogRefusal(sender, "usercmd", line, " : no reply wanted");
    return BadLine;
  }
  if (!Allowed(sender, "usercmd", line)) return qal_err::False;
  if (line == nullptr || strlen(line) > QalSrvrManager::LineMax) return BadLine;
  if (!gHold.load()(sender)) return BadLine;
  if (!LineThread().Accept(sender, line, rq.Header())) {
    gRelease.load()(sender);
    return qal_err::False;
  }
  return nullptr;
}

// Sent as a copy of the log message, made under the log's mutex.
qal_err StartupLogCopy(QalSubCall& c) {
  StartupLogBuffer* log = gLog.load();
  if (log == nullptr) return NoLog;
  if (c.request.Header() == QAL_HDR_NOREPLY) return nullptr;
  return log->SendTo(c.sender, c.request.Header()) ? nullptr : qal_err::TransmissionFailed;
}

qal_err Servers(QalSubCall& c) {
  gServers.load()(*c.reply);
  return nullptr;
}

constexpr QalSubCmd Table[] = {
    {QalSrvrManagerSub::GetTxLogData, QalReply::Values, &TxLog},
    {QalSrvrManagerSub::GetStartupComplete, QalReply::Values, &State},
    {QalSrvrManagerSub::ResetNode, QalReply::None, &Reset},
    {QalSrvrManagerSub::UserCmdCall, QalReply::None, &ShellLine},
    {QalSrvrManagerSub::GetStartupLog, QalReply::None, &StartupLogCopy},
    {QalSrvrManagerSub::ServerListConnections, QalReply::Values, &Servers},
};

}  // namespace

// ---------------------------------------------------------------- StartupLogBuffer

Mutex StartupLogBuffer::mAccess;

StartupLogBuffer::StartupLogBuffer(bool attach)
    : Log(Log::Deferred{}), ElogSubscriber(ElogSubscriber::Deferred{}) {
  m_msg = QalData::Create(0);
  m_msg->put_dword(0);
  if (attach) {
    Attach();
    Subscribe();
  }
}

StartupLogBuffer::~StartupLogBuffer() {
  Unsubscribe();
  Detach();
  std::lock_guard<Mutex> g(mAccess);
  QalData::Free(m_msg);
}

uint32_t StartupLogBuffer::Count() const {
  std::lock_guard<Mutex> g(mAccess);
  const uint8_t* b = m_msg->Buffer();
  return (uint32_t{b[1]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 8) | b[4];
}

bool StartupLogBuffer::Accepting() const {
  std::lock_guard<Mutex> g(mAccess);
  return m_accept;
}

// Under mAccess: counts the record and keeps it when it fitted.
void StartupLogBuffer::Take(QalData& msg, uint32_t before) {
  uint8_t* b = msg.Buffer();
  uint32_t n = (uint32_t{b[1]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 8) | b[4];
  ++n;
  b[1] = static_cast<uint8_t>(n >> 24);
  b[2] = static_cast<uint8_t>(n >> 16);
  b[3] = static_cast<uint8_t>(n >> 8);
  b[4] = static_cast<uint8_t>(n);
  if (!msg.IsValid()) {
    msg.SetLength(before);
    m_accept = false;
  }
}

void StartupLogBuffer::Show(timespec const& time, Severity severity, char const* source,
                            char const* text) {
  if (severity != Log::Error && severity != Log::Warning) return;
  std::lock_guard<Mutex> g(mAccess);
  uint32_t const before = m_msg->Length();
  if (m_accept) {
    // Escaped as the log multicast sends it, in the text log's field sizes.
    m_msg->append("b", static_cast<unsigned>(severity) | 0x80u);
    m_msg->append(QalRecord::LogText, static_cast<uint32_t>(time.tv_sec), static_cast<uint32_t>(time.tv_nsec),
                  escaped_text<32>(source).c_str(), escaped_text<128>(text).c_str());
  }
  Take(*m_msg, before);
}

void StartupLogBuffer::Notify(uint32_t time, int module, int type, int code, int count,
                              TagVaList* args) {
  timespec const ts = RealTimeClock::TsFromLocal(time);
  std::lock_guard<Mutex> g(mAccess);
  uint32_t const before = m_msg->Length();
  if (m_accept) {
    m_msg->append("b", static_cast<unsigned>(type) & 0x7Fu);
    m_msg->append(QalRecord::LogEventHead, static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec),
                  static_cast<int32_t>(module), static_cast<int32_t>(code));
    for (int i = 0; args != nullptr && i < count && i < static_cast<int>(Elog::kMaxArgs); ++i) {
      const TagVaList& a = args[i];
      switch (a.tag) {
        case 'f': m_msg->append("br", unsigned{'f'}, a.value.f); break;
        case 'd':
        case 'i': m_msg->append("bi", static_cast<unsigned>(a.tag), a.value.d); break;
        case 's': m_msg->append("bs", unsigned{'s'}, a.value.s != nullptr ? a.value.s : ""); break;
        default: break;
      }
    }
  }
  Take(*m_msg, before);
}

bool StartupLogBuffer::SendTo(QalDataSender& sender, uint8_t header) {
  // Copied under the mutex and sent outside it: a send that posts an event
  // would otherwise wait for itself in Notify.
  QalData* copy = QalData::Create(header, m_msg->Capacity() > QalData::SmallSize);
  {
    std::lock_guard<Mutex> g(mAccess);
    copy->put_bytes(m_msg->Buffer() + 1, m_msg->Length() - 1);
  }
  bool const sent = copy->SendTo(sender);
  QalData::Free(copy);
  return sent;
}

// ---------------------------------------------------------------- QalSrvrManager

uint32_t QalSrvrManager::OutputRoom(uint32_t length, uint32_t capacity) {
  return capacity > ReplyMargin + length ? capacity - ReplyMargin - length : 0;
}

const char* QalSrvrManager::RunLine(const char* line, QalData& reply) {
  char out[QalData::LargeSize];
  uint32_t const room = OutputRoom(reply.Length(), reply.Capacity());
  if (room == 0) {
    reply.append("si", CreateFailed, -2);
    return CreateFailed;
  }
  BoundedOut bounded{out, (room < sizeof out ? room : sizeof out) - 1};
  cookie_io_functions_t const io = {nullptr, &BoundedWrite, nullptr, nullptr};
  FILE* f = fopencookie(&bounded, "w+", io);
  if (f == nullptr) {
    reply.append("si", CreateFailed, -2);
    return CreateFailed;
  }
  if (setvbuf(f, nullptr, _IONBF, 0) != 0) {
    fclose(f);
    reply.append("si", SetvbufFailed, -2);
    return SetvbufFailed;
  }
  char copy[LineMax + 1];
  strncpy(copy, line, LineMax);
  copy[LineMax] = 0;
  int const result = UserCmd::Do(copy, f, f);
  fclose(f);
  out[bounded.len] = 0;
  reply.append("si", out, static_cast<int32_t>(result));
  return nullptr;
}

qal_err QalSrvrManager::ExecuteRequest(QalDataSender& sender, const QalData& request) {
  return QalSubDispatch(Table, sender, request);
}

bool QalSrvrManager::Install() {
  return QalCmdBaseT<QalFamily::SrvrManager>::Install(&QalSrvrManager::ExecuteRequest, 0);
}

void QalSrvrManager::RegisterModules(const char* board, uint16_t boardRevision, const char* bsp,
                                     uint16_t bspVersion) {
  static std::once_flag once;
  std::call_once(once, [=] {
    static appinfo::Info const app = appinfo::Get();
    unsigned const version = ((static_cast<unsigned>(app.major) & 0xFF) << 8) |
                             (static_cast<unsigned>(app.minor) & 0xFF);
    unsigned const build = static_cast<unsigned>(app.build) & 0xFFFF;
    auto hi = [](unsigned v) { return static_cast<uint16_t>((v >> 8) & 0xFF); };
    auto lo = [](unsigned v) { return static_cast<uint16_t>(v & 0xFF); };
    new ModuleInfo(app.name, 0, hi(version), lo(version), hi(build), lo(build));
    new ModuleInfo(board != nullptr ? board : "board", 3, hi(boardRevision), lo(boardRevision));
    new ModuleInfo(bsp != nullptr ? bsp : "bsp", 1, hi(bspVersion), lo(bspVersion));
  });
}

void QalSrvrManager::SetStartupComplete(bool done) {
  gStartup.store(done ? StartupComplete : StartupRunning);
}

uint8_t QalSrvrManager::StartupState() { return gStartup.load(); }

void QalSrvrManager::InitStartupLog() {
  static std::once_flag once;
  std::call_once(once, [] { gLog.store(new StartupLogBuffer(true)); });
}

StartupLogBuffer* QalSrvrManager::StartupLog() { return gLog.load(); }

void QalSrvrManager::SetResetNodeChildren(ChildReset hook) {
  gChildReset.store(hook != nullptr ? hook : &NoChildReset);
}

qal_err QalSrvrManager::ResetNodeChildren(const QalPath& path, int flag) {
  return gChildReset.load()(path, flag);
}

void QalSrvrManager::SetTxLog(TxLogFn hook) { gTxLog.store(hook != nullptr ? hook : &NoTxLog); }

void QalSrvrManager::SetServerList(ServerListFn hook) {
  gServers.store(hook != nullptr ? hook : &NoServers);
}

void QalSrvrManager::SetClientHold(HoldFn hold, ReleaseFn release) {
  gHold.store(hold != nullptr ? hold : &NoHold);
  gRelease.store(release != nullptr ? release : &NoRelease);
}
