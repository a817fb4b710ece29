// UltraDrive I/O data and rules.
#include "Dnext/udrvcodec.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace udrv {
namespace {

// Writes v little-endian into p[0..3], lowest byte first.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLe32(uint8_t const* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A decimal number of 1 to 5 digits at *p, at most max (no sign, no leading
// zero but a lone "0"); *p moves past it.
bool TakeNumber(const char** p, unsigned max, unsigned* value) {
  // Stops at a sixth digit, so n stays at most 99999 and cannot overflow; "020" fails the
  // leading-zero rule and "70000" fails when max is 65535.
  const char* s = *p;
  unsigned n = 0, digits = 0;
  while (s[digits] >= '0' && s[digits] <= '9') {
    if (digits == 5) return false;
    n = n * 10 + static_cast<unsigned>(s[digits] - '0');
    ++digits;
  }
  if (digits == 0 || (digits > 1 && s[0] == '0') || n > max) return false;
  *p = s + digits;
  *value = n;
  return true;
}

bool TakeWord(const char** p, const char* word) {
  size_t const n = std::strlen(word);
  // Case-insensitive prefix match, so "CAN2/" is taken like "can2/".
  if (strncasecmp(*p, word, n) != 0) return false;
  *p += n;
  return true;
}

int32_t Saturate(double v) {
  // NaN fails v == v and gives 0; values beyond the int32 range clamp to its ends, others round
  // half away from zero.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(std::lround(v));
}

constexpr const char* kFaultTexts[] = {
    "Abs Fbk Memory",   "Abs Fbk Overspeed", "Abs Fbk Range",    "Motor Overtemp",  "IPM Fault",
    "undefined (5)",    "Enc B Break",       "Enc A Break",      "Bus UnderVolt",   "Bus OverVolt",
    "Bad HallState",    "HomeSearch Fail",   "HomePos Lim",      "Network Comm",    "El. Cycle",
    "undefined (15)",   "Motor Overtorque",  "Motor Overspeed",  "Follow Error",    "Motor Encoder",
    "Aux Encoder",      "Motor Thermal",     "IPM Thermal",      "Excess Vel Err",  "Sens Unassigned",
    "Motor SpeedLim",   "Axis Not Homed",    "Motor Param Err",  "Excess Enc Out",  "Encoder Comm",
    "Encoder DataErr",  "Sincos Enc Freq",   "Pos Outside Mod",  "Ground Short",    "Soft-Start Fault",
    "Intern Overtemp",  "AC Input Phase",    "reserved (5)",     "Self-Sens Err",
};

}  // namespace

bool ProducePoll(PollState& s, uint8_t* out) {
  // The command is zeroed first, so any byte not set below goes out as 0; byte 1 is the control
  // byte and byte 2 the feedback request code.
  std::memset(out, 0, kPollCommandSize);
  out[1] = s.control;
  bool taken = false;
  if (!s.feedback.Empty()) {
    out[2] = s.feedback.GetNext();
    taken = true;
  }
  // A sent command stays outstanding until the drive acks it; the frame after that ack only clears
  // the handshake, and a new command goes out only once the drive's ack bit has dropped again.
  if ((s.handshake & kHsOutstanding) != 0) {
    if ((s.handshake & kHsAcked) != 0) {
      s.handshake = static_cast<uint8_t>(s.handshake & ~(kHsOutstanding | kHsAcked));
      taken = true;
    }
  } else if (!s.commands.Empty() && (s.handshake & kHsAck) == 0) {
    Command const c = s.commands.GetNext();
    // Bit 7 of byte 2 marks a command, with its code in byte 3 and its value little-endian in
    // bytes 4 to 7.
    out[2] = static_cast<uint8_t>(out[2] | 0x80);
    out[3] = c.code;
    PutLe32(out + 4, c.value);
    s.handshake = static_cast<uint8_t>(s.handshake | kHsOutstanding);
    taken = true;
  }
  return taken;
}

void TakeAck(PollState& s, bool ack) {
  // The drive's ack bit is mirrored in kHsAck; an ack while a command is outstanding also marks it
  // acked for the next ProducePoll.
  if (!ack) {
    s.handshake = static_cast<uint8_t>(s.handshake & ~kHsAck);
    return;
  }
  s.handshake = static_cast<uint8_t>(s.handshake | kHsAck);
  if ((s.handshake & kHsOutstanding) != 0) s.handshake = static_cast<uint8_t>(s.handshake | kHsAcked);
}

Feedback DecodeFeedback(uint8_t const* data, size_t length) {
  Feedback f;
  // Any length other than kFeedbackSize gives the Feedback as constructed, with valid not set.
  if (data == nullptr || length != kFeedbackSize) return f;
  f.valid = true;
  f.ack = (data[0] & 0x80) != 0;
  f.code = static_cast<uint8_t>(data[0] & 0x0F);
  f.value = GetLe32(data + 1);
  return f;
}

double FeedbackVelocity(int32_t counts, int32_t lastCounts, int direction, double countsPerRev, double gear,
                        int32_t monitorMs, double previous) {
  if (countsPerRev <= 0.0 || gear <= 0.0 || monitorMs <= 0) return previous;
  // Unsigned subtraction keeps the step right across counter wrap: last 2147483000 and counts
  // -2147483000 give diff 1296.
  int32_t const diff = static_cast<int32_t>(static_cast<uint32_t>(counts) - static_cast<uint32_t>(lastCounts));
  // E.g. diff 800, 8000 counts per rev, gear 1, 100 ms: 0.1 rev per 100 ms is 60 rpm; with
  // previous 40 the result is 50.
  double const rpm = static_cast<double>(diff) * direction / (countsPerRev * gear) * 60.0 * 1000.0 / monitorMs;
  return (rpm + previous) / 2.0;
}

int32_t VelocityCommand(double rpm, double countsPerRev, double gear, int direction) {
  // Counts per second: 60 rpm at 8000 counts per rev and gear 1 gives 8000, negated for direction
  // -1.
  return Saturate(rpm / 60.0 * countsPerRev * gear * direction);
}

int32_t TorqueCommand(double nm, double scale, int direction) { return Saturate(nm * scale * direction); }

int LastDriveErr(uint64_t errors) {
  // Returns the lowest set bit, 1-based: errors 0b1000 gives 4, no bits gives 0.
  for (int bit = 0; bit < 64; ++bit)
    if ((errors >> bit) & 1u) return bit + 1;
  return 0;
}

const char* FaultText(int lastDriveErr) {
  constexpr int n = static_cast<int>(sizeof kFaultTexts / sizeof kFaultTexts[0]);
  if (lastDriveErr < 1 || lastDriveErr > n) return "unknown!";
  return kFaultTexts[lastDriveErr - 1];
}

uint32_t ParseVersion(const char* text) {
  unsigned major = 0, minor = 0, build = 0;
  // Build is optional: "2.5" gives 20500 and "2.5.7" gives 20507; the bounds keep the result
  // inside uint32.
  if (text == nullptr || std::sscanf(text, "%u.%u.%u", &major, &minor, &build) < 2) return 0;
  if (major > 400000 || minor > 99 || build > 99) return 0;
  return major * 10000u + minor * 100u + build;
}

bool ParseName(const char* name, uint16_t port, uint8_t* mac) {
  if (name == nullptr) return false;
  const char* p = name;
  // Without a "canN/" prefix the network is taken as 1, the same default FormatName uses when it
  // leaves the prefix out.
  unsigned net = 1;
  if (TakeWord(&p, "can")) {
    if (!TakeNumber(&p, 65535, &net) || *p != '/') return false;
    ++p;
  }
  if (net != port) return false;
  unsigned m = 0;
  if (!TakeWord(&p, "mac") || !TakeNumber(&p, kMaxMac, &m) || *p != '/') return false;
  ++p;
  if (strcasecmp(p, "UltraDrive") != 0) return false;
  *mac = static_cast<uint8_t>(m);
  return true;
}

void FormatName(char* out, size_t n, uint16_t port, uint8_t mac) {
  if (port == 1)
    std::snprintf(out, n, "mac%u/UltraDrive", unsigned{mac});
  else
    std::snprintf(out, n, "can%u/mac%u/UltraDrive", unsigned{port}, unsigned{mac});
}

}  // namespace udrv
