// QAL messages: pool, typed encoding and readers.
#include "Zel4/Qal/qaldata.h"

#include <arpa/inet.h>
#include <strings.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "OS/locks.h"
#include "OS/log.h"
#include "lib/core/sys/moduleinfo.h"
#include "lib/core/sys/zel_assert.h"

// ---------------------------------------------------------------- names

QalName::QalName() { m_text[0] = 0; }

// Appends n to the prefix only when it is nonzero, so ("AI", 3) gives "AI3" and ("AI", 0) gives
// "AI". snprintf cuts anything longer than the buffer.
QalName::QalName(const char* prefix, int n) {
  m_text[0] = 0;
  if (prefix == nullptr) return;
  if (n != 0)
    snprintf(m_text, sizeof m_text, "%s%d", prefix, n);
  else
    snprintf(m_text, sizeof m_text, "%s", prefix);
}

QalName::QalName(const char* text) { Set(text); }

QalName::~QalName() = default;

// A null text leaves the name empty; longer text is cut to the buffer.
void QalName::Set(const char* text) {
  m_text[0] = 0;
  if (text != nullptr) snprintf(m_text, sizeof m_text, "%s", text);
}

// Compares without regard to case and only over the buffer's length; a null argument compares as
// the empty string.
bool QalName::Equals(const char* text) const {
  return strncasecmp(m_text, text != nullptr ? text : "", sizeof m_text) == 0;
}

QalIpName::QalIpName(uint32_t address) {
  snprintf(m_text, sizeof m_text, "%u.%u.%u.%u", (address >> 24) & 255u, (address >> 16) & 255u,
           (address >> 8) & 255u, address & 255u);
}

// Returns the parsed address in host order; address is left untouched when parsing fails.
bool QalIpName::Parse(const char* text, uint32_t& address) {
  if (text == nullptr) return false;
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  address = ntohl(a.s_addr);
  return true;
}

// Compares the parsed addresses rather than the text, and is false if either side does not parse.
bool QalIpName::Equals(const char* text) const {
  uint32_t a = 0, b = 0;
  return Parse(m_text, a) && Parse(text, b) && a == b;
}

// ---------------------------------------------------------------- paths

const QalPath QalPath::Myself;

// Hops form a zero-terminated list of at most MaxHops entries; 0 marks the end, so a hop value 0
// cannot be stored.
QalPath::QalPath() { memset(m_hops, 0, sizeof m_hops); }

QalPath::QalPath(const char* text) : QalPath() {
  if (text == nullptr) return;
  // Each character is a decimal digit turned into one hop, so "12" becomes the hops 1, 2.
  for (unsigned i = 0; i < MaxHops && text[i] != 0; ++i)
    m_hops[i] = static_cast<uint8_t>(text[i] - '0');
}

QalPath::QalPath(const uint8_t* hops, uint8_t first) : QalPath() {
  unsigned n = 0;
  // first, when nonzero, goes in front of the copied hops; copying stops at MaxHops.
  if (first != 0) m_hops[n++] = first;
  if (hops != nullptr)
    for (unsigned i = 0; n < MaxHops && hops[i] != 0; ++i) m_hops[n++] = hops[i];
}

QalPath::QalPath(uint8_t last, const uint8_t* prefix) : QalPath() {
  unsigned n = 0;
  if (prefix != nullptr)
    for (; n < MaxHops && prefix[n] != 0; ++n) m_hops[n] = prefix[n];
  m_hops[n] = last;
  m_hops[n + 1 < MaxHops ? n + 1 : MaxHops] = 0;
}

const uint8_t* QalPath::RemotePath() const {
  // The path without its first hop, or nullptr when there are fewer than two hops.
  return m_hops[0] != 0 && m_hops[1] != 0 ? m_hops + 1 : nullptr;
}

bool QalPath::StartsWith(const uint8_t* hops) const {
  // A null prefix matches every path; a prefix longer than MaxHops never matches.
  if (hops == nullptr) return true;
  for (unsigned i = 0; hops[i] != 0; ++i)
    if (i >= MaxHops || m_hops[i] != hops[i]) return false;
  return true;
}

unsigned QalPath::Hops() const {
  unsigned n = 0;
  while (n < MaxHops && m_hops[n] != 0) ++n;
  return n;
}

// Drops the last hop; a path with no hops stays as it is.
QalPath QalPath::Parent() const {
  QalPath p(*this);
  unsigned const n = Hops();
  if (n > 0) p.m_hops[n - 1] = 0;
  return p;
}

bool QalPath::operator==(const QalPath& o) const { return memcmp(m_hops, o.m_hops, 8) == 0; }

// ---------------------------------------------------------------- numbers

const float QalNum::NaN = std::bit_cast<float>(uint32_t{0x7FC00000u});

// Factories set the kind together with the matching member; a default QalNum is what TakeNum uses
// for an invalid result.
QalNum QalNum::Int(int32_t v) {
  QalNum n;
  n.m_kind = Integer;
  n.m_int = v;
  return n;
}

QalNum QalNum::Dbl(double v) {
  QalNum n;
  n.m_kind = Real;
  n.m_real = v;
  return n;
}

// An invalid number reads as NaN, so arithmetic on it stays NaN.
double QalNum::as_real() const {
  switch (m_kind) {
    case Integer: return m_int;
    case Real: return m_real;
    default: return NaN;
  }
}

bool QalNum::IsNaN() const { return m_kind == Invalid || (m_kind == Real && std::isnan(m_real)); }

// Only an integer in 0..255 converts as itself; reals, invalid numbers and out-of-range integers
// all give 255.
QalNum::operator uint8_t() const {
  return m_kind == Integer && m_int >= 0 && m_int <= 255 ? static_cast<uint8_t>(m_int) : 255;
}

// ---------------------------------------------------------------- reply targets

QalDataSender::~QalDataSender() = default;

// Forwards the format and arguments to the system log under the tag "qal/cmd".
void QalDataSender::LogEvent(int severity, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logMessageEx(severity, "qal/cmd", format, ap);
  va_end(ap);
}

// ---------------------------------------------------------------- pool

namespace {

constexpr uint32_t PoolBufferSize = QalData::LargeSize;

// A real as a single; values beyond its range become infinities.
float ToFloat(double v) {
  // Clamping avoids converting an out-of-range double to float; NaN fails both tests and passes
  // through unchanged.
  if (v > FLT_MAX) return HUGE_VALF;
  if (v < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(v);
}

}  // namespace

// The pool: a list of elements that only grows; an element with lock count
// 0 is free. One mutex guards the list and every lock count.
struct QalDataPool {
  Mutex mutex;
  QalData* head = nullptr;
  uint32_t total = 0;
  uint32_t inuse = 0;
  FreeListDiag diag{"qal:data-buf", 2024, &QalDataPool::Report, this};

  // Takes the pool mutex, which requires dropping the const of the context, so total and in-use
  // are read as one consistent pair.
  static usage Report(const void* ctx) {
    auto* p = static_cast<const QalDataPool*>(ctx);
    QalDataPool* self = const_cast<QalDataPool*>(p);
    MutexLock lock(self->mutex);
    return usage{self->total, self->inuse};
  }

  static QalDataPool& Get() {
    // Made on first use and kept for the life of the process, so messages
    // freed during static destruction still find it.
    static QalDataPool* pool = new QalDataPool;
    return *pool;
  }

  // Every element gets a LargeSize buffer; Create only limits its capacity, so a freed element can
  // serve either size.
  static QalData* NewElement() {
    auto* d = new QalData;
    d->m_buf = new uint8_t[PoolBufferSize];
    d->m_wrapped = false;
    return d;
  }
};

QalData::QalData() = default;

// Wraps a caller-owned buffer: reading starts after the header byte, and the pool neither counts
// nor frees it.
QalData::QalData(uint8_t* buffer, uint32_t length, uint32_t capacity)
    : m_buf(buffer), m_pos(1), m_length(length), m_capacity(capacity), m_wrapped(true) {}

// Reuses the first element whose lock count is 0, or adds a new one to the head of the list. The
// element is taken with count 1 under the mutex; the header and sizes are set after the lock is
// released, since no other thread can claim an element whose count is nonzero.
QalData* QalData::Create(uint8_t header, bool large) {
  QalDataPool& pool = QalDataPool::Get();
  QalData* d = nullptr;
  {
    MutexLock lock(pool.mutex);
    for (QalData* e = pool.head; e != nullptr; e = e->m_next)
      if (e->m_lockcount == 0) {
        d = e;
        break;
      }
    if (d == nullptr) {
      d = QalDataPool::NewElement();
      d->m_next = pool.head;
      pool.head = d;
      ++pool.total;
    }
    d->m_lockcount = 1;
    ++pool.inuse;
  }
  d->m_buf[0] = header;
  d->m_pos = 1;
  d->m_length = 1;
  d->m_capacity = large ? LargeSize : SmallSize;
  return d;
}

// A pooled message is shared by raising its lock count, and each lock needs its own Free. A
// wrapped message is copied into a pool element with the same content and read position.
QalData* QalData::DoLock(const QalData* data) {
  if (data == nullptr) return nullptr;
  if (!data->m_wrapped) {
    QalDataPool& pool = QalDataPool::Get();
    MutexLock lock(pool.mutex);
    if (!(data->m_lockcount > 0)) _AssertFailed("Zel4/Qal/QalData", __LINE__, "data->lockcount > 0");
    QalData* d = const_cast<QalData*>(data);
    ++d->m_lockcount;
    return d;
  }
  // A wrapped message is copied; what no pool buffer can hold is refused
  // rather than copied past the buffer's end.
  if (!data->IsValid() || data->m_length > LargeSize) return nullptr;
  QalData* d = Create(0, data->m_length > SmallSize);
  if (data->m_length > 0) memcpy(d->m_buf, data->m_buf, data->m_length);
  d->m_length = data->m_length;
  d->m_pos = data->m_pos;
  return d;
}

uint32_t QalData::LockCount() const {
  // A wrapped message is not in the pool, so its count is read without the pool mutex.
  if (m_wrapped) return m_lockcount;
  MutexLock lock(QalDataPool::Get().mutex);
  return m_lockcount;
}

// Clears the caller's pointer first. At lock count 0 the element only becomes reusable by Create;
// its buffer is never released.
void QalData::Free(QalData*& ref) {
  QalData* d = ref;
  ref = nullptr;
  if (d == nullptr) return;
  QalDataPool& pool = QalDataPool::Get();
  MutexLock lock(pool.mutex);
  if (!(d->m_lockcount > 0 && !d->m_wrapped))
    _AssertFailed("Zel4/Qal/QalData", __LINE__,
                  "data->lockcount > 0 && data->m_next != STACK_OBJECT");
  if (--d->m_lockcount == 0) --pool.inuse;
}

void QalData::Free(const QalData*& ref) {
  QalData* d = const_cast<QalData*>(ref);
  ref = nullptr;
  Free(d);
}

void QalData::Usage(uint32_t& total, uint32_t& inuse) {
  QalDataPool& pool = QalDataPool::Get();
  MutexLock lock(pool.mutex);
  total = pool.total;
  inuse = pool.inuse;
}

void QalData::SetHeader(uint8_t h) {
  if (m_capacity > 0) m_buf[0] = h;
}

// An invalid message is never handed to the sender.
bool QalData::SendTo(QalDataSender& sender) const {
  if (!IsValid()) return false;
  return sender.SendData(*this);
}

// ---------------------------------------------------------------- writing

bool QalData::Room(uint32_t n) {
  // Once the message is invalid, every later write is refused. A write that does not fit marks it
  // invalid instead of writing part of it.
  if (!IsValid() || n > m_capacity - m_length) {
    MarkInvalid();
    return false;
  }
  return true;
}

void QalData::put_byte(uint8_t v) {
  if (!Room(1)) return;
  m_buf[m_length++] = v;
}

void QalData::put_word(uint16_t v) {
  if (!Room(2)) return;
  m_buf[m_length++] = static_cast<uint8_t>(v >> 8);
  m_buf[m_length++] = static_cast<uint8_t>(v);
}

void QalData::put_dword(uint32_t v) {
  if (!Room(4)) return;
  for (int s = 24; s >= 0; s -= 8) m_buf[m_length++] = static_cast<uint8_t>(v >> s);
}

void QalData::put_cmd(qal_cmd c) {
  // Commands below 255 take one byte; 255..510 take 0xFF plus the excess, so 300 is sent as FF 2D.
  // Larger commands invalidate the message.
  if (c < 255) {
    put_byte(static_cast<uint8_t>(c));
  } else if (c - 255 <= 255) {
    if (!Room(2)) return;
    m_buf[m_length++] = 0xFF;
    m_buf[m_length++] = static_cast<uint8_t>(c - 255);
  } else {
    MarkInvalid();
  }
}

void QalData::put_int(int32_t v) {
  // The offset is added in 64 bits, so no form can overflow.
  int64_t const x = v;
  // The high nibble of the first byte is the form tag (0..3 by size, 4 for raw). For example, -3
  // is one byte, 5; 100 is 100 + 2048 = 0x864 with tag 1, giving 18 64.
  if (x >= -8 && x <= 7) {
    put_byte(static_cast<uint8_t>(x + 8));
  } else if (x >= -2048 && x <= 2047) {
    put_word(static_cast<uint16_t>((x + 2048) | 0x1000));
  } else if (x >= -524288 && x <= 524287) {
    if (!Room(3)) return;
    uint32_t const w = static_cast<uint32_t>(x + 0x80000) | 0x200000u;
    m_buf[m_length++] = static_cast<uint8_t>(w >> 16);
    m_buf[m_length++] = static_cast<uint8_t>(w >> 8);
    m_buf[m_length++] = static_cast<uint8_t>(w);
  } else if (x >= -134217728 && x <= 134217727) {
    put_dword(static_cast<uint32_t>(x + 0x8000000) | 0x30000000u);
  } else {
    if (!Room(5)) return;
    // Tag 4: a marker byte, then the raw 32-bit two's complement value.
    m_buf[m_length++] = 0x40;
    put_dword(static_cast<uint32_t>(v));
  }
}

void QalData::put_float(float v) {
  // Integral values that fit 32 bits go in the integer form; anything else
  // (fractions, values beyond 32 bits, infinities, NaN) as a single.
  if (std::isfinite(v) && v >= -2147483648.0f && v < 2147483648.0f && std::trunc(v) == v) {
    put_int(static_cast<int32_t>(v));
    return;
  }
  if (!Room(5)) return;
  m_buf[m_length++] = 0x50;
  put_dword(std::bit_cast<uint32_t>(v));
}

void QalData::put_double(double v) {
  // A double that a single holds to within DBL_EPSILON travels as a single.
  if (std::fabs(v) <= FLT_MAX) {
    float const f = static_cast<float>(v);
    if (std::fabs(v - static_cast<double>(f)) <= 2.220446e-16) {
      put_float(f);
      return;
    }
  }
  if (!Room(9)) return;
  m_buf[m_length++] = 0x60;
  uint64_t const bits = std::bit_cast<uint64_t>(v);
  put_dword(static_cast<uint32_t>(bits >> 32));
  put_dword(static_cast<uint32_t>(bits));
}

void QalData::put_string(const char* s) {
  if (s == nullptr) {
    MarkInvalid();
    return;
  }
  // The terminating NUL is written too, which TakeString relies on to find the end.
  size_t const n = strlen(s) + 1;
  if (n > UINT32_MAX || !Room(static_cast<uint32_t>(n))) return;
  memcpy(m_buf + m_length, s, n);
  m_length += static_cast<uint32_t>(n);
}

void QalData::put_bytes(const void* p, uint32_t n) {
  if (p == nullptr) {
    MarkInvalid();
    return;
  }
  if (!Room(n)) return;
  if (n > 0) memcpy(m_buf + m_length, p, n);
  m_length += n;
}

void QalData::append(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vappend(format, ap);
  va_end(ap);
}

// Each format letter consumes its vararg type. 'f' clamps through ToFloat first, 'd' and 'r' write
// the same encoding, and 'x' takes a pointer and then a length. An unknown letter invalidates the
// message and stops, so later arguments are not read.
void QalData::vappend(const char* format, va_list args) {
  if (format == nullptr) {
    MarkInvalid();
    return;
  }
  for (const char* p = format; *p != 0; ++p) {
    switch (*p) {
      case 'b': put_byte(static_cast<uint8_t>(va_arg(args, unsigned))); break;
      case 'c': put_cmd(va_arg(args, unsigned)); break;
      case 'w': put_word(static_cast<uint16_t>(va_arg(args, unsigned))); break;
      case 'u': put_dword(va_arg(args, uint32_t)); break;
      case 'i': put_int(va_arg(args, int32_t)); break;
      case 'f': put_float(ToFloat(va_arg(args, double))); break;
      case 'd':
      case 'r': put_double(va_arg(args, double)); break;
      case 's': put_string(va_arg(args, const char*)); break;
      case 'x': {
        const void* ptr = va_arg(args, const void*);
        unsigned n = va_arg(args, unsigned);
        put_bytes(ptr, n);
        break;
      }
      default: MarkInvalid(); return;
    }
  }
}

// Like vappend, but it reads one QalArg per letter, takes 'f' and 'd' through pointers (null
// invalidates), and knows no 'c' or 'x'.
void QalData::append_array(const char* format, const QalArg* values) {
  if (format == nullptr || values == nullptr) {
    MarkInvalid();
    return;
  }
  for (const char* p = format; *p != 0; ++p, ++values) {
    switch (*p) {
      case 'b': put_byte(static_cast<uint8_t>(values->u)); break;
      case 'w': put_word(static_cast<uint16_t>(values->u)); break;
      case 'u': put_dword(values->u); break;
      case 'i': put_int(values->i); break;
      case 'f':
        if (values->f == nullptr) MarkInvalid(); else put_float(*values->f);
        break;
      case 'd':
        if (values->d == nullptr) MarkInvalid(); else put_double(*values->d);
        break;
      case 's': put_string(values->s); break;
      default: MarkInvalid(); return;
    }
  }
}

// ---------------------------------------------------------------- reading

bool QalData::TakeByte(uint32_t& pos, uint8_t& v) const {
  // At or past the bound the position stays put and the byte reads as 255.
  if (pos >= Limit()) {
    v = 255;
    return false;
  }
  v = m_buf[pos++];
  return true;
}

bool QalData::TakeWord(uint32_t& pos, uint16_t& v) const {
  uint32_t const lim = Limit();
  // The check is split so the unsigned subtraction cannot wrap. A short read moves pos to the
  // bound, which makes every later read fail too.
  if (pos >= lim || lim - pos < 2) {
    pos = lim;
    v = 65535;
    return false;
  }
  v = static_cast<uint16_t>((m_buf[pos] << 8) | m_buf[pos + 1]);
  pos += 2;
  return true;
}

bool QalData::TakeDword(uint32_t& pos, uint32_t& v) const {
  uint32_t const lim = Limit();
  if (pos >= lim || lim - pos < 4) {
    pos = lim;
    v = 0xFFFFFFFFu;
    return false;
  }
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | m_buf[pos + i];
  pos += 4;
  return true;
}

bool QalData::TakeCmd(uint32_t& pos, uint32_t& v) const {
  uint32_t const lim = Limit();
  // A first byte other than 0xFF is the command itself; 0xFF needs a second byte and gives 255
  // plus it, mirroring put_cmd.
  if (pos < lim && m_buf[pos] != 0xFF) {
    v = m_buf[pos++];
    return true;
  }
  if (pos < lim && lim - pos >= 2) {
    v = 255u + m_buf[pos + 1];
    pos += 2;
    return true;
  }
  pos = lim;
  v = QAL_CMD_NONE;
  return false;
}

bool QalData::TakeBytes(uint32_t& pos, uint32_t n, const uint8_t*& v) const {
  uint32_t const lim = Limit();
  // pos equal to the bound with n of 0 succeeds and returns a pointer at the end.
  if (pos > lim || lim - pos < n) {
    pos = lim;
    v = nullptr;
    return false;
  }
  v = m_buf + pos;
  pos += n;
  return true;
}

bool QalData::TakeString(uint32_t& pos, const char*& v) const {
  uint32_t const lim = Limit();
  if (pos < lim) {
    // The string is accepted only if its NUL lies before the bound; pos then points past the NUL.
    const void* nul = memchr(m_buf + pos, 0, lim - pos);
    if (nul != nullptr) {
      v = reinterpret_cast<const char*>(m_buf + pos);
      pos = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - m_buf) + 1;
      return true;
    }
  }
  pos = lim;
  v = nullptr;
  return false;
}

bool QalData::TakeInt(uint32_t& pos, unsigned tag, int32_t& v) const {
  uint32_t const lim = Limit();
  // Needs tag + 1 bytes, and only tags 0..4 are forms; anything else reads as -1 with pos at the
  // bound.
  if (tag > 4 || pos >= lim || lim - pos < tag + 1) {
    pos = lim;
    v = -1;
    return false;
  }
  const uint8_t* p = m_buf + pos;
  pos += tag + 1;
  switch (tag) {
    // The low nibble of the first byte holds the top bits and the offset is removed. For example,
    // 18 64 gives 0x864 - 2048 = 100.
    case 0: v = static_cast<int32_t>(p[0] & 0x0F) - 8; break;
    case 1: v = static_cast<int32_t>(((p[0] & 0x0F) << 8) | p[1]) - 2048; break;
    case 2: v = static_cast<int32_t>(((p[0] & 0x0Fu) << 16) | (p[1] << 8) | p[2]) - 0x80000; break;
    case 3:
      v = static_cast<int32_t>(((p[0] & 0x0Fu) << 24) | (uint32_t{p[1]} << 16) | (p[2] << 8) | p[3]) -
          0x8000000;
      break;
    default: {
      // Tag 4 skips its marker byte and reads the following four bytes as they stand.
      uint32_t const u = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (p[3] << 8) | p[4];
      v = static_cast<int32_t>(u);   // two's complement (defined since C++20)
    }
  }
  return true;
}

bool QalData::TakeInt(uint32_t& pos, int32_t& v) const {
  // The form is taken from the high nibble of the first byte; at the bound, tag 0 simply fails the
  // length check.
  return TakeInt(pos, pos < Limit() ? m_buf[pos] >> 4 : 0u, v);
}

bool QalData::TakeFloat(uint32_t& pos, float& v) const {
  uint32_t const lim = Limit();
  uint8_t const first = pos < lim ? m_buf[pos] : 0xFF;
  // Integer forms are read as floats; only the exact byte 0x50 introduces a raw single, so other
  // tag-5 bytes fail.
  if (pos < lim && (first >> 4) <= 4) {
    int32_t i = 0;
    bool const ok = TakeInt(pos, first >> 4, i);
    v = static_cast<float>(i);   // a cut integer reads as -1
    return ok;
  }
  if (first == 0x50 && lim - pos >= 5) {
    uint32_t p = pos + 1;
    uint32_t bits = 0;
    TakeDword(p, bits);
    pos = p;
    v = std::bit_cast<float>(bits);
    return true;
  }
  pos = lim;
  v = QalNum::NaN;
  return false;
}

bool QalData::TakeDouble(uint32_t& pos, double& v) const {
  uint32_t const lim = Limit();
  uint8_t const first = pos < lim ? m_buf[pos] : 0xFF;
  // Integer and single forms are widened; only the exact byte 0x60 introduces a raw double.
  if (pos < lim && (first >> 4) <= 5) {
    float f = 0;
    bool const ok = TakeFloat(pos, f);
    v = f;
    return ok;
  }
  if (first == 0x60 && lim - pos >= 9) {
    uint32_t p = pos + 1;
    uint32_t hi = 0, lo = 0;
    TakeDword(p, hi);
    TakeDword(p, lo);
    pos = p;
    v = std::bit_cast<double>((uint64_t{hi} << 32) | lo);
    return true;
  }
  pos = lim;
  v = QalNum::NaN;
  return false;
}

bool QalData::TakeReal(uint32_t& pos, double& v) const {
  uint32_t const lim = Limit();
  if (pos >= lim) {
    pos = lim;
    v = QalNum::NaN;
    return false;
  }
  unsigned const tag = m_buf[pos] >> 4;
  // Tags 8..12 are the integer forms 0..4 with the top bit set, read as value / 4096. For example,
  // the byte 0x8C is 12 - 8 = 4, giving 4/4096.
  if (tag >= 8) {
    // Scaled integers; a form that cannot be read gives NaN, not -1/4096.
    int32_t i = 0;
    if (!TakeInt(pos, tag & 7, i)) {
      v = QalNum::NaN;
      return false;
    }
    v = static_cast<double>(i) / 4096.0;
    return true;
  }
  if (tag <= 4) {
    int32_t i = 0;
    bool const ok = TakeInt(pos, tag, i);
    v = static_cast<double>(i);
    return ok;
  }
  if (tag == 5) {
    float f = 0;
    bool const ok = TakeFloat(pos, f);
    v = f;
    return ok;
  }
  // Tag 7 fails inside TakeDouble, since its first byte can never be 0x60.
  return TakeDouble(pos, v);   // 6 and 7
}

bool QalData::TakeNum(uint32_t& pos, QalNum& v) const {
  uint32_t const lim = Limit();
  // An empty remainder is treated like tag 7 so that it fails here. Tags 0..4 give integers and
  // every other tag gives a real from TakeReal.
  unsigned const tag = pos < lim ? m_buf[pos] >> 4 : 7;
  if (tag == 7 || tag == 15) {
    pos = lim;
    v = QalNum();
    return false;
  }
  if (tag <= 4) {
    int32_t i = 0;
    bool const ok = TakeInt(pos, tag, i);
    v = ok ? QalNum::Int(i) : QalNum();
    return ok;
  }
  double d = 0;
  bool const ok = TakeReal(pos, d);
  v = QalNum::Dbl(d);
  return ok;
}

uint8_t QalData::get_byte(uint32_t& pos) const { uint8_t v; TakeByte(pos, v); return v; }
uint16_t QalData::get_word(uint32_t& pos) const { uint16_t v; TakeWord(pos, v); return v; }
uint32_t QalData::get_dword(uint32_t& pos) const { uint32_t v; TakeDword(pos, v); return v; }
const uint8_t* QalData::get_bytes(uint32_t& pos, uint32_t n) const { const uint8_t* v; TakeBytes(pos, n, v); return v; }
const char* QalData::get_string(uint32_t& pos) const { const char* v; TakeString(pos, v); return v; }

int32_t QalData::get_int(uint32_t& pos) const { int32_t v; TakeInt(pos, v); return v; }
int32_t QalData::get_int(uint32_t& pos, unsigned tag) const { int32_t v; TakeInt(pos, tag, v); return v; }
float QalData::get_float(uint32_t& pos) const { float v; TakeFloat(pos, v); return v; }
double QalData::get_double(uint32_t& pos) const { double v; TakeDouble(pos, v); return v; }
double QalData::get_real(uint32_t& pos) const { double v; TakeReal(pos, v); return v; }
QalNum QalData::get_num(uint32_t& pos) const { QalNum v; TakeNum(pos, v); return v; }

// Matches each destination's kind to the next format letter; 'c' may fill a 'u' and 'r' may fill a
// 'd'. The result is true only if every read succeeded and the format has no letters left over.
bool QalData::ReadValues(uint32_t& pos, const char* format, const QalReadOut* outs,
                         unsigned count) const {
  bool ok = true;
  const char* f = format != nullptr ? format : "";
  for (unsigned i = 0; i < count; ++i) {
    const QalReadOut& o = outs[i];
    char const letter = *f;
    if (letter != 0) ++f;
    // A failed reader leaves pos at the length (a byte's at or behind it),
    // so every destination after it gets its sentinel as well.
    bool const fits = letter == o.kind() || (letter == 'c' && o.kind() == 'u') ||
                      (letter == 'r' && o.kind() == 'd');
    if (!fits && ok) {
      ok = false;
      pos = Limit();
    }
    bool got = false;
    switch (o.kind()) {
      case 'b': got = TakeByte(pos, o.as<uint8_t>()); break;
      case 'w': got = TakeWord(pos, o.as<uint16_t>()); break;
      case 'u': got = letter == 'c' ? TakeCmd(pos, o.as<uint32_t>()) : TakeDword(pos, o.as<uint32_t>()); break;
      case 'i': got = TakeInt(pos, o.as<int32_t>()); break;
      case 'f': got = TakeFloat(pos, o.as<float>()); break;
      case 'd': got = letter == 'r' ? TakeReal(pos, o.as<double>()) : TakeDouble(pos, o.as<double>()); break;
      case 's': got = TakeString(pos, o.as<const char*>()); break;
      case 'n': got = TakeNum(pos, o.as<QalNum>()); break;
      case 'x': {
        QalRaw& r = o.as<QalRaw>();
        got = TakeBytes(pos, r.size, r.data);
        break;
      }
      default: break;
    }
    ok = ok && got;
  }
  // Leftover format letters, more letters than outs, also make the call fail.
  return ok && *f == 0;
}

// Returns the byte length of the tagged number at pos, or 0 when the tag is not a number form or
// the bytes are cut short. For example, tag 10 is integer form 2, so it takes 3 bytes.
uint32_t QalData::TaggedSize(uint32_t pos) const {
  uint32_t const lim = Limit();
  if (pos >= lim) return 0;
  unsigned const tag = m_buf[pos] >> 4;
  uint32_t size = 0;
  if (tag <= 4)
    size = tag + 1;
  else if (tag == 5)
    size = 5;
  else if (tag == 6)
    size = 9;
  else if (tag >= 8 && tag <= 12)
    size = (tag & 7) + 1;
  return size != 0 && lim - pos >= size ? size : 0;
}

// The command follows the header byte at offset 1. The read position is left just after it (2, or
// 3 for the 0xFF form); a message too short for it returns QAL_CMD_NONE and leaves m_pos as it
// was.
qal_cmd QalData::pop_qalcmd() {
  uint32_t const lim = Limit();
  if (lim < 2 || (lim == 2 && m_buf[1] == 0xFF)) return QAL_CMD_NONE;
  if (m_buf[1] != 0xFF) {
    m_pos = 2;
    return m_buf[1];
  }
  m_pos = 3;
  return 255u + m_buf[2];
}

// ---------------------------------------------------------------- decode

namespace {

// Writes value's bytes into the record when they fit; sets full otherwise.
template <typename T>
void Store(uint8_t* out, uint32_t outlen, uint32_t& n, bool& full, T value) {
  // Once full is set, nothing more is written, so the record never holds a value after a gap.
  // memcpy allows an unaligned record in native byte order.
  if (full || outlen - n < sizeof(T)) {
    full = true;
    return;
  }
  memcpy(out + n, &value, sizeof(T));
  n += sizeof(T);
}

}  // namespace

// Reads the message from max(start, m_pos) into a packed record. Text after '+' in the format is
// repeated while bytes remain. For example, "b+w" over one byte and two words writes 1 + 2 + 2
// bytes.
const char* QalData::decode(const char* format, void* out, uint32_t outlen, uint32_t& written,
                            uint32_t start) const {
  written = 0;
  uint32_t const len = m_length;
  uint32_t const lim = Limit();
  uint32_t pos = start > m_pos ? start : m_pos;
  // Nothing left to read is success with nothing written.
  if (pos == len) return nullptr;
  if (pos > len || !IsValid()) return "decode sizecheck fail";
  if (format == nullptr) return "illegal format";

  auto* rec = static_cast<uint8_t*>(out);
  // With no record, every stored value sets full, so the call can only report whether the content
  // parses.
  if (rec == nullptr) outlen = 0;
  uint32_t n = 0;
  bool full = false;
  const char* repeat = strchr(format, '+');
  repeat = repeat != nullptr ? repeat + 1 : format;

  const char* p = format;
  uint32_t passStart = pos;
  for (;;) {
    if (*p == 0) {
      // End of the format: go on with the repeated part while bytes remain
      // (and while a pass still reads something).
      if (pos >= lim || *repeat == 0 || pos == passStart) break;
      passStart = pos;
      p = repeat;
      continue;
    }
    switch (*p) {
      case '+': break;
      case 'b': Store(rec, outlen, n, full, get_byte(pos)); break;
      case 'w': Store(rec, outlen, n, full, get_word(pos)); break;
      case 'u': Store(rec, outlen, n, full, get_dword(pos)); break;
      case 'i': Store(rec, outlen, n, full, get_int(pos)); break;
      // 'f' and 'd' accept any numeric form through get_real; 'f' then narrows with ToFloat.
      case 'f': Store(rec, outlen, n, full, ToFloat(get_real(pos))); break;
      case 'd': Store(rec, outlen, n, full, get_real(pos)); break;
      case 's': {
        const char* s = get_string(pos);
        if (s == nullptr) {
          full = true;
          break;
        }
        size_t const sl = strlen(s) + 1;
        if (full || outlen - n < sl) {
          full = true;
          break;
        }
        memcpy(rec + n, s, sl);
        n += static_cast<uint32_t>(sl);
        break;
      }
      default: return "illegal format";
    }
    ++p;
  }
  written = n;
  // Every byte up to the length must have been consumed, so trailing or cut data is an error. This
  // check comes before the buffer check.
  if (pos != len) return "decode sizecheck fail";
  if (full) return "decode buffer too small";
  return nullptr;
}
