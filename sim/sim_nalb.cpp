// Part of the simulated board's model (sim_models.h): the Nalb CPU board
// with the Stov board (board type 23) and the test adapter (255).
//
// - The P1010's GPIO pins that configure the Stov FPGA: nCONFIG pulsed low
//   and high, then at least kImageBits bits clocked on DCLK, raise
//   CONF_DONE (never with the fault "stovfpga"); nSTATUS is high while
//   nCONFIG is. Once CONF_DONE has been seen the FPGA counts as loaded.
// - The Stov FPGA's loaded check: its test words 93 and 94 keep what is
//   written only once it is loaded (all ones before), and its counters 259
//   and 267 move on every read once it is loaded.
// - The version words 16 (safety micro-controller), 17 (FPGA, all ones
//   until loaded) and 18 (LED board).
// - The safety micro-controller's programming port (words 88 to 90) with a
//   model of its 12 KiB code flash and 2 KiB EEPROM: halt acknowledge,
//   programming enable, chip erase, page writes (64 code bytes, 32 EEPROM
//   bytes; a flash cell only goes from 1 to 0 until erased) and page reads.
//   Faults: "parlhalt" (no halt acknowledge: nothing is programmed),
//   "parldone" (a transfer never completes), "parlreadback" (read-back
//   bytes come back with bit 0 inverted). Released after a programming,
//   the controller reports the upgrade version (0 with an erased flash).
// - The temperature sensor on "/dev/i2c-0" (slave 0x48): two bytes.
// - The LED word 8: the board's LEDs 2 to 7 are the front LEDs of the same
//   numbers (ZEL_SIM_LED_FILE, ZEL_SIM_LED_LOG).
//
// The state is touched only inside register hooks and by the installer and
// the control verbs, all under the simulated address space's lock.
#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim_models.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelplat {
namespace nalbmodel {

constexpr uint64_t kStov = kSimMirtFpgaBase;
constexpr uint64_t Word(unsigned n) { return kStov + 2 * n; }
constexpr uint64_t kGpioData = 0xFF700000u + 0xF000 + 0x8;
constexpr uint32_t kPinNConfig = 0x00200000;
constexpr uint32_t kPinDclk = 0x00080000;
constexpr uint32_t kPinConfDone = 0x00040000;
constexpr uint32_t kPinNStatus = 0x00020000;
// The smallest image that configures the FPGA.
constexpr uint64_t kImageBits = 8 * 1024;

constexpr uint32_t kCodeSize = 12 * 1024;
constexpr uint32_t kDataSize = 2 * 1024;
constexpr uint16_t kCtlHalt = 0x1, kCtlStart = 0x2, kCtlHaltAck = 0x100, kCtlDone = 0x200;
constexpr long kSensorAddress = 0x48;

struct Version {
  uint8_t major;
  uint8_t minor;
  uint16_t Word() const { return static_cast<uint16_t>((major << 8) | minor); }
};

enum class Mode { Idle, Write, Read };

struct Model {
  // The FPGA's configuration.
  bool low = false;
  bool pulsed = false;
  uint64_t bits = 0;
  bool loaded = false;
  unsigned loads = 0;
  uint16_t counter = 0;
  // Versions.
  Version parl{1, 2};
  Version fpga{3, 1};
  Version chiv{1, 0};
  Version upgrade{1, 3};
  // The micro-controller.
  bool halted = false;
  bool progEnabled = false;
  bool programmed = false;   // pages written since the last erase
  Mode mode = Mode::Idle;
  bool eeprom = false;
  uint32_t address = 0;
  unsigned remaining = 0;
  unsigned erases = 0;
  unsigned pages = 0;
  std::vector<uint8_t> code;
  std::vector<uint8_t> data;
  // The temperature sensor.
  bool sensor = true;
  uint8_t temp[2] = {0x19, 0x00};
};

Model* model = nullptr;   // made by the installer, kept for the process

bool Done() { return model->pulsed && model->bits >= kImageBits && !SimFault("stovfpga"); }

void ResetMemories() {
  model->code.assign(kCodeSize, 0);
  model->data.assign(kDataSize, 0);
  // The firmware the board came with: a pattern no file gives by chance.
  for (uint32_t i = 0; i < kCodeSize; ++i) model->code[i] = static_cast<uint8_t>(i * 7 + 3);
  for (uint32_t i = 0; i < kDataSize; ++i) model->data[i] = static_cast<uint8_t>(i * 13 + 5);
}

bool Blank() {
  for (uint8_t b : model->code)
    if (b != 0xFF) return false;
  return true;
}

uint8_t* Cell(bool eeprom, uint32_t address) {
  std::vector<uint8_t>& mem = eeprom ? model->data : model->code;
  return address < mem.size() ? &mem[address] : nullptr;
}

// One transfer of n bytes of the data words; the bytes read back go to them.
void Transfer(unsigned n) {
  uint32_t w1 = 0, w2 = 0;
  SimPeek(Word(89), 2, &w1);
  SimPeek(Word(90), 2, &w2);
  uint8_t b[4] = {static_cast<uint8_t>(w1 >> 8), static_cast<uint8_t>(w1), static_cast<uint8_t>(w2 >> 8),
                  static_cast<uint8_t>(w2)};
  // Without the halt acknowledged the controller does not listen: the
  // serial line reads all ones.
  if (!model->halted || SimFault("parlhalt")) {
    SimPoke(Word(89), 2, 0xFFFF);
    SimPoke(Word(90), 2, 0xFFFF);
    return;
  }
  if (n == 3) {
    model->mode = Mode::Idle;
    if (!model->progEnabled) return;
    struct Op {
      uint8_t code;
      Mode mode;
      bool eeprom;
    };
    static constexpr Op kOps[] = {{0x50, Mode::Write, false}, {0xD0, Mode::Write, true},
                                  {0x30, Mode::Read, false},  {0xB0, Mode::Read, true}};
    for (Op const& op : kOps) {
      if (op.code != b[0]) continue;
      model->mode = op.mode;
      model->eeprom = op.eeprom;
      model->address = (static_cast<uint32_t>(b[1]) << 8) | b[2];
      model->remaining = op.eeprom ? 32 : 64;
      if (op.mode == Mode::Write) ++model->pages;
    }
    return;
  }
  if (model->mode != Mode::Idle && model->remaining > 0) {
    for (unsigned i = 0; i < 4; ++i) {
      uint8_t* c = Cell(model->eeprom, model->address + i);
      if (model->mode == Mode::Write) {
        if (c != nullptr) *c = model->eeprom ? b[i] : static_cast<uint8_t>(*c & b[i]);
      } else {
        b[i] = c != nullptr ? *c : 0xFF;
        if (SimFault("parlreadback")) b[i] ^= 0x01;
      }
    }
    bool const reading = model->mode == Mode::Read;
    if (!reading) model->programmed = true;
    model->address += 4;
    model->remaining -= 4;
    if (model->remaining == 0) model->mode = Mode::Idle;
    if (reading) {
      SimPoke(Word(89), 2, (static_cast<uint32_t>(b[0]) << 8) | b[1]);
      SimPoke(Word(90), 2, (static_cast<uint32_t>(b[2]) << 8) | b[3]);
    }
    return;
  }
  if (b[0] == 0xAC && b[1] == 0x53) {
    model->progEnabled = true;
    SimPoke(Word(90), 2, (w2 & 0xFF00u) | 0x69);   // the controller's echo
  } else if (b[0] == 0xAC && b[1] == 0x80 && model->progEnabled) {
    for (uint8_t& c : model->code) c = 0xFF;
    for (uint8_t& c : model->data) c = 0xFF;
    model->programmed = false;
    ++model->erases;
  }
}

uint32_t ControlWrite(uint32_t, uint32_t written) {
  bool const halt = (written & kCtlHalt) != 0;
  if (model->halted && !halt) {
    // Released: the controller runs its flash.
    model->progEnabled = false;
    model->mode = Mode::Idle;
    if (Blank())
      model->parl = Version{0, 0};
    else if (model->programmed)
      model->parl = model->upgrade;
    model->programmed = false;
  }
  model->halted = halt;
  uint32_t const ack = halt && !SimFault("parlhalt") ? kCtlHaltAck : 0;
  uint32_t const kept = written & 0x000Du;
  if (!(written & kCtlStart)) return kept | ack;
  if (SimFault("parldone")) {
    // The port hangs: its data words read all ones.
    SimPoke(Word(89), 2, 0xFFFF);
    SimPoke(Word(90), 2, 0xFFFF);
    return kept | kCtlStart | ack;
  }
  unsigned n = (written >> 2) & 3;
  if (n == 0) n = 4;
  Transfer(n);
  return kept | ack | kCtlDone;
}

void InstallFpga() {
  RegHook pins;
  pins.onWrite = [](uint32_t stored, uint32_t written) {
    bool const high = (written & kPinNConfig) != 0;
    if (!high) {
      model->low = true;
      model->pulsed = false;
      model->bits = 0;
      model->loaded = false;
    } else if (model->low) {
      model->low = false;
      model->pulsed = true;
    }
    if (!(stored & kPinDclk) && (written & kPinDclk) && model->pulsed) ++model->bits;
    return written;
  };
  pins.onRead = [](uint32_t stored) {
    uint32_t v = stored & ~(kPinConfDone | kPinNStatus);
    if (!model->low) v |= kPinNStatus;
    if (Done()) {
      v |= kPinConfDone;
      if (!model->loaded) ++model->loads;
      model->loaded = true;
    }
    return v;
  };
  SimSetRegHook(kGpioData, 4, pins);
  RegHook test;
  test.onRead = [](uint32_t stored) { return model->loaded ? stored : 0xFFFFu; };
  SimSetRegHook(Word(93), 2, test);
  SimSetRegHook(Word(94), 2, test);
  RegHook count;
  count.onRead = [](uint32_t) { return model->loaded ? static_cast<uint32_t>(++model->counter) : 0xFFFFu; };
  SimSetRegHook(Word(259), 2, count);
  SimSetRegHook(Word(267), 2, count);
}

// The LED word's bit of each LED from 2 on.
constexpr uint16_t kNalbLedBits[] = {0x04, 0x08, 0x01, 0x02, 0x40, 0x80};

void InstallLeds() {
  RegHook leds;
  leds.onWrite = [](uint32_t, uint32_t written) {
    for (unsigned i = 0; i < sizeof kNalbLedBits / sizeof kNalbLedBits[0]; ++i)
      FrontLedSet(static_cast<int>(i) + 2, (written & kNalbLedBits[i]) != 0);
    return written;
  };
  SimSetRegHook(Word(8), 2, leds);
}

void InstallVersions() {
  RegHook parl, fpga, chiv;
  parl.onRead = [](uint32_t) { return static_cast<uint32_t>(model->parl.Word()); };
  fpga.onRead = [](uint32_t) { return model->loaded ? static_cast<uint32_t>(model->fpga.Word()) : 0xFFFFu; };
  chiv.onRead = [](uint32_t) { return static_cast<uint32_t>(model->chiv.Word()); };
  SimSetRegHook(Word(16), 2, parl);
  SimSetRegHook(Word(17), 2, fpga);
  SimSetRegHook(Word(18), 2, chiv);
  RegHook control;
  control.onWrite = ControlWrite;
  SimSetRegHook(Word(88), 2, control);
}

// ---------------------------------------------------------------- control verbs

bool Number(const std::string& text, long lo, long hi, long* v) {
  char* end = nullptr;
  errno = 0;
  long const n = strtol(text.c_str(), &end, 0);
  if (text.empty() || errno != 0 || *end != '\0' || n < lo || n > hi) return false;
  *v = n;
  return true;
}

std::string Hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

std::string VerbFpga(const std::vector<std::string>&) {
  return "ok loaded " + std::to_string(model->loaded ? 1 : 0) + " bits " + std::to_string(model->bits) + " loads " +
         std::to_string(model->loads);
}

std::string VerbFault(const std::vector<std::string>& w) {
  static const char* const kFaults[] = {"stovfpga", "parlhalt", "parldone", "parlreadback"};
  if (w.size() != 4 || (w[3] != "on" && w[3] != "off")) return "error usage: nalb fault <name> on|off";
  for (const char* f : kFaults)
    if (w[2] == f) {
      SimSetFault(f, w[3] == "on");
      return "ok";
    }
  return "error unknown fault " + w[2];
}

std::string VerbVersion(const std::vector<std::string>& w) {
  long major = 0, minor = 0;
  if (w.size() != 5 || !Number(w[3], 0, 255, &major) || !Number(w[4], 0, 255, &minor))
    return "error usage: nalb version parl|fpga|chiv|upgrade <major> <minor>";
  Version const v{static_cast<uint8_t>(major), static_cast<uint8_t>(minor)};
  struct Row {
    const char* name;
    Version Model::*field;
  };
  static constexpr Row kRows[] = {
      {"parl", &Model::parl}, {"fpga", &Model::fpga}, {"chiv", &Model::chiv}, {"upgrade", &Model::upgrade}};
  for (Row const& r : kRows)
    if (w[2] == r.name) {
      model->*r.field = v;
      return "ok";
    }
  return "error unknown version " + w[2];
}

std::string VerbFlash(const std::vector<std::string>& w) {
  long address = 0, count = 1;
  bool const eeprom = w.size() >= 3 && w[2] == "eeprom";
  if (w.size() < 4 || w.size() > 5 || (w[2] != "code" && !eeprom) ||
      !Number(w[3], 0, eeprom ? kDataSize - 1 : kCodeSize - 1, &address) ||
      (w.size() == 5 && !Number(w[4], 1, 64, &count)))
    return "error usage: nalb flash code|eeprom <address> [count 1..64]";
  std::string reply = "ok";
  for (long i = 0; i < count; ++i) {
    uint8_t const* c = Cell(eeprom, static_cast<uint32_t>(address + i));
    char buf[4];
    snprintf(buf, sizeof buf, " %02x", c ? *c : 0xFF);
    reply += buf;
  }
  return reply;
}

std::string VerbSum(const std::vector<std::string>&) {
  uint32_t code = 0, data = 0;
  for (uint8_t b : model->code) code = code * 31 + b;
  for (uint8_t b : model->data) data = data * 31 + b;
  return "ok code " + Hex(code) + " eeprom " + Hex(data) + " erases " + std::to_string(model->erases) + " pages " +
         std::to_string(model->pages);
}

std::string VerbTemp(const std::vector<std::string>& w) {
  long hi = 0, lo = 0;
  if (w.size() == 3 && w[2] == "none") {
    model->sensor = false;
    return "ok";
  }
  if (w.size() != 4 || !Number(w[2], 0, 255, &hi) || !Number(w[3], 0, 255, &lo))
    return "error usage: nalb temp <byte0> <byte1> | none";
  model->sensor = true;
  model->temp[0] = static_cast<uint8_t>(hi);
  model->temp[1] = static_cast<uint8_t>(lo);
  return "ok";
}

std::string Nalb(const std::vector<std::string>& w) {
  using Handler = std::string (*)(const std::vector<std::string>&);
  struct Sub {
    const char* name;
    Handler run;
  };
  static constexpr Sub kSubs[] = {{"fpga", VerbFpga},   {"fault", VerbFault}, {"version", VerbVersion},
                                  {"flash", VerbFlash}, {"sum", VerbSum},     {"temp", VerbTemp}};
  if (w.size() < 2) return "error usage: nalb fpga|fault|version|flash|sum|temp ...";
  for (Sub const& s : kSubs)
    if (w[1] == s.name) {
      SimSpaceLock lock;
      return s.run(w);
    }
  return "error unknown nalb word " + w[1];
}

// "/dev/i2c-0": each open reads the sensor's two bytes as they are now.
int OpenI2c(int) {
  uint8_t bytes[2];
  {
    SimSpaceLock lock;
    if (model == nullptr || !model->sensor) {
      errno = ENODEV;
      return -1;
    }
    bytes[0] = model->temp[0];
    bytes[1] = model->temp[1];
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  ssize_t const n = write(fds[1], bytes, sizeof bytes);
  close(fds[1]);
  if (n != static_cast<ssize_t>(sizeof bytes)) {
    close(fds[0]);
    errno = EIO;
    return -1;
  }
  return fds[0];
}

}  // namespace nalbmodel

int SimI2cSelect(long address) {
  using namespace nalbmodel;
  SimSpaceLock lock;
  if (model == nullptr) {
    errno = ENOTTY;
    return -1;
  }
  if (address != kSensorAddress || !model->sensor) {
    errno = ENXIO;
    return -1;
  }
  return 0;
}

void SimInstallNalb(int) {
  using namespace nalbmodel;
  SimSpaceLock lock;
  if (model == nullptr) model = new Model;
  *model = Model{};
  ResetMemories();
  InstallFpga();
  InstallVersions();
  InstallLeds();
  SimControlAdd("nalb", Nalb);
  SimBoardDeviceAdd("/dev/i2c-0", OpenI2c);
}

}  // namespace zelplat
