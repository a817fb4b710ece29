// Part of the simulated Mirt board's model (sim_models.h): the signal
// processor's boot over the PSC6, its reset line and the CPU-board FPGA's
// telegram block (sim_dsp.h). The model's state lives under the simulated
// address space's lock, which every hook already holds.
#include "sim_dsp.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim_models.h"

namespace zelplat {
namespace {

using Clock = std::chrono::steady_clock;
using Telegram = std::array<uint16_t, 16>;

constexpr uint64_t kPsc6 = kSimMbarBase + 0x2C00;
constexpr uint64_t kPscCommand = kPsc6 + 0x08;
constexpr uint64_t kPscTxData = kPsc6 + 0x0C;
constexpr uint64_t kPscSicr = kPsc6 + 0x40;
constexpr uint64_t kPscTxLevel = kPsc6 + 0x78;
constexpr uint64_t kGpioPortConfig = kSimMbarBase + 0xB00;

constexpr uint64_t kResetWord = kSimMirtFpgaBase + 0x58;   // 32-bit
constexpr uint32_t kResetRelease = 0x400;
constexpr uint32_t kNotRunning = 0x2;
constexpr uint32_t kGpioResetHold = 0x800;

constexpr uint64_t kSelect = kSimMirtFpgaBase + 0x48;      // 16-bit
constexpr uint64_t kTxBuf = kSimMirtFpgaBase + 0x100;
constexpr uint64_t kRxBuf = kSimMirtFpgaBase + 0x120;
constexpr uint64_t kControl = kSimMirtFpgaBase + 0x200;    // 32-bit
constexpr uint64_t kStatus = kSimMirtFpgaBase + 0x206;     // 16-bit
constexpr uint32_t kCtlSingle = 0x20000;
constexpr uint32_t kCtlRun = 0x10000;

constexpr size_t kFifoSize = 512;
constexpr size_t kTelegramLogSize = 1024;
constexpr uint32_t kDefaultRate = 1000000;   // bytes per second
// Only the four characters are matched; the terminating zero is never compared, because Magic
// leaves for Length at index 4.
constexpr char kMagic[] = "ZDSP";

// Loader states in the order the stream passes through them; Done ignores every byte until
// RestartLoader runs, which only a reset line edge triggers.
enum class Stage { Skip, Magic, Length, Payload, Done };

// SimInstallDsp resets all of this to these defaults.
struct Dsp {
  SimDspMode mode = SimDspMode::Answer;
  SimDspResponder responder;
  // PSC6 transmit side.
  uint32_t rate = kDefaultRate;
  bool txEnabled = false;
  std::deque<uint8_t> fifo;
  // Every byte accepted while the transmitter is enabled, even once the FIFO is full; emptied only
  // by SimDspStreamTake or SimInstallDsp.
  std::vector<uint8_t> capture;
  // Time up to which draining has been accounted; Drain advances it by whole bytes only, so
  // fractions of a byte carry over.
  Clock::time_point lastDrain = Clock::now();
  // Reset line and boot loader.
  bool held = true;
  bool booted = false;
  Stage stage = Stage::Skip;
  // In Magic, the position in kMagic of the next expected character; in Length, how many hex
  // digits were read.
  unsigned index = 0;
  // Accumulates the hex length in Length, then counts the payload bytes still to come in Payload.
  uint32_t remaining = 0;
  // Telegram block.
  bool busy = false;
  bool done = false;
  bool continuous = false;
  // Whether `last` holds an answer a poll may return.
  bool haveLast = false;
  Telegram last{};
  // Oldest first; once kTelegramLogSize is exceeded, the oldest entry is dropped.
  std::deque<Telegram> telegrams;
};

Dsp& D() {
  static Dsp* const d = new Dsp;   // hooks may run until the process ends
  return *d;
}


uint32_t Peek(uint64_t phys, unsigned width) {
  uint32_t v = 0;
  SimPeek(phys, width, &v);
  return v;
}

// True when either condition holds, so a release needs the FPGA bit set and the GPIO hold bit
// clear.
bool LineHeld(uint32_t resetWord) {
  return (resetWord & kResetRelease) == 0 || (Peek(kSimGpioDataOut, 4) & kGpioResetHold) != 0;
}

// The PSC6 is an SPI master and its pins reach the DSP.
bool SpiRouted() {
  return (Peek(kPscSicr, 4) & 0x0F000000u) == 0x01000000u &&
         (Peek(kGpioPortConfig, 4) & 0x700000u) == 0x700000u;
}

// Sums words 2 to 15 modulo 65536 and keeps the low byte; words 0 and 1 are excluded. Example:
// words 2 and 3 at 0x00FF and 0x0003, the rest 0, give 0x0102 and checksum 0x02.
uint8_t Checksum(Telegram const& t) {
  uint16_t sum = 0;
  for (size_t i = 2; i < t.size(); ++i) sum = static_cast<uint16_t>(sum + t[i]);
  return static_cast<uint8_t>(sum);
}

void RestartLoader(Dsp& d) {
  d.stage = Stage::Skip;
  d.index = 0;
  d.remaining = 0;
}

int HexDigit(uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// The stream counts as complete either way, so a faulted DSP ignores further bytes until the line
// is held and released again.
void Booted(Dsp& d) {
  d.stage = Stage::Done;
  d.booted = !SimFault("dsp");
}

// One byte clocked into the DSP's boot loader.
void Feed(Dsp& d, uint8_t b) {
  switch (d.stage) {
    case Stage::Skip:
      // Any byte other than the first magic character is skipped.
      if (b == kMagic[0]) {
        d.stage = Stage::Magic;
        d.index = 1;
      }
      return;
    case Stage::Magic:
      if (b == static_cast<uint8_t>(kMagic[d.index])) {
        if (++d.index == 4) {
          d.stage = Stage::Length;
          d.index = 0;
          d.remaining = 0;
        }
      } else {
        // The failing byte is fed again from Skip so it can start a new header: in "ZZDSP" the
        // second Z fails against D, restarts and is taken as the first character.
        RestartLoader(d);
        Feed(d, b);
      }
      return;
    case Stage::Length: {
      int const v = HexDigit(b);
      if (v < 0) {
        // A non-hex digit drops the header without being fed again.
        RestartLoader(d);
        return;
      }
      // Digits are big-endian: "0000001A" gives 0x1A, a 26-byte payload.
      d.remaining = (d.remaining << 4) | static_cast<uint32_t>(v);
      if (++d.index == 8) {
        d.stage = Stage::Payload;
        // A zero length boots here, because Payload only boots when its decrement reaches zero.
        if (d.remaining == 0) Booted(d);
      }
      return;
    }
    case Stage::Payload:
      if (--d.remaining == 0) Booted(d);
      return;
    case Stage::Done:
      return;
  }
}

// Moves the FIFO's bytes that the DSP clocked out since the last step.
void Drain(Dsp& d, Clock::time_point now) {
  // While the DSP cannot clock, the accounting point follows now, so idle time never turns into
  // bytes later.
  if (d.held || d.rate == 0 || d.fifo.empty() || !SpiRouted()) {
    d.lastDrain = now;
    return;
  }
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - d.lastDrain).count();
  if (ns > 10'000'000'000) ns = 10'000'000'000;
  // Example: at 1 000 000 bytes/s, 2 500 ns elapsed gives n = 2; lastDrain moves on by 2 000 ns
  // and the remaining 500 ns count toward the next byte.
  uint64_t n = static_cast<uint64_t>(ns) * d.rate / 1'000'000'000u;
  if (n == 0) return;   // keep the part of a byte for the next step
  // Once the FIFO runs empty the leftover time is discarded, so bytes written later do not drain
  // at once.
  if (n >= d.fifo.size()) {
    n = d.fifo.size();
    d.lastDrain = now;
  } else {
    d.lastDrain += std::chrono::nanoseconds(n * 1'000'000'000u / d.rate);
  }
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t const b = d.fifo.front();
    d.fifo.pop_front();
    Feed(d, b);
  }
}

// Brings the model up to now; `resetWord` is the FPGA's reset word as it
// will be (a write in progress), else it is read.
void Settle(Dsp& d, int64_t resetWord = -1) {
  Clock::time_point const now = Clock::now();
  // Draining runs before the line state is updated, so bytes are clocked under the state that held
  // while the time passed.
  Drain(d, now);
  bool const heldNow = LineHeld(resetWord >= 0 ? static_cast<uint32_t>(resetWord) : Peek(kResetWord, 4));
  if (heldNow == d.held) return;
  d.held = heldNow;
  // Any edge restarts the drain clock and the loader, so each release begins a fresh boot stream.
  d.lastDrain = now;
  RestartLoader(d);
  if (heldNow) {
    // Holding also forgets the last answer, so polls after the next boot get nothing until another
    // telegram is answered.
    d.booted = false;
    d.haveLast = false;
  }
}

bool Selected() { return Peek(kSelect, 2) == 3; }

// One telegram exchange of the block with the DSP.
void Transfer(Dsp& d) {
  Telegram req{};
  // Each request is logged before it is checked, including ones that are then ignored.
  for (size_t i = 0; i < req.size(); ++i) req[i] = static_cast<uint16_t>(Peek(kTxBuf + 2 * i, 2));
  d.telegrams.push_back(req);
  if (d.telegrams.size() > kTelegramLogSize) d.telegrams.pop_front();

  Telegram rsp;
  if (!d.booted || d.mode == SimDspMode::Silent) {
    rsp.fill(0xFFFF);
  } else {
    // The checksum sits in the low byte of word 0 and the type in the high byte.
    if (Checksum(req) != (req[0] & 0xFF)) return;   // ignored: the last answer stays
    if ((req[0] >> 8) != 1) {
      // `last` starts as a copy of the request, so words the responder or the default leaves alone
      // are echoed.
      d.last = req;
      if (d.responder) {
        d.responder(req.data(), d.last.data());
      } else if ((req[0] >> 8) == 2) {
        d.last[1] = static_cast<uint16_t>(req[1] + 1);
      }
      // The checksum is recomputed here, overwriting any low byte the responder set.
      d.last[0] = static_cast<uint16_t>((d.last[0] & 0xFF00) | Checksum(d.last));
      d.haveLast = true;
    }
    // A poll before any other telegram was answered leaves the receive buffer unchanged.
    if (!d.haveLast) return;
    rsp = d.last;
    // These modes alter only the copy, so `last` keeps the correct answer for later polls.
    if (d.mode == SimDspMode::BadChecksum)
      rsp[0] = static_cast<uint16_t>((rsp[0] & 0xFF00) | ((rsp[0] + 1) & 0xFF));
    if (d.mode == SimDspMode::WrongType) rsp[0] = static_cast<uint16_t>(rsp[0] + 0x100);
  }
  for (size_t i = 0; i < rsp.size(); ++i) SimPoke(kRxBuf + 2 * i, 2, rsp[i]);
}

// Acts only on edges of the run bit between the stored and the written word; the written value is
// stored as is.
uint32_t OnControlWrite(uint32_t stored, uint32_t written) {
  Dsp& d = D();
  Settle(d);
  bool const wasRunning = (stored & kCtlRun) != 0;
  bool const run = (written & kCtlRun) != 0;
  if (run && !wasRunning) {
    // Stuck sets busy without a transfer and without checking the select word.
    if (d.mode == SimDspMode::Stuck) {
      d.busy = true;
    } else if (Selected()) {
      Transfer(d);
      if (written & kCtlSingle) {
        d.done = true;
      } else {
        d.continuous = true;
        d.busy = true;
      }
    }
  } else if (!run && wasRunning) {
    d.continuous = false;
    // In Stuck mode busy stays set after the run bit drops; only SimDspSetMode clears it.
    if (d.mode != SimDspMode::Stuck) d.busy = false;
  }
  return written;
}

// The stored value is ignored, and the status is built from busy (bit 0) and done (bit 1); in
// continuous mode each read first makes one more transfer.
uint32_t OnStatusRead(uint32_t) {
  Dsp& d = D();
  Settle(d);
  if (d.continuous && d.mode != SimDspMode::Stuck && Selected()) Transfer(d);
  return (d.busy ? 1u : 0u) | (d.done ? 2u : 0u);
}

// Returns the stored word, so a write changes nothing except clearing done when it sets bit 1.
uint32_t OnStatusWrite(uint32_t stored, uint32_t written) {
  if (written & 2) D().done = false;
  return stored;
}

uint32_t OnCommand(uint32_t, uint32_t written) {
  Dsp& d = D();
  Settle(d);
  // Only the value 0x30 in bits 4 to 6 is modelled; other values leave the state as it was.
  switch (written & 0x70) {
    case 0x30:   // reset transmitter: empties the FIFO, transmitter off
      d.fifo.clear();
      d.txEnabled = false;
      break;
    default:
      break;
  }
  // The enable bits apply after the reset, and disable wins over enable: 0x34 empties the FIFO and
  // leaves the transmitter enabled, while 0x3C leaves it disabled.
  if (written & 0x08)
    d.txEnabled = false;
  else if (written & 0x04)
    d.txEnabled = true;
  return written;
}

uint32_t OnTxData(uint32_t, uint32_t written) {
  Dsp& d = D();
  // Settling first drains with the timing before this byte arrived.
  Settle(d);
  if (d.txEnabled) {
    d.capture.push_back(static_cast<uint8_t>(written));
    // Past kFifoSize bytes, a byte goes to the capture only and never reaches the loader.
    if (d.fifo.size() < kFifoSize) d.fifo.push_back(static_cast<uint8_t>(written));
  }
  return written;
}

uint32_t OnTxLevel(uint32_t) {
  Dsp& d = D();
  Settle(d);
  return static_cast<uint32_t>(d.fifo.size());
}

uint32_t OnResetRead(uint32_t stored) {
  Dsp& d = D();
  Settle(d);
  // Only bit 0x2 comes from the model; every other bit reads as stored.
  return d.booted ? (stored & ~kNotRunning) : (stored | kNotRunning);
}

uint32_t OnResetWrite(uint32_t, uint32_t written) {
  // Settles against the value being written, so the line state changes before the store; the
  // not-running bit is never stored.
  Settle(D(), written);
  return written & ~kNotRunning;
}

bool ParseUint(std::string const& text, uint32_t* v) {
  char* end = nullptr;
  // Base 0 accepts decimal, 0x-prefixed hex and leading-zero octal; an empty text or any trailing
  // character is rejected.
  unsigned long const n = strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0') return false;
  *v = static_cast<uint32_t>(n);
  return true;
}

std::string Control(std::vector<std::string> const& w) {
  if (w.size() == 2 && w[1] == "state") {
    // Only this branch takes the lock here; the other branches call functions that take it
    // themselves.
    SimSpaceLock lock;
    Dsp& d = D();
    Settle(d);
    char buf[80];
    snprintf(buf, sizeof buf, "ok booted %d held %d fifo %u", d.booted ? 1 : 0, d.held ? 1 : 0,
             static_cast<unsigned>(d.fifo.size()));
    return buf;
  }
  if (w.size() == 2 && w[1] == "boot") {
    SimDspForceBoot();
    return "ok";
  }
  if (w.size() == 3 && w[1] == "mode") {
    static const struct {
      const char* name;
      SimDspMode mode;
    } kModes[] = {{"answer", SimDspMode::Answer},
                  {"silent", SimDspMode::Silent},
                  {"badcrc", SimDspMode::BadChecksum},
                  {"wrongtype", SimDspMode::WrongType},
                  {"stuck", SimDspMode::Stuck}};
    for (auto const& m : kModes)
      if (w[2] == m.name) {
        SimDspSetMode(m.mode);
        return "ok";
      }
    return "error unknown mode " + w[2];
  }
  uint32_t rate = 0;
  if (w.size() == 3 && w[1] == "fifo" && ParseUint(w[2], &rate)) {
    SimDspSetFifoRate(rate);
    return "ok";
  }
  return "error usage: dsp state | boot | mode <answer|silent|badcrc|wrongtype|stuck> | fifo <bytes/s>";
}

void Hook(uint64_t phys, unsigned width, std::function<uint32_t(uint32_t)> onRead,
          std::function<uint32_t(uint32_t, uint32_t)> onWrite) {
  RegHook h;
  h.onRead = std::move(onRead);
  h.onWrite = std::move(onWrite);
  SimSetRegHook(phys, width, std::move(h));
}

}  // namespace

void SimInstallDsp(int) {
  {
    SimSpaceLock lock;
    Dsp& d = D();
    // Also clears the mode back to Answer and clears the responder, the capture and the telegram
    // log.
    d = Dsp{};
    d.held = LineHeld(Peek(kResetWord, 4));
    d.lastDrain = Clock::now();
    Hook(kPscCommand, 1, nullptr, OnCommand);
    Hook(kPscTxData, 1, nullptr, OnTxData);
    Hook(kPscTxLevel, 2, OnTxLevel, nullptr);
    Hook(kResetWord, 4, OnResetRead, OnResetWrite);
    Hook(kControl, 4, nullptr, OnControlWrite);
    Hook(kStatus, 2, OnStatusRead, OnStatusWrite);
  }
  SimControlAdd("dsp", Control);
}

void SimDspSetMode(SimDspMode mode) {
  SimSpaceLock lock;
  Dsp& d = D();
  d.mode = mode;
  // Leaving Stuck clears a leftover busy, except while a continuous run is active, which keeps its
  // busy.
  if (mode != SimDspMode::Stuck && !d.continuous) d.busy = false;
}

void SimDspSetResponder(SimDspResponder responder) {
  SimSpaceLock lock;
  D().responder = std::move(responder);
}

bool SimDspBooted() {
  SimSpaceLock lock;
  Settle(D());
  return D().booted;
}

bool SimDspHeld() {
  SimSpaceLock lock;
  Settle(D());
  return D().held;
}

void SimDspForceBoot() {
  SimSpaceLock lock;
  SimPokeBits(kResetWord, 4, 0, kResetRelease);
  SimPokeBits(kSimGpioDataOut, 4, kGpioResetHold, 0);
  Dsp& d = D();
  // Settle sees the release and restarts the loader; booted and Done are then forced, so any
  // stream bytes that follow are ignored.
  Settle(d);
  d.booted = true;
  d.stage = Stage::Done;
}

void SimDspSetFifoRate(uint32_t bytesPerSecond) {
  SimSpaceLock lock;
  Dsp& d = D();
  // Drains at the old rate up to now before the new rate applies.
  Settle(d);
  d.rate = bytesPerSecond;
  d.lastDrain = Clock::now();
}

std::vector<uint8_t> SimDspStreamTake() {
  SimSpaceLock lock;
  std::vector<uint8_t> out;
  out.swap(D().capture);
  return out;
}

std::vector<Telegram> SimDspTelegramsTake() {
  SimSpaceLock lock;
  std::vector<Telegram> out(D().telegrams.begin(), D().telegrams.end());
  D().telegrams.clear();
  return out;
}

}  // namespace zelplat
