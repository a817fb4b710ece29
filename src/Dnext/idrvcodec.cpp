/*
 * Builds and decodes the raw frames of the iDrive drive link and holds the pure helpers around
 * them. The decoders check the frame length before reading any data, and they return a
 * default-built Telegram (Ignored) or Reply (not valid) for a frame they cannot use, so callers
 * test kind or valid instead of handling errors. The request builders take the identifier from the
 * MAC id and put the payload in little-endian order. PositionBook flips between two slots, so
 * Latest and Previous give the last two counter readings that FinePosition and DerivedSpeed work
 * from.
 */
#include "Dnext/idrvcodec.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/core/lang/byteorder.h"

namespace idrv {

Telegram DecodeTelegram(CAN_MESSAGE const& m) {
  Telegram t;
  // A CAN frame carries at most 8 data bytes, and at least the code byte at data[1] must be
  // present.
  if (m.length < 2 || m.length > 8) return t;
  uint8_t const code = m.data[1];
  switch (code) {
    case kTelPosition:
      if (m.length < 6) return t;
      t.kind = Telegram::Position;
      // The length check above makes sure data[2..5] exist for the 32-bit little-endian counter.
      t.count = get_le32(m.data + 2);
      return t;
    case kTelSpeed:
    case kTelSpeed2:
    case kTelRawSpeed:
    case kTelTorque:
      if (m.length < 4) return t;
      // The 16-bit field is taken as signed, so the bytes FF FF read -1.
      t.value = static_cast<int16_t>(get_le16(m.data + 2));
      // Both plain speed codes map to Speed; only raw speed and torque keep kinds of their own.
      t.kind = code == kTelTorque ? Telegram::Torque
               : code == kTelRawSpeed ? Telegram::RawSpeed
                                      : Telegram::Speed;
      return t;
    default: return t;
  }
}

double RawSpeedRpm(int16_t raw, bool direction) {
  // For example raw 100 gives 1000000 / 256 = 3906 after truncation, times 1/128 = 30.515625 rpm;
  // raw -100 gives -30.515625. Even 32767 x 10000 stays below 2^31.
  int32_t const scaled = static_cast<int32_t>(raw) * 10000 / 256;   // toward zero
  double const rpm = scaled * 0.0078125;
  return direction ? rpm : -rpm;
}

Reply DecodeReply(CAN_MESSAGE const& m) {
  Reply r;
  if (m.length < 2 || m.length > 8) return r;
  // Only a read or a write echo counts; any other first byte leaves valid false.
  if (m.data[0] != kRead && m.data[0] != kWrite) return r;
  r.valid = true;
  r.read = m.data[0] == kRead;
  r.param = m.data[1];
  // The value width follows from the length minus the two header bytes: length 3 gives size 1, 4
  // gives 2 and 6 gives 4. Lengths 2, 5, 7 and 8 give size 0, yet the reply stays valid.
  switch (m.length - 2) {
    case 1: r.size = 1, r.value = m.data[2]; break;
    case 2: r.size = 2, r.value = get_le16(m.data + 2); break;
    case 4: r.size = 4, r.value = get_le32(m.data + 2); break;
    default: r.size = 0, r.value = 0; break;
  }
  return r;
}

CAN_MESSAGE ReadRequest(uint8_t mac, uint8_t param) {
  CAN_MESSAGE m;
  m.id = RequestId(mac);
  m.length = 2;
  m.data[0] = kRead;
  m.data[1] = param;
  return m;
}

CAN_MESSAGE WriteRequest(uint8_t mac, uint8_t param, uint32_t value, uint8_t size) {
  CAN_MESSAGE m;
  m.id = RequestId(mac);
  m.data[0] = kWrite;
  m.data[1] = param;
  if (size == 1) {
    m.data[2] = static_cast<uint8_t>(value);
    m.length = 3;
  } else if (size == 2) {
    put_le16(m.data + 2, static_cast<uint16_t>(value));
    m.length = 4;
  } else {
    put_le32(m.data + 2, value);
    m.length = 6;
  }
  return m;
}

CAN_MESSAGE PositionCommand(uint8_t mac, double rev) {
  double const counts = rev * kCountsPerRev;
  int32_t c;
  // NaN compares unequal to itself and becomes 0. Out-of-range values are clamped before the cast,
  // because the cast alone would be undefined for them.
  if (!(counts == counts)) c = 0;
  else if (counts <= -2147483648.0) c = INT32_MIN;
  else if (counts >= 2147483647.0) c = INT32_MAX;
  else c = static_cast<int32_t>(counts);
  CAN_MESSAGE m;
  m.id = PositionId(mac);
  m.length = 3;
  // Only the low 16 bits go out. For example rev 40 gives 81920 counts = 0x14000, which is sent as
  // 0x4000; rev -1 gives -2048, which is sent as 0xF800.
  put_le16(m.data, static_cast<uint16_t>(static_cast<uint32_t>(c) & 0xFFFFu));
  m.data[2] = 0;
  return m;
}

bool ParamValueFits(uint32_t value, uint8_t size) {
  if (size == 1) return value <= 0xFFu;
  if (size == 2) return value <= 0xFFFFu;
  // Size 4, and any other size, accepts every 32-bit value.
  return true;
}

void PositionBook::Add(uint32_t raw, uint32_t timeMs) {
  // The slots start at count 0: the first value is carried from there too.
  started = true;
  Slot const& prev = slots[current];
  // The unsigned difference read as signed takes the shorter way round the 32-bit counter: going
  // from 0xFFFFFFF0 to 0x10 gives +32.
  int32_t const diff = static_cast<int32_t>(raw - prev.raw);
  // The high word moves when the low word passed its end in the direction
  // the counter moved.
  int64_t high = prev.count - static_cast<int64_t>(prev.raw);
  // A positive step whose raw value fell crossed the top of the counter. For example, previous raw
  // 0xFFFFFFF0 with count 0xFFFFFFF0, then raw 0x10: high goes from 0 to 2^32, and the new count
  // is 2^32 + 16.
  if (diff > 0 && raw < prev.raw) high += int64_t{1} << 32;
  if (diff < 0 && raw > prev.raw) high -= int64_t{1} << 32;
  // The new reading goes into the other slot, so the one it replaces stays available as Previous
  // for DerivedSpeed.
  int const next = current ^ 1;
  slots[next] = {high + static_cast<int64_t>(raw), raw, timeMs};
  current = next;
}

double PositionBook::FinePosition(uint32_t nowMs, double rpm) const {
  Slot const& s = slots[current];
  // Reading the elapsed time as signed survives a wrap of the millisecond clock. A now earlier
  // than the sample gives a negative correction.
  double const since = static_cast<double>(static_cast<int32_t>(nowMs - s.time));
  // For example count 4096 at rpm 60, 500 ms after the sample, gives 2 + 500 x 60 / 60000 = 2.5
  // revolutions.
  return static_cast<double>(s.count) * (1.0 / kCountsPerRev) + since * rpm / 60000.0;
}

double PositionBook::DerivedSpeed(double previousRpm, uint32_t periodMs) const {
  // A period of 0 returns the previous speed unchanged instead of dividing by zero.
  if (periodMs == 0) return previousRpm;
  double const delta = static_cast<double>(slots[current].count - slots[current ^ 1].count);
  // Averages the counter-derived rpm with the previous one. For example delta 2048 over 100 ms is
  // 600 rpm; with previousRpm 400 the result is 500.
  return (delta / kCountsPerRev * 60.0 * 1000.0 / periodMs + previousRpm) * 0.5;
}

namespace {
// Decimal digits 0 .. max without sign or leading spaces; advances p.
bool Number(char const*& p, unsigned max, unsigned* out) {
  // At least one digit is required, and a sign or space fails here.
  if (*p < '0' || *p > '9') return false;
  unsigned v = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    // More than three digits fail even when the value is small, so "0005" is rejected and so is
    // any network number above 999.
    if (++digits > 3 || v > max) return false;
    ++p;
  }
  *out = v;
  return true;
}
}  // namespace

bool ParseName(char const* name, uint16_t network, uint8_t* mac) {
  if (name == nullptr) return false;
  char const* p = name;
  if (strncmp(p, "can", 3) == 0) {
    p += 3;
    unsigned n = 0;
    // The network number must equal the manager's own network and must be followed by '/'.
    if (!Number(p, 65535, &n) || *p != '/' || n != network) return false;
    ++p;
  } else if (network != 1) {
    return false;
  }
  if (strncmp(p, "mac", 3) != 0) return false;
  p += 3;
  unsigned m = 0;
  // strcmp makes the name end exactly at "/iDrive". For example "can2/mac5/iDrive" on network 2
  // gives mac 5.
  if (!Number(p, kMaxMac, &m) || strcmp(p, "/iDrive") != 0) return false;
  *mac = static_cast<uint8_t>(m);
  return true;
}

void FormatName(char* buf, size_t n, uint16_t network, uint8_t mac) {
  // Network 1 gets the short form, which ParseName accepts back for network 1.
  if (network == 1)
    snprintf(buf, n, "mac%u/iDrive", static_cast<unsigned>(mac));
  else
    snprintf(buf, n, "can%u/mac%u/iDrive", static_cast<unsigned>(network), static_cast<unsigned>(mac));
}

char const* AlarmText(uint32_t code) {
  struct Range {
    uint32_t lo, hi;
    char const* text;
  };
  static constexpr Range kTexts[] = {
      {10, 11, "over current"},        {21, 21, "over load"},
      {31, 31, "over speed"},          {41, 41, "counter overflow"},
      {42, 42, "position deviation"},  {50, 51, "over heat"},
      {61, 69, "sensor error"},        {71, 71, "over voltage"},
      {72, 72, "voltage down"},        {73, 75, "internal voltage problem"},
      {79, 79, "internal dsp error"},  {81, 83, "internal dsp error"},
      {89, 89, "internal dsp error"},  {91, 94, "flash memory error"},
      {95, 95, "sv-net error"},        {99, 99, "parameter error"},
  };
  // The ranges are checked in order and the first one that covers the code wins. A code outside
  // all of them, such as 12, gives "fault"; 62 gives "sensor error".
  for (Range const& r : kTexts)
    if (code >= r.lo && code <= r.hi) return r.text;
  return "fault";
}

}  // namespace idrv
