// QAL messages: the one byte buffer that carries every request, reply and
// multicast of the protocol on every transport, its pool, its typed
// big-endian encoding, and the small value types that travel with it
// (names of networks, ports and addresses, node paths, decoded numbers).
//
// Layout of a message: byte 0 is the header byte (bits 0-4 transaction id,
// bit 5 carried unchanged, bit 6 a node path follows instead of a command
// number, bit 7 no reply wanted / error reply). A request then holds its
// command number (one byte below 255, else 0xFF and number - 255) and its
// arguments; a reply holds the handler's values.
//
// Typed values written by append and read by the readers (all big-endian):
//   b byte, c command number, w 16-bit word, u 32-bit word,
//   i integer in the tagged form (1..5 bytes), f single in the tagged form
//   (1..5 bytes), d and r double in the tagged form (1..9 bytes),
//   s zero-terminated text, x raw bytes (pointer and count).
// read takes a record back with the same letters (r: any real form, and
// the read-only letter n: any number as a QalNum); a layout used in more
// than one place is a named constant (qalrecords.h).
// Tagged form: the high nibble of the first byte is the tag.
//   0: 1 byte, low nibble - 8            1: 2 bytes, (word & 0x0FFF) - 2048
//   2: 3 bytes, (v & 0x0FFFFF) - 0x80000 3: 4 bytes, (v & 0x0FFFFFFF) - 0x8000000
//   4: 0x40 and a signed 32-bit value    5: 0x50 and an IEEE single
//   6: 0x60 and an IEEE double           8..12: forms 0..4 scaled by 1/4096
//   (the scaled forms are only read, never written).
// Every value is assembled byte by byte; nothing depends on the host's
// byte order or on the width of long.
//
// Ownership: pooled messages (Create) are shared by DoLock/Free pairs and go
// back to the pool when the last holder frees them; pool elements are never
// returned to the heap. Wrapped messages (QalData(buffer, ...),
// QalDataStatic, QalDataBuf) view memory of their owner and are never
// pooled; DoLock copies them into the pool.
//
// Threads: Create, DoLock and Free may be called from any thread (the pool
// has one mutex). The contents of a message are read and written without a
// lock: one thread writes a message at a time, and a message is only read by
// several threads once it is no longer written.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <type_traits>

// Command number 0..264; 265 means none or invalid.
typedef unsigned qal_cmd;
// Transaction id 0..31 in the low 5 bits of the header byte.
typedef uint8_t qal_txid;

constexpr qal_cmd QAL_CMD_COUNT = 265;   // valid numbers are below
constexpr qal_cmd QAL_CMD_NONE = 265;

// Header byte bits.
constexpr uint8_t QAL_HDR_TXID = 0x1F;
constexpr uint8_t QAL_HDR_PATH = 0x40;      // a node path follows (forwarded request)
constexpr uint8_t QAL_HDR_NOREPLY = 0x80;   // request: no reply wanted; reply: error reply

// A network, port or address name: at most 15 characters.
class QalName {
 public:
  QalName();   // empty
  // "%s%d" of prefix and n; the bare prefix when n is 0 ("mac" for MAC id
  // 0); empty for a null prefix. Cut to 15 characters.
  QalName(const char* prefix, int n);
  explicit QalName(const char* text);
  virtual ~QalName();
  QalName(const QalName&) = default;
  QalName& operator=(const QalName&) = default;

  // Compares up to 16 characters ignoring case; null is the empty text.
  virtual bool Equals(const char* text) const;
  bool operator==(const char* text) const { return Equals(text); }
  bool operator!=(const char* text) const { return !Equals(text); }

  const char* c_str() const { return m_text; }
  bool empty() const { return m_text[0] == 0; }

 protected:
  void Set(const char* text);
  char m_text[16];
};

// Dotted IPv4 text of an address; compares by address (so "10.0.0.1" and
// "010.0.0.1" are not both accepted: texts that are no IPv4 address never
// compare equal).
class QalIpName : public QalName {
 public:
  // address: a.b.c.d as (a << 24) | (b << 16) | (c << 8) | d.
  explicit QalIpName(uint32_t address);
  bool Equals(const char* text) const override;
  // Parses dotted IPv4 text; false when it is none.
  static bool Parse(const char* text, uint32_t& address);
};

// Node path: at most 7 hop bytes and a terminating 0. Byte 0 names one of
// this node's server connections (0: this node itself); each further byte a
// server connection of the node reached by the hop before.
class QalPath {
 public:
  static constexpr unsigned MaxHops = 7;
  static const QalPath Myself;   // {0}

  QalPath();   // {0}
  // Each character minus '0' is a hop byte ("12": hops 1, 2); at most 7;
  // a null text gives {0}.
  explicit QalPath(const char* text);
  // first nonzero: first, then the zero-terminated hop bytes; first 0: the
  // hop bytes alone. At most 7 hops in all; null hops count as none.
  QalPath(const uint8_t* hops, uint8_t first);
  // The prefix (at most 7 bytes, zero-terminated, null = none) with one more
  // hop appended; the terminator lies at index 7 at the latest, so a hop
  // appended to a full prefix is lost.
  QalPath(uint8_t last, const uint8_t* prefix);

  // The hops after the first when bytes 0 and 1 are both nonzero (a
  // zero-terminated string inside this path), else null.
  const uint8_t* RemotePath() const;
  // True when the path begins with the zero-terminated hop bytes.
  bool StartsWith(const uint8_t* hops) const;
  // The zero-terminated hop bytes.
  const uint8_t* Bytes() const { return m_hops; }
  uint8_t operator[](unsigned i) const { return i < 8 ? m_hops[i] : 0; }
  unsigned Hops() const;   // number of bytes before the terminator
  // The path with its last hop removed ({0} for a path of one hop or none).
  QalPath Parent() const;
  bool operator==(const QalPath& o) const;

 private:
  uint8_t m_hops[8];
};

// A decoded number of a reply.
class QalNum {
 public:
  enum Kind : uint8_t { Invalid = 0, Integer = 1, Real = 2 };
  static const float NaN;   // the quiet NaN 0x7FC00000

  QalNum() = default;                    // invalid
  static QalNum Int(int32_t v);
  static QalNum Dbl(double v);

  Kind kind() const { return m_kind; }
  int32_t as_int() const { return m_kind == Integer ? m_int : 0; }
  // The integer as a double, the real as it is, NaN when invalid.
  double as_real() const;
  // True for an invalid number and for a real NaN.
  bool IsNaN() const;
  // The integer when it lies in 0..255, else 255.
  explicit operator uint8_t() const;

 private:
  Kind m_kind = Invalid;
  int32_t m_int = 0;
  double m_real = 0;
};

class QalData;

// Reply target of a request: whatever can take a message for the peer that
// sent the request (a client connection of a server, a local caller).
// Called by the dispatcher from the receiving thread and from the delegate
// workers; implementations serialise their own sends.
class QalDataSender {
 public:
  // Name of the network port the peer is reached through ("local" for a
  // caller on this node).
  virtual const QalName& NetworkPort() const = 0;
  // Sends one message to the peer; true when it was sent.
  virtual bool SendData(const QalData& message) = 0;
  virtual ~QalDataSender();

  // The peer's address for the firewall; null for a target that is no
  // network peer (trusted). Endpoints give their address.
  virtual const QalName* PeerAddress() const { return nullptr; }
  // The peer's session (Requester): a client connection's number, given
  // afresh each time its record is taken for a new client; 0 for a target
  // that is no client of this node.
  virtual uint64_t Session() const { return 0; }
  // Logs one line about this target; the default logs under "qal/cmd".
  // Endpoints log under their own name.
  virtual void LogEvent(int severity, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

// Values of the array form of append: the letters b, w, u, i take the entry
// as the value; f and d point to a float or a double; s is the text.
union QalArg {
  uint32_t u;
  int32_t i;
  const float* f;
  const double* d;
  const char* s;
};

// Raw bytes read by the letter x: the count to take, given when it is made,
// and where they lie in the message once read (null when they do not).
struct QalRaw {
  explicit QalRaw(uint32_t count) : size(count) {}
  uint32_t size;
  const uint8_t* data = nullptr;
};

// The letters a destination of read takes: b uint8_t, w uint16_t, u and c
// uint32_t, i int32_t, f float, d and r double, s const char* (into the
// message), n QalNum, x QalRaw.
template <typename T> struct QalReadLetters;
template <> struct QalReadLetters<uint8_t> { static constexpr const char* value = "b"; };
template <> struct QalReadLetters<uint16_t> { static constexpr const char* value = "w"; };
template <> struct QalReadLetters<uint32_t> { static constexpr const char* value = "uc"; };
template <> struct QalReadLetters<int32_t> { static constexpr const char* value = "i"; };
template <> struct QalReadLetters<float> { static constexpr const char* value = "f"; };
template <> struct QalReadLetters<double> { static constexpr const char* value = "dr"; };
template <> struct QalReadLetters<const char*> { static constexpr const char* value = "s"; };
template <> struct QalReadLetters<QalNum> { static constexpr const char* value = "n"; };
template <> struct QalReadLetters<QalRaw> { static constexpr const char* value = "x"; };

// Not defined on purpose: a read format whose letters do not match its
// destinations calls it at compile time, which stops the build.
void QalReadFormatDoesNotMatchItsValues();

// The format of a read, checked when it is compiled: one letter per
// destination, each a letter that destination's type takes.
template <typename... Out>
class QalReadFormat {
 public:
  consteval QalReadFormat(const char* format) : m_text(format) {
    const char* const takes[] = {QalReadLetters<Out>::value..., nullptr};
    unsigned n = 0;
    for (; format[n] != 0; ++n) {
      if (n >= sizeof...(Out)) QalReadFormatDoesNotMatchItsValues();
      bool found = false;
      for (const char* t = takes[n]; *t != 0; ++t) found = found || *t == format[n];
      if (!found) QalReadFormatDoesNotMatchItsValues();
    }
    if (n != sizeof...(Out)) QalReadFormatDoesNotMatchItsValues();
  }
  const char* c_str() const { return m_text; }

 private:
  const char* m_text;
};

// One destination of read, typed by the pointer it was made from.
class QalReadOut {
 public:
  QalReadOut(uint8_t* p) : m_kind('b'), m_p(p) {}
  QalReadOut(uint16_t* p) : m_kind('w'), m_p(p) {}
  QalReadOut(uint32_t* p) : m_kind('u'), m_p(p) {}
  QalReadOut(int32_t* p) : m_kind('i'), m_p(p) {}
  QalReadOut(float* p) : m_kind('f'), m_p(p) {}
  QalReadOut(double* p) : m_kind('d'), m_p(p) {}
  QalReadOut(const char** p) : m_kind('s'), m_p(p) {}
  QalReadOut(QalNum* p) : m_kind('n'), m_p(p) {}
  QalReadOut(QalRaw* p) : m_kind('x'), m_p(p) {}
  char kind() const { return m_kind; }
  template <typename T> T& as() const { return *static_cast<T*>(m_p); }

 private:
  char m_kind;
  void* m_p;
};

class QalData {
 public:
  static constexpr uint32_t SmallSize = 1440;   // what every transport carries
  static constexpr uint32_t LargeSize = 2000;   // pool buffer; UDP receive buffer

  // Wraps caller memory: read position 1, not pooled. The memory must
  // outlive the message and hold capacity bytes.
  QalData(uint8_t* buffer, uint32_t length, uint32_t capacity);
  QalData(const QalData&) = delete;
  QalData& operator=(const QalData&) = delete;

  // A pooled message with lock count 1 holding only the header byte,
  // capacity 2000 when large, else 1440. Never null.
  static QalData* Create(uint8_t header, bool large = false);
  // A further holder's reference: the same message for a pooled one (lock
  // count + 1); for a wrapped one a pooled copy (length, bytes, read
  // position) of capacity 1440, or 2000 when longer than 1440; null for
  // null, for a wrapped message longer than 2000 bytes and for an invalid
  // wrapped one. A pooled message with lock count 0 is a fatal error.
  static QalData* DoLock(const QalData* data);
  // Drops the reference (lock count - 1; at 0 the element is free) and
  // clears it; a null reference is only cleared. Freeing a wrapped message
  // or one with lock count 0 is a fatal error.
  static void Free(QalData*& ref);
  static void Free(const QalData*& ref);
  // Pool counts: elements made, elements in use.
  static void Usage(uint32_t& total, uint32_t& inuse);

  // --- contents
  uint8_t* Buffer() { return m_buf; }
  const uint8_t* Buffer() const { return m_buf; }
  uint32_t Length() const { return m_length; }
  uint32_t Capacity() const { return m_capacity; }
  // Length within the capacity: an invalid message is refused by SendTo.
  bool IsValid() const { return m_length <= m_capacity; }
  // Byte 0 (0 for an empty message).
  uint8_t Header() const { return m_length > 0 && m_capacity > 0 ? m_buf[0] : 0; }
  void SetHeader(uint8_t h);
  // For transports that fill the buffer themselves: the valid bytes (at
  // most the capacity; more marks the message invalid).
  void SetLength(uint32_t n) { m_length = n; }
  uint32_t ReadPos() const { return m_pos; }
  void SetReadPos(uint32_t p) { m_pos = p; }
  bool IsPooled() const { return !m_wrapped; }
  // Read under the pool's lock: other threads lock and free it meanwhile.
  uint32_t LockCount() const;

  // Sends through the target; false for an invalid message (not offered).
  bool SendTo(QalDataSender& sender) const;

  // --- writing (see the letters above)
  // Appends one value per letter. A letter outside the table (or a null
  // format) marks the message invalid and ends; a null text or pointer, or
  // a value that does not fit, marks it invalid and goes on, but an invalid
  // message takes no further byte. Integer arguments are 32-bit (int32_t,
  // uint32_t; b, w and c take unsigned int); f, d and r take double; x takes
  // a const void* and an unsigned count.
  void append(const char* format, ...);
  void vappend(const char* format, va_list args);
  // Array form: letters b, w, u, i, f, d, s only.
  void append_array(const char* format, const QalArg* values);

  // Single values, as the letters write them.
  void put_byte(uint8_t v);
  void put_word(uint16_t v);
  void put_dword(uint32_t v);
  void put_cmd(qal_cmd c);
  void put_int(int32_t v);
  void put_float(float v);
  void put_double(double v);
  void put_string(const char* s);
  void put_bytes(const void* p, uint32_t n);

  // --- reading at a caller's position (the message is not changed)
  // Failure gives the sentinel and moves pos to the length (get_byte leaves
  // it), so later reads fail too.
  uint8_t get_byte(uint32_t& pos) const;     // 255
  uint16_t get_word(uint32_t& pos) const;    // 65535
  uint32_t get_dword(uint32_t& pos) const;   // 0xFFFFFFFF
  const uint8_t* get_bytes(uint32_t& pos, uint32_t n) const;   // null
  const char* get_string(uint32_t& pos) const;                 // null
  // Tagged integer, tag 0..4 from the first byte or given; -1 on failure.
  int32_t get_int(uint32_t& pos) const;
  int32_t get_int(uint32_t& pos, unsigned tag) const;
  // Tag 0..4: the integer; 0x50: the single; else NaN.
  float get_float(uint32_t& pos) const;
  // Tag 0..5 as get_float; 0x60: the double; else NaN.
  double get_double(uint32_t& pos) const;
  // Any real form: scaled integers (tag 8..15, /4096), integers, singles,
  // doubles (tag 6 and 7); NaN on failure.
  double get_real(uint32_t& pos) const;
  // Tag 7 and 15: invalid (pos to the length); 5, 6, 8..14 real; 0..4 integer.
  QalNum get_num(uint32_t& pos) const;
  // Bytes of the tagged number (integer, single, double or scaled form)
  // that starts at pos; 0 when it does not lie whole within the length or
  // its tag is no number form. The readers above give a sentinel for a cut
  // value that can pass for a number (a cut integer reads as -1), so a
  // request's value is checked with this before it is read.
  uint32_t TaggedSize(uint32_t pos) const;

  // Reads one value per letter at pos into the destinations, in the order
  // of the letters (see QalReadLetters), and moves pos behind them: the
  // record layout is written once, as the same letters append writes it
  // with (b c w u i f d s x; r reads any real form, scaled ones too, and n
  // any number into a QalNum). False when a value does not lie whole
  // within the message or its form is not the letter's: that value and
  // every one after it get the sentinel the single reader below gives, and
  // pos moves to the length, so nothing is ever read past the end.
  template <typename... Out>
  bool read(uint32_t& pos, QalReadFormat<std::type_identity_t<Out>...> format, Out*... out) const {
    QalReadOut const outs[] = {QalReadOut(out)...};
    return ReadValues(pos, format.c_str(), outs, sizeof...(Out));
  }
  // The same at the message's own read position, which it moves.
  template <typename... Out>
  bool read(QalReadFormat<std::type_identity_t<Out>...> format, Out*... out) {
    return read(m_pos, format, out...);
  }

  // The same at the message's own read position, which they move.
  uint8_t get_byte() { return get_byte(m_pos); }
  uint16_t get_word() { return get_word(m_pos); }
  uint32_t get_dword() { return get_dword(m_pos); }
  int32_t get_int() { return get_int(m_pos); }
  double get_real() { return get_real(m_pos); }
  const char* get_string() { return get_string(m_pos); }
  QalNum get_num() { return get_num(m_pos); }

  // Reads the command number at byte 1 and sets the read position behind
  // it; 265 with the position unchanged for a message shorter than 2 bytes
  // or of exactly 2 bytes with byte 1 0xFF.
  qal_cmd pop_qalcmd();

  // Reads values from the larger of start and the read position (which is
  // not moved) into a packed record in host order: b 1 byte, w 2, u 4, i
  // int32, f float, d double (f and d through get_real), s the text with its
  // NUL; the part after '+' (the whole format without '+') repeats while
  // bytes remain. written gets the bytes stored. Results in this order:
  // "illegal format" (another letter, or a null format), "decode sizecheck
  // fail" (reading did not end at the length), "decode buffer too small"
  // (record full, or a text without NUL), else null. Nothing left to read
  // succeeds with 0 bytes whatever the format.
  const char* decode(const char* format, void* out, uint32_t outlen, uint32_t& written,
                     uint32_t start = 0) const;

 protected:
  // Pool elements.
  QalData();
  void MarkInvalid() { m_length = m_capacity + 1; }
  bool Room(uint32_t n);   // marks invalid when n bytes do not fit

  uint8_t* m_buf = nullptr;
  uint32_t m_pos = 1;
  uint32_t m_length = 0;
  uint32_t m_capacity = 0;
  uint32_t m_lockcount = 0;
  QalData* m_next = nullptr;   // pool list
  bool m_wrapped = true;

 private:
  friend struct QalDataPool;
  uint32_t Limit() const { return m_length < m_capacity ? m_length : m_capacity; }

  // The readers: each gives the value (the sentinel of its get_* on
  // failure) and true when it was read whole.
  bool TakeByte(uint32_t& pos, uint8_t& v) const;
  bool TakeWord(uint32_t& pos, uint16_t& v) const;
  bool TakeDword(uint32_t& pos, uint32_t& v) const;
  bool TakeCmd(uint32_t& pos, uint32_t& v) const;
  bool TakeBytes(uint32_t& pos, uint32_t n, const uint8_t*& v) const;
  bool TakeString(uint32_t& pos, const char*& v) const;
  bool TakeInt(uint32_t& pos, unsigned tag, int32_t& v) const;
  bool TakeInt(uint32_t& pos, int32_t& v) const;   // the tag of the first byte
  bool TakeFloat(uint32_t& pos, float& v) const;
  bool TakeDouble(uint32_t& pos, double& v) const;
  bool TakeReal(uint32_t& pos, double& v) const;
  bool TakeNum(uint32_t& pos, QalNum& v) const;
  bool ReadValues(uint32_t& pos, const char* format, const QalReadOut* outs, unsigned count) const;
};

// Wraps a buffer whose size is both length and capacity.
class QalDataStatic : public QalData {
 public:
  QalDataStatic(void* buffer, uint32_t size)
      : QalData(static_cast<uint8_t*>(buffer), size, size) {}
};

// A wrapped message with its own buffer of N bytes, holding the header byte.
template <uint32_t N>
class QalDataBuf : public QalData {
 public:
  explicit QalDataBuf(uint8_t header) : QalData(m_store, 1, N) { m_store[0] = header; }
 private:
  uint8_t m_store[N < 4 ? 4 : N] = {};
};
