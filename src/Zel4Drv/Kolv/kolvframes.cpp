// Frames of the Kolv unit's CAN protocol (kolvframes.h).
#include "Zel4Drv/Kolv/kolvframes.h"

#include <cmath>
#include <cstring>

namespace kolv {

namespace {

// Appends the bytes in order after the message's current length. Callers here pass at most eight
// bytes, the size of data; AckErrors passes exactly eight.
CAN_MESSAGE Make(uint32_t id, std::initializer_list<uint8_t> bytes) {
  CAN_MESSAGE m;
  m.id = id;
  for (uint8_t b : bytes) m.data[m.length++] = b;
  return m;
}

// Saturates to one byte: 7 stays 7 and 300 becomes 255. Channel, mode and period bytes all pass
// through it.
uint8_t Byte(uint32_t v) { return static_cast<uint8_t>(v > 255 ? 255 : v); }

// The text of unit error bit k sits at index k, in the bit order that LowestUnitError scans.
constexpr const char* kErrorTexts[24] = {
    "undef",          "rcv int lost",    "rcv queue lost",    "undef",          "undef",
    "setpres msg lost", "can err",       "no set press",      "undef",          "12v supply drop",
    "24v supply drop", "can send err",   "ref sensor def",    "user checksum err", "unknown can id",
    "unknown cmd",    "undef",           "undef",             "undef",          "undef",
    "kolv reset",     "sys checksum err", "calibration err",  "cal math err"};

}  // namespace

// All eight data bytes are copied whatever the length. The table commands' unlisted bytes are zero
// because of aggregate initialisation.
CAN_MESSAGE Message(const Command& c) {
  CAN_MESSAGE m;
  m.id = c.id;
  m.length = c.length;
  memcpy(m.data, c.data, 8);
  return m;
}

CAN_MESSAGE ChannelInitStatus(unsigned channel) { return Make(kIdCommand, {0x10, 0x0A, Byte(channel)}); }
CAN_MESSAGE IntegrationMode(unsigned channel, unsigned mode) {
  return Make(kIdCommand, {0x30, 0x00, Byte(channel), Byte(mode)});
}
CAN_MESSAGE AckErrors(const uint8_t* six) {
  return Make(kIdCommand, {0x21, 0x24, six[0], six[1], six[2], six[3], six[4], six[5]});
}
CAN_MESSAGE IntervalFirst(uint32_t periodMs) { return Make(kIdConfig, {0x00, 0x00, Byte(periodMs), 0x00}); }
CAN_MESSAGE IntervalSecond(uint32_t periodMs) {
  // Integer division: 100 ms gives 4, 3 ms gives 133, and 1 ms gives 400, which goes out as 255.
  // Periods above 400 ms give 0. A period of 0 sends 400 instead of dividing by zero.
  return Make(kIdConfig, {0x03, 0x00, Byte(periodMs == 0 ? 400 : 400 / periodMs)});
}
CAN_MESSAGE RegulationMode(unsigned channel, bool deadEnd) {
  return Make(kIdConfig, {0x01, 0x00, Byte(channel), static_cast<uint8_t>(deadEnd ? 1 : 0)});
}
CAN_MESSAGE Watchdog() { return Make(kIdWatchdog, {}); }

// Low byte first: raw 0x1234 on channel 1 fills data[2] = 0x34 and data[3] = 0x12.
CAN_MESSAGE SetValues(const uint16_t (&raw)[kChannels]) {
  CAN_MESSAGE m;
  m.id = kIdSetValues;
  m.length = 6;
  for (unsigned i = 0; i < kChannels; ++i) {
    m.data[2 * i] = static_cast<uint8_t>(raw[i]);
    m.data[2 * i + 1] = static_cast<uint8_t>(raw[i] >> 8);
  }
  return m;
}

bool IsReplyTo(const CAN_MESSAGE& request, const CAN_MESSAGE& reply) {
  // A reply's id is one above its request's, as 593 to 594. A length above 8 is refused before
  // memcmp could use it.
  if (reply.id != request.id + 1 || reply.length > 8) return false;
  // Only the shorter length is compared. A two-byte request matches any reply that starts with its
  // bytes, and a reply of length 0 matches on its id alone.
  const unsigned n = request.length < reply.length ? request.length : reply.length;
  return memcmp(request.data, reply.data, n) == 0;
}

int16_t Word(const CAN_MESSAGE& m, unsigned at) {
  // at + 2 must fit both the frame's length and the eight data bytes, so at 4 on a five-byte frame
  // gives 0.
  if (at + 2 > m.length || at + 2 > 8) return 0;
  return static_cast<int16_t>(static_cast<uint16_t>(m.data[at] | (m.data[at + 1] << 8)));
}

Frame Classify(const CAN_MESSAGE& m) {
  switch (m.id) {
    case kIdSensors: return m.length >= 6 ? Frame::Sensors : Frame::Bad;
    case kIdDiffSensors: return m.length >= 6 ? Frame::DiffSensors : Frame::Bad;
    case kIdErrors: return m.length >= 8 ? Frame::Errors : Frame::Bad;
    case kIdRegisters1: return m.length >= 8 ? Frame::Registers1 : Frame::Bad;
    case kIdRegisters2: return m.length >= 8 ? Frame::Registers2 : Frame::Bad;
    case kIdIgnored: return Frame::Ignored;
    case kIdReply:
      // A 594 frame that starts with the pressure request's bytes is the report. Every other 594
      // frame, including one shorter than two bytes, is a reply.
      if (m.length >= 2 && m.data[0] == 0x20 && m.data[1] == 0x25) return m.length >= 6 ? Frame::Pressure : Frame::Bad;
      return Frame::Reply;
    case kIdConfigReply:
    case kIdOtherReply: return Frame::Reply;
    default: return Frame::Bad;
  }
}

double PressureFromRaw(int16_t raw, bool metric) { return metric ? raw / 1000.0 : raw / kPsiFactor; }

int16_t PressureToRaw(double v, bool metric) {
  if (std::isnan(v)) return 0;
  // Metric 1.5 gives 1500. US 14.5 psi gives 999.74, truncated to 999. Metric 40 gives 40000,
  // which saturates to 32767.
  const double r = metric ? v * 1000.0 : std::trunc(v * kPsiFactor);
  if (r >= 32767.0) return 32767;
  if (r <= -32768.0) return -32768;
  return static_cast<int16_t>(r);
}

double BarToUnit(double bar, bool metric) { return metric ? bar : bar * 1000.0 / kPsiFactor; }

double TemperatureFromRaw(int16_t raw, bool metric) {
  // Raw 250 is 25.0 degrees Celsius, which is 77.0 in Fahrenheit.
  return metric ? raw / 10.0 : (raw / 10.0) * 9.0 / 5.0 + 32.0;
}

double VoltageFromRaw(int16_t raw) { return raw / 100.0; }

const char* UnitErrorText(unsigned bit) { return bit < 24 ? kErrorTexts[bit] : "undef"; }

// Bit k is bit k % 8 of area[k / 8], so area bytes 0x00 0x10 0x00 give 12. The area needs at least
// three bytes.
int LowestUnitError(const uint8_t* area) {
  for (int k = 0; k < 24; ++k)
    if (area[k / 8] & (1u << (k % 8))) return k;
  return -1;
}

}  // namespace kolv
