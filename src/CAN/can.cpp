// CAN controllers: the receive-id table and the controller over the
// platform's CAN port.
#include "CAN/can.h"

#include <cctype>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <mutex>
#include <string>

#include "OS/clock.h"
#include "OS/log.h"
#include "lib/core/lang/dstr.h"
#include "lib/core/sys/system.h"

namespace {

// Each constructed controller takes the next number, starting at 0; the count never goes down, so
// a destroyed controller's number is not given out again.
std::atomic<int> controllerCount{0};

// The list of published controllers, newest first.
Mutex& ListMutex() {
  // A function-local static is built on first use, so controllers constructed or destroyed during
  // static initialisation or teardown still find the lock.
  static Mutex m;
  return m;
}
// Head of a singly linked list chained through each controller's next; Publish pushes at the front
// and the destructor unlinks.
CAN_CONTROLLER* smFirst = nullptr;   // under ListMutex()

// Also the least time between two reopen attempts in Reopen.
constexpr uint32_t kFailReportMs = 1000;   // at most one read-failure frame per this time
// With a negative (wait for ever) timeout, ReadFailed sleeps at most this long, so the caller's
// loop retries the port.
constexpr int32_t kFailWaitForEverMs = 1000;

// Interface names that may stand in a shell line: letters, digits, ".", "-", "_".
bool PlainName(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!isalnum(static_cast<unsigned char>(*s)) && *s != '.' && *s != '-' && *s != '_') return false;
  return true;
}

// 64-bit monotonic milliseconds, used for Read's remaining wait, where the 32-bit linuxHlpClockMs
// could wrap.
int64_t RealMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// ---------------------------------------------------------------- CAN_CONTROLLER

CAN_CONTROLLER::CAN_CONTROLLER(const char* n) : number(controllerCount.fetch_add(1)) {
  // Every id starts with a count of 0: nothing is received until set_receive_id or
  // open_receive_ids.
  for (auto& c : AllocationTable) c.store(0, std::memory_order_relaxed);
  snprintf(name, sizeof name, "%s", n ? n : "unknown");
}

CAN_CONTROLLER::~CAN_CONTROLLER() {
  std::lock_guard<Mutex> lk(ListMutex());
  if (!published) return;
  // Walking a pointer-to-pointer lets one step unlink both the head and an inner node; an
  // unpublished controller is never in the list and skips the walk.
  for (CAN_CONTROLLER** p = &smFirst; *p; p = &(*p)->next) {
    if (*p == this) {
      *p = next;
      break;
    }
  }
}

void CAN_CONTROLLER::Publish() {
  std::lock_guard<Mutex> lk(ListMutex());
  // A second Publish does nothing, so the list never holds a controller twice.
  if (published) return;
  next = smFirst;
  smFirst = this;
  published = true;
}

void CAN_CONTROLLER::ForEach(const std::function<void(CAN_CONTROLLER&)>& fn) {
  std::lock_guard<Mutex> lk(ListMutex());
  // fn runs with the list lock held, so calling Publish or deleting a controller from fn takes
  // that same lock again.
  for (CAN_CONTROLLER* c = smFirst; c; c = c->next) fn(*c);
}

bool CAN_CONTROLLER::set_expedited_message_server(uint32_t id, CAN_MESSAGE_SERVER* server) {
  std::lock_guard<Mutex> lk(mx);
  // While an id is held, only clearing that same id succeeds: set(0x100, s) succeeds, then
  // set(0x200, t) and set(0x100, t) fail, and set(0x100, nullptr) clears it.
  if (expeditedId != 0 && (id != expeditedId || server)) return false;
  expeditedServer = server;
  expeditedId = server ? id : 0;
  return true;
}

uint32_t CAN_CONTROLLER::ExpeditedId() const {
  std::lock_guard<Mutex> lk(mx);
  return expeditedId;
}

CAN_MESSAGE_SERVER* CAN_CONTROLLER::ExpeditedServer() const {
  std::lock_guard<Mutex> lk(mx);
  return expeditedServer;
}

void CAN_CONTROLLER::DeliverExpedited(const CAN_MESSAGE& message) {
  std::lock_guard<Mutex> lk(mx);
  // consume_data runs under the controller's lock mx.
  if (expeditedServer != nullptr && expeditedId != 0 && message.id == expeditedId)
    expeditedServer->consume_data(message);
}

void CAN_CONTROLLER::set_filter_seed(uint32_t a, uint32_t b) {
  std::lock_guard<Mutex> lk(mx);
  filterSeed[0] = a;
  filterSeed[1] = b;
}

void CAN_CONTROLLER::set_receive_id(uint32_t id) {
  if (id > CAN_MAX_ID) return;
  std::lock_guard<Mutex> lk(mx);
  // Ids are reference-counted, and only the 0 to 1 step adds the id to the filter; the count is 8
  // bits wide, so 256 sets without a release bring it back to 0.
  uint8_t count = AllocationTable[id].load(std::memory_order_relaxed);
  AllocationTable[id].store(static_cast<uint8_t>(count + 1), std::memory_order_relaxed);
  if (count == 0) add_to_filter(id);
}

void CAN_CONTROLLER::release_receive_id(uint32_t id) {
  if (id > CAN_MAX_ID) return;
  std::lock_guard<Mutex> lk(mx);
  uint8_t count = AllocationTable[id].load(std::memory_order_relaxed);
  // Releasing an id whose count is 0 is ignored; only the 1 to 0 step removes it from the filter,
  // so two sets and one release leave the id received.
  if (count == 0) return;
  AllocationTable[id].store(static_cast<uint8_t>(count - 1), std::memory_order_relaxed);
  if (count == 1) remove_from_filter(id);
}

void CAN_CONTROLLER::open_receive_ids() {
  std::lock_guard<Mutex> lk(mx);
  open_filter();
  // The filter is opened and every count then rises by one, so an id set once before goes to 2 and
  // stays in the filter after its own release.
  for (auto& c : AllocationTable)
    c.store(static_cast<uint8_t>(c.load(std::memory_order_relaxed) + 1), std::memory_order_relaxed);
}

void CAN_CONTROLLER::reset_receive_ids() {
  std::lock_guard<Mutex> lk(mx);
  reset_filter();
  for (auto& c : AllocationTable) c.store(0, std::memory_order_relaxed);
  // The expedited server pointer is left in place, but DeliverExpedited needs a nonzero id, so
  // nothing more is delivered to it.
  expeditedId = 0;
}

void CAN_CONTROLLER::reset() {
  reset_receive_ids();
  reset_controller();
}

bool CAN_CONTROLLER::IsReceiving(uint32_t id, bool* hardware) {
  if (id > CAN_MAX_ID) {
    if (hardware) *hardware = false;
    return false;
  }
  // Without a hardware pointer only the count answers; with one, the port's own filter is asked
  // too and either source counts as receiving.
  bool counted = AllocationTable[id].load(std::memory_order_relaxed) != 0;
  if (!hardware) return counted;
  *hardware = is_receiving(id);
  return *hardware || counted;
}

// ---------------------------------------------------------------- CanSockContr

CanSockContr::CanSockContr(const char* interfaceName)
    : CAN_CONTROLLER(interfaceName), portName(interfaceName ? interfaceName : ""), wake(0, 1) {
  std::string error;
  errno = 0;
  port = zelplat::CanPort::Open(interfaceName, &error);
  if (!port) {
    // A failed open does not stop construction: the errno (ENODEV when open left none) is kept for
    // ReadFailed and Write, and Read later retries through Reopen.
    openErrno = errno ? errno : ENODEV;
    Log::Msg(Log::Error, "CAN", "Can#%d : open %s failed: %s (trying again)", Number(), Name(), error.c_str());
  }
  live.store(port.get(), std::memory_order_release);
  // Starting the reopen clock now makes the first retry wait kFailReportMs.
  lastReopenMs = linuxHlpClockMs();
  Publish();
}

CanSockContr::~CanSockContr() = default;

void CanSockContr::Close() {
  // closed is set before the port is closed and wake is signalled, so a reader that is woken or
  // whose Receive ends sees it and stops.
  closed = true;
  if (zelplat::CanPort* p = live.load(std::memory_order_acquire)) p->Close();
  wake.Signal();
}

bool CanSockContr::Reopen() {
  const uint32_t now = linuxHlpClockMs();
  // The signed difference stays right across wraparound: last 0xFFFFFF00 and now 5 give 261.
  if (closed || static_cast<int32_t>(now - lastReopenMs) < static_cast<int32_t>(kFailReportMs)) return false;
  lastReopenMs = now;
  std::string error;
  std::unique_ptr<zelplat::CanPort> opened = zelplat::CanPort::Open(portName.c_str(), &error);
  if (!opened) return false;
  port = std::move(opened);
  live.store(port.get(), std::memory_order_release);
  // A Close that came meanwhile closes the new port too.
  if (closed) port->Close();
  Log::Msg(Log::Info, "CAN", "Can#%d : %s opened", Number(), Name());
  return true;
}

bool CanSockContr::ReadFailed(CAN_MESSAGE& message, int err, int32_t timeoutMs) {
  // At most one pseudo error frame per kFailReportMs, and the first failure always reports:
  // failures at 0, 300 and 1200 ms give frames at 0 and 1200, while the one at 300 waits on wake
  // and returns false.
  readFailures++;
  uint32_t now = linuxHlpClockMs();
  if (!failReported || static_cast<int32_t>(now - lastFailReportMs) >= static_cast<int32_t>(kFailReportMs)) {
    failReported = true;
    lastFailReportMs = now;
    message = CAN_MESSAGE();
    message.id = CAN_PSEUDO_ERROR;
    message.length = 2;
    message.data[0] = CAN_ERROR_READ;
    message.data[1] = static_cast<uint8_t>(err);
    return true;
  }
  if (timeoutMs != 0 && !closed) wake.Wait(timeoutMs < 0 ? kFailWaitForEverMs : timeoutMs);
  return false;
}

bool CanSockContr::MatchesEcho(const zelplat::CanFrame& f) {
  // A lock-free first check rejects most frames; the id is checked again under echoMx because
  // Write may be replacing the awaited echo.
  if (echoId.load(std::memory_order_acquire) != f.id) return false;
  std::lock_guard<Mutex> lk(echoMx);
  if (echoId.load(std::memory_order_relaxed) != f.id || echoLength != f.len ||
      memcmp(echoData, f.data, f.len) != 0)
    return false;
  // Marks the echo as taken and stops receiving own frames, so one Write with an echo request
  // takes one echo.
  echoId.store(CAN_ID_COUNT, std::memory_order_relaxed);
  live.load(std::memory_order_acquire)->SetReceiveOwn(false);
  return true;
}

bool CanSockContr::Read(CAN_MESSAGE& message, int32_t timeoutMs) {
  if (closed) return false;
  if (!live.load(std::memory_order_acquire) && !Reopen()) return ReadFailed(message, openErrno, timeoutMs);
  zelplat::CanPort* const port = live.load(std::memory_order_acquire);
  // Dropped frames do not lengthen the wait: the rest of it is taken from
  // the real clock, as the port's own wait is.
  const int64_t start = RealMs();
  int32_t left = timeoutMs;
  for (;;) {
    zelplat::CanFrame f;
    int err = 0;
    // A timeout or a closed port returns false with message untouched.
    switch (port->Receive(&f, left, &err)) {
      case zelplat::CanRecv::kTimeout:
        return false;
      case zelplat::CanRecv::kClosed:
        return false;
      case zelplat::CanRecv::kError:
        return ReadFailed(message, err, timeoutMs);
      case zelplat::CanRecv::kFrame:
        break;
    }
    handled++;
    message = CAN_MESSAGE();
    if (f.id & zelplat::kCanErrFlag) {
      message.id = (f.id & zelplat::kCanErrBusOff) ? CAN_PSEUDO_BUS_OFF : CAN_PSEUDO_ERROR;
      message.length = 2;
      message.data[0] = CAN_ERROR_DRIVER;
      // Keeps the low 8 bits of the error frame's id as the driver's error detail.
      message.data[1] = static_cast<uint8_t>(f.id);
      return true;
    }
    // An own frame comes back only as the echo awaited; any other (an echo
    // that came late, or a frame sent while an echo was awaited) is no
    // other node's frame and is dropped.
    if (Accepted(f.id) && (!f.own || MatchesEcho(f))) {
      message.id = f.id | (f.own ? CAN_PSEUDO_ECHO : 0);
      message.length = f.len;
      // All 8 data bytes are copied whatever the length.
      memcpy(message.data, f.data, 8);
      delivered++;
      return true;
    }
    // With a timeout of 100 ms and a frame dropped at 40 ms, the next wait is 60 ms; zero and
    // negative timeouts pass unchanged.
    if (timeoutMs > 0) {
      int64_t spent = RealMs() - start;
      if (spent >= timeoutMs) return false;
      left = static_cast<int32_t>(timeoutMs - spent);
    }
  }
}

bool CanSockContr::Write(const CAN_MESSAGE& message) {
  zelplat::CanFrame f;
  f.id = message.id & zelplat::kCanSffMask;
  f.len = message.length;
  memcpy(f.data, message.data, 8);
  int err = 0;
  bool sent = false;
  zelplat::CanPort* const port = live.load(std::memory_order_acquire);
  if (!port || closed) {
    // A closed port reports EBADF; a port never opened reports the open's errno.
    err = port ? EBADF : openErrno;
  } else {
    // The awaited echo is recorded and own-frame receiving is turned on before Send, so an echo
    // that comes back at once is already expected.
    if ((message.id & CAN_PSEUDO_ECHO) == CAN_PSEUDO_ECHO && f.len <= 8) {
      std::lock_guard<Mutex> lk(echoMx);
      echoLength = f.len;
      memcpy(echoData, f.data, 8);
      echoId.store(f.id, std::memory_order_release);
      port->SetReceiveOwn(true);
    }
    sent = port->Send(f, &err);
  }
  if (sent) {
    written++;
    handled++;
    return true;
  }
  writeFailures++;
  Log::Msg(Log::Error, "CAN", "Can#%d : write fail [%d : %d]", Number(), -1, err);
  return false;
}

void CanSockContr::ResetStatistics() {
  delivered = written = handled = readFailures = writeFailures = 0;
  if (zelplat::CanPort* p = Port()) p->ClearOverruns();
}

void CanSockContr::GetStatistics(CAN_STAT& stat) {
  stat.interrupt_count = handled;
  // Read and write failures are both counted as lost.
  stat.rx_lost = readFailures + writeFailures;
  zelplat::CanPort* p = Port();
  stat.rx_overflow = p ? static_cast<uint32_t>(p->Overruns()) : 0;
  stat.rx_frames = delivered;
  stat.tx_first = written;
}

const char* CanSockContr::ErrorMessage(uint8_t code) {
  if (code == CAN_ERROR_READ) return "CanSock Read Error";
  if (code == CAN_ERROR_DRIVER) return "CanSock Driver Error";
  return "undef";
}

void CanSockContr::DumpRegisters(FILE* f) {
  // Flushing before and after the command keeps its output in order with what is written to f.
  fflush(f);
  // The name goes into a shell line: only a plain interface name does.
  if (PlainName(Name())) {
    char path[96], cmd[256];
    snprintf(path, sizeof path, "/sys/class/net/%s/can_bittiming/bitrate", Name());
    // A readable bitrate file selects ifconfig; otherwise the /proc/net/dev lines and ip's
    // detailed statistics are shown.
    if (FILE* probe = fopen(path, "r")) {
      fclose(probe);
      snprintf(cmd, sizeof cmd, "ifconfig %s", Name());
    } else {
      snprintf(cmd, sizeof cmd,
               "echo ; grep -i \"inter\\|face\\|%s\" /proc/net/dev ; echo ; "
               "ip -details -statistics link show %s",
               Name(), Name());
    }
    if (FILE* out = System::Execute_fp(cmd)) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, out)) > 0) fwrite(buf, 1, n, f);
      fclose(out);
    }
  }
  fflush(f);
  fprintf(f, "\nRX_FAIL=%u, TX_FAIL=%u\n", readFailures.load(), writeFailures.load());
}
