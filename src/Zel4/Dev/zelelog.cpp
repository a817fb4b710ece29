// Domain event log: packing, merging of repeats, the message ring and the
// delivering task "Zel Elog".
#include "Zel4/Dev/zelelog.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "OS/log.h"
#include "lib/core/lang/byteorder.h"

namespace {

constexpr char kSource[] = "zel elog";
// Least time between two "append : out of space" log lines: a burst that
// overruns the ring must not flood the text log as well.
constexpr uint32_t kFullLogGapMs = 1000;

std::atomic<MessageStream*> gStream{nullptr};
std::atomic<uint32_t> gDelivered{0};
std::atomic<uint32_t> gMerged{0};
std::atomic<uint32_t> gDropped{0};
std::atomic<uint32_t> gTooLarge{0};   // oversized slow events not yet logged

RecentList& Recent() {
  // Made on first use and kept for the life of the process: posters may run
  // in threads that outlive static destruction.
  static RecentList* list = new RecentList;
  return *list;
}

}  // namespace

// ---------------------------------------------------------------- MessageBuf

void MessageBuf::pack(uint32_t time, int code, int type, uint32_t device, int signal) {
  put_be32(data, time);
  put_be16(data + 4, static_cast<uint16_t>(code));
  data[6] = static_cast<uint8_t>(((type & 0x0F) << 4) | kKindQuick);
  data[7] = static_cast<uint8_t>(signal);
  put_be32(data + 8, device);
  len = kQuickSize;
}

bool MessageBuf::pack(uint32_t time, int code, int type, char const* argTypes, va_list args) {
  put_be32(data, time);
  put_be16(data + 4, static_cast<uint16_t>(code));
  data[6] = static_cast<uint8_t>(((type & 0x0F) << 4) | kKindSlow);
  va_list copy;
  va_copy(copy, args);
  int n = TagVaListPackVaList(data + kHeadSize, kMaxArgBytes, argTypes ? argTypes : "", copy);
  va_end(copy);
  if (n < 0) {
    len = 0;
    return false;
  }
  len = kHeadSize + static_cast<unsigned>(n);
  return true;
}

bool MessageBuf::assign(uint8_t const* bytes, unsigned n) {
  len = 0;
  if (n <= kHeadSize || n > kMaxSize) return false;
  bool quick = (bytes[6] & 0x0F) == kKindQuick;
  if (quick && n != kQuickSize) return false;
  memcpy(data, bytes, n);
  len = n;
  return true;
}

uint32_t MessageBuf::Time() const { return get_be32(data); }
int MessageBuf::Code() const { return get_be16(data + 4); }
int MessageBuf::Type() const { return data[6] >> 4; }
bool MessageBuf::IsQuick() const { return (data[6] & 0x0F) == kKindQuick; }
int MessageBuf::Signal() const { return data[7]; }
uint32_t MessageBuf::Device() const { return get_be32(data + 8); }

bool operator!=(MessageBuf const& a, MessageBuf const& b) {
  return memcmp(a.data + 4, b.data + 4, 8) != 0;
}

void MessageBuf::notify_all(int count, TagVaList* args) const {
  ElogSubscriber::NotifyAll(Time(), kModule, Type(), Code(), count, args);
}

// ---------------------------------------------------------------- RecentList

namespace {
uint32_t NodeTime(uint8_t const* b) { return get_be32(b); }
}  // namespace

bool RecentList::Append(MessageBuf const& m) {
  MutexLock l(lock);
  uint32_t const t = m.Time();
  // Forget what is more than 12 s older than the new message.
  while (oldest != write &&
         static_cast<int32_t>(t - NodeTime(nodes[oldest].bytes)) > static_cast<int32_t>(kWindowMs))
    oldest = (oldest + 1) % kNodes;
  for (unsigned i = oldest; i != write; i = (i + 1) % kNodes)
    if (memcmp(nodes[i].bytes + 4, m.Bytes() + 4, 8) == 0) return false;
  memcpy(nodes[write].bytes, m.Bytes(), MessageBuf::kQuickSize);
  write = (write + 1) % kNodes;
  if (write == oldest) oldest = (oldest + 1) % kNodes;   // every node in use
  return true;
}

void RecentList::Forget(MessageBuf const& m) {
  MutexLock l(lock);
  if (write == oldest) return;
  unsigned last = (write + kNodes - 1) % kNodes;
  if (memcmp(nodes[last].bytes, m.Bytes(), MessageBuf::kQuickSize) == 0) write = last;
}

void RecentList::Clear() {
  MutexLock l(lock);
  oldest = write;
}

unsigned RecentList::Count() {
  MutexLock l(lock);
  return (write + kNodes - oldest) % kNodes;
}

// ---------------------------------------------------------------- MessageStream

MessageStream::MessageStream() : eventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MessageStream::~MessageStream() {
  if (eventFd >= 0) close(eventFd);
}

// Wakes the reader from poll; never blocks (a non-blocking counter add).
void MessageStream::Kick() {
  uint64_t one = 1;
  ssize_t rc = write(eventFd, &one, sizeof one);
  (void)rc;   // EAGAIN only when the counter is near 2^64: the reader is awake then
}

unsigned MessageStream::Free() const {
  unsigned r = readIdx.load(std::memory_order_acquire);
  unsigned w = writeIdx.load(std::memory_order_acquire);
  return (r + kSize - 1 - w) % kSize;
}

bool MessageStream::append(void const* bytes, unsigned char n) {
  bool stored = false;
  if (n > 0) {
    MutexLock l(lock);
    unsigned const r = readIdx.load(std::memory_order_acquire);
    unsigned w = writeIdx.load(std::memory_order_relaxed);
    unsigned const space = (r + kSize - 1 - w) % kSize;
    if (space >= static_cast<unsigned>(n) + 1) {
      ring[w] = n;
      w = (w + 1) % kSize;
      unsigned first = kSize - w < n ? kSize - w : n;
      memcpy(ring + w, bytes, first);
      memcpy(ring, static_cast<uint8_t const*>(bytes) + first, n - first);
      writeIdx.store((w + n) % kSize, std::memory_order_seq_cst);
      stored = true;
    }
  }
  if (stored) {
    // Pairs with the reader's announcement: either it sees the new write
    // index before sleeping, or this writer sees that it sleeps.
    if (readerWaiting.exchange(false, std::memory_order_seq_cst)) Kick();
    return true;
  }
  dropped.fetch_add(1);
  unreported.fetch_add(1);
  return false;
}

int MessageStream::Take(unsigned char* buf) {
  unsigned r = readIdx.load(std::memory_order_relaxed);
  unsigned const w = writeIdx.load(std::memory_order_seq_cst);
  if (r == w) return 0;
  unsigned n = ring[r];
  r = (r + 1) % kSize;
  unsigned first = kSize - r < n ? kSize - r : n;
  memcpy(buf, ring + r, first);
  memcpy(buf + first, ring, n - first);
  readIdx.store((r + n) % kSize, std::memory_order_release);
  return static_cast<int>(n);
}

int MessageStream::get_next_message(unsigned char* buf) { return get_next_message(buf, -1); }

int MessageStream::get_next_message(unsigned char* buf, long timeoutMs) {
  for (;;) {
    int n = Take(buf);
    if (n > 0) return n;
    if (wakeRequest.exchange(false)) return 0;
    // Announce the sleep, then look once more: a writer that stored before
    // the announcement is seen here, one that stores after it kicks.
    readerWaiting.store(true, std::memory_order_seq_cst);
    n = Take(buf);
    if (n > 0 || wakeRequest.load()) {
      readerWaiting.store(false);
      if (n > 0) return n;
      continue;
    }
    pollfd p{eventFd, POLLIN, 0};
    int wait = timeoutMs < 0 ? -1 : static_cast<int>(timeoutMs);
    if (eventFd < 0 && (wait < 0 || wait > 10)) wait = 10;   // no descriptor: look every 10 ms
    int rc;
    {
      block_state bs("semwait");
      rc = poll(&p, 1, wait);
    }
    readerWaiting.store(false);
    uint64_t count;
    ssize_t got = read(eventFd, &count, sizeof count);   // clears the kicks
    (void)got;
    if (rc == 0 && wait == static_cast<int>(timeoutMs)) {   // time-out
      n = Take(buf);
      return n > 0 ? n : 0;
    }
  }
}

void MessageStream::Wake() {
  wakeRequest.store(true);
  Kick();
}

void MessageStream::ResetCounters() {
  dropped.store(0);
  unreported.store(0);
}

// ---------------------------------------------------------------- ZelElog

ZelElog::ZelElog(int priority) : Task("Zel Elog", priority, 0) {
  if (!gStream.load(std::memory_order_acquire)) {
    // Kept for the life of the process: posters never meet a stream that
    // goes away.
    static MessageStream* stream = new MessageStream;
    gStream.store(stream, std::memory_order_release);
  }
  ReleaseStart();
}

void ZelElog::ReportDrops(MessageStream* stream) {
  // One line at the first overflow, then at most one a second: a burst that
  // overruns the ring must not flood the text log as well. Every drop is
  // counted all the same.
  if (stream->TakeUnreported() > 0) {
    uint32_t now = linuxHlpClockMs();
    if (!fullLogged || static_cast<int32_t>(now - fullLogTime) >= static_cast<int32_t>(kFullLogGapMs)) {
      fullLogged = true;
      fullLogTime = now;
      Log::Msg(Log::Error, kSource, "append : out of space");
    }
  }
  if (gTooLarge.exchange(0) > 0) Log::Msg(Log::Error, kSource, "send : message too large");
}

ZelElog::~ZelElog() {
  stopping.store(true);
  if (MessageStream* s = gStream.load(std::memory_order_acquire)) s->Wake();
  WaitFinished();
}

void ZelElog::Main() {
  MessageStream* stream = gStream.load(std::memory_order_acquire);
  unsigned char buf[256];
  while (!stopping.load()) {
    int n = stream->get_next_message(buf);
    ReportDrops(stream);
    if (n <= 0) continue;
    MessageBuf m;
    if (m.assign(buf, static_cast<unsigned>(n)) && m.unpack())
      gDelivered.fetch_add(1);
    else
      gDropped.fetch_add(1);
  }
}

void ZelElog::Post(MessageBuf const& m, bool quick) {
  MessageStream* stream = gStream.load(std::memory_order_acquire);
  if (!stream) {
    gDropped.fetch_add(1);
    return;
  }
  auto len = static_cast<unsigned char>(m.Size());
  if (!quick) {
    if (!stream->append(m.Bytes(), len)) gDropped.fetch_add(1);
    return;
  }
  RecentList& recent = Recent();
  // The list stays locked until the message is queued, so that a message
  // the ring refuses can be forgotten again: a repeat then gets through
  // instead of being merged into an event that was never delivered.
  MutexLock l(recent.Lock());
  if (!recent.Append(m)) {
    gMerged.fetch_add(1);
    return;
  }
  if (!stream->append(m.Bytes(), len)) {
    recent.Forget(m);
    gDropped.fetch_add(1);
  }
}

void ZelElog::Send(Type type, SlowEvent code, char const* argTypes, ...) {
  va_list args;
  va_start(args, argTypes);
  SendV(type, code, argTypes, args);
  va_end(args);
}

void ZelElog::SendV(Type type, SlowEvent code, char const* argTypes, va_list args) {
  MessageBuf m;
  if (!m.pack(linuxHlpClockMs(), code, type, argTypes, args)) {
    gDropped.fetch_add(1);
    // Logged by the task, which this wakes without waiting.
    gTooLarge.fetch_add(1);
    if (MessageStream* s = gStream.load(std::memory_order_acquire)) s->Wake();
    return;
  }
  Post(m, false);
}

uint32_t ZelElog::Delivered() { return gDelivered.load(); }
uint32_t ZelElog::Merged() { return gMerged.load(); }
uint32_t ZelElog::Dropped() { return gDropped.load(); }

void ZelElog::ResetCounters() {
  gDelivered.store(0);
  gMerged.store(0);
  gDropped.store(0);
  gTooLarge.store(0);
  if (MessageStream* s = gStream.load(std::memory_order_acquire)) s->ResetCounters();
}

void ZelElog::ClearRecent() { Recent().Clear(); }
