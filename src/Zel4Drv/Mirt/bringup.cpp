// Bring-up of the I/O of each board type of the Mirt family.
#include "Zel4Drv/Mirt/bringup.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "OS/clock.h"
#include "OS/exchandler.h"
#include "Zel4/Dev/SysPort/sysport.h"
#include "Zel4/Dev/zeldigital.h"
#include "Zel4Drv/Bsp/bsp.h"
#include "Zel4Drv/Bsp/fpgacfg.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/IoBoard/analog.h"
#include "Zel4Drv/Mirt/Safety/brakes.h"
#include "Zel4Drv/Mirt/IoBoard/iofpga.h"
#include "Zel4Drv/Mirt/CpuFpga/mirtfpgaio.h"
#include "Zel4Drv/Mirt/Safety/safety.h"
#include "Zel4Drv/Mirt/Spi/spi.h"
#include "Zel4Drv/Mirt/Spi/spinodes.h"
#include "lib/core/sys/zel_assert.h"
#include "lib/util/sup/fxprefix.h"
#include "lib/util/sup/led.h"
#include "lib/util/sup/port.h"
#include "sysutil/USERCMD/reset.h"

namespace {

// Flushes after each write so that each progress line shows at once, even when stdout is buffered.
void Say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

// The CPU-board FPGA's window (null when it could not be mapped).
zelplat::RegWindow* MirtWin() { return MirtFpgaInterface::Instance().GetMirtFpgaMemMap(); }

// Loads an I/O board's image through the CPU-board FPGA's configuration
// interface towards the I/O board: passive serial at byte 12, byte-wide at
// byte 10. A failed load shows in the liveness test that follows.
void LoadIoBoardImage(const char* image, bool byteWide) {
  // Without the CPU-board window nothing is loaded, and the board's FpgaLoaded check in the caller
  // then reports the board as not alive.
  zelplat::RegWindow* win = MirtWin();
  if (win == nullptr) return;
  win->Modify32(0x18, 0x30000, 0x10000);
  if (byteWide) {
    // The mode object exists only for this one download, in either branch.
    FpgaParallel mode(win, 10);
    FpgaConfiguration::Download(mode, image);
  } else {
    FpgaSerial mode(win, 12);
    FpgaConfiguration::Download(mode, image);
  }
}

// A status LED on one bit of an output port.
class PortBitLed : public LED {
 public:
  // Keeps only a reference, so the port must outlive the LED; the callers pass ports from
  // HwDoPort::FindOrCreate, which live to the end of the process.
  PortBitLed(Port& port, WORD bit) : port(port), bit(bit) {}

 protected:
  // The LED's on state becomes one bit of the port, so it goes through the port's own shadow like
  // any other write to that word.
  void setled(bool on) override { port.SetBit(bit, on); }

 private:
  Port& port;
  WORD bit;
};

// Makes a ZelDiginManager over count bits of the port starting at bit first, named by the prefix;
// offset is passed through unchanged. The manager is allocated here and never freed.
void DiginBits(Port& port, unsigned first, unsigned count, const FxPrefix& prefix, unsigned offset = 0) {
  new ZelDiginManager(port, first, count, prefix, "Digin", "DiPort", offset);
}

// The same as DiginBits for outputs; note that ZelDigoutManager takes offset before the two type
// names.
void DigoutBits(Port& port, unsigned first, unsigned count, const FxPrefix& prefix, unsigned offset = 0) {
  new ZelDigoutManager(port, first, count, prefix, offset, "Digout", "DoPort");
}

// Switches an output word off through its shared output port, so that the
// port's shadow agrees and no later refresh of the port writes old bits
// again.
void OffWord(const FpgaArea& area, unsigned word, WORD value = 0) {
  // An empty area skips the write. Going through FindOrCreate reaches the one port already shared
  // for that word, and that port's shadow is updated with value (0 unless the caller passes
  // another, as LOSK-05 does).
  if (area) HwDoPort::FindOrCreate(area.Word(word))->SetAt(0, 16, value);
}

// Front LEDs after a manipulator board's outputs went off at exit.
void ExitLeds() {
  // Turns LEDs 3 and 5 off and LEDs 2 and 4 on through whatever BspLedSet currently dispatches to.
  BspLedSet(3, 0);
  BspLedSet(5, 0);
  BspLedSet(2, 1);
  BspLedSet(4, 1);
}

// ---------------------------------------------------------------- WEMB-03

linuxExitHandler wembPrevious = nullptr;

// Word 45 of the CPU-board FPGA's area is the one output word switched off on this board.
void WembOutputsOff() { OffWord(MirtFpgaInterface::Instance().Area(), 45); }
// Outputs go off first; the reason is then passed to the handler that was installed before, and
// its result is returned, or 0 when there was none.
int WembExit(const char* reason) {
  WembOutputsOff();
  return wembPrevious ? wembPrevious(reason) : 0;
}
// The reset handler's argument is not used.
void WembReset(int) { WembOutputsOff(); }

// ---------------------------------------------------------------- LOSK-05

linuxExitHandler loskPrevious = nullptr;

// All 12 output words are written with 0x8000, not 0. After a pause the digital output word (DpIo
// word 2, the one given to DigoutBits at init) goes to 0.
void LoskOutputsOff() {
  Losk04FpgaInterface& io = Losk04FpgaInterface::Instance();
  for (unsigned w = 0; w < 12; ++w) OffWord(io.DpOutput(), w, 0x8000);
  linuxHlpSleep(2);
  OffWord(io.DpIo(), 2);
}
int LoskExit(const char* reason) {
  LoskOutputsOff();
  return loskPrevious ? loskPrevious(reason) : 0;
}
// The second pause comes after the outputs are off, before the reset goes on.
void LoskReset(int) {
  LoskOutputsOff();
  linuxHlpSleep(2);
}

// ---------------------------------------------------------------- MESK-02

const char* const kSafBrakeStatBits[16] = {"BRAKE_ST1", "BRAKE_ST2", "BRAKE_ST3", "BRAKE_ST4",
                                           "BRAKE_ST5", "BRAKE_ST6", "BRAKE_ST7", "BRAKE_ST8"};
// Each bit table has 16 entries, one per bit of its port; entries past the listed names are null
// pointers by aggregate initialisation.
const char* const kMeskSafStatBits[16] = {"CabinInterlock", "SafetyInterlock", "BrakePower",
                                          "BrakeEmyPower",  "IoPower",         "SysPower"};
const char* const kMeskSafOutBits[16] = {"SW_ENA", "WD_ENA"};
const char* const kMeskLedBits[16] = {"Usr1", "Usr2", "Usr3", "Usr4"};

linuxExitHandler meskPrevious = nullptr;
linuxExitHandler meskBrakePrevious = nullptr;

// DpIo word 18 is the word the MESK-02 digital outputs were made on.
void MeskOutputsOff() { OffWord(Mesk01FpgaInterface::Instance().DpIo(), 18); }
int MeskExit(const char* reason) {
  MeskOutputsOff();
  return meskPrevious ? meskPrevious(reason) : 0;
}
void MeskReset(int) { MeskOutputsOff(); }
// The brakes' own exit: release outputs, power enable, LEDs and SPI LEDs off.
int MeskBrakeExit(const char* reason) {
  // Words 16..20 are, from Mesk01IoInit, the brake release, SafOut, digital outputs, Led and SPI
  // LED words, so this also covers word 18, which MeskExit clears.
  FpgaArea io = Mesk01FpgaInterface::Instance().DpIo();
  for (unsigned w = 16; w <= 20; ++w) OffWord(io, w);
  ExitLeds();
  return meskBrakePrevious ? meskBrakePrevious(reason) : 0;
}

// ---------------------------------------------------------------- TIRV-03

linuxExitHandler tirv02Previous = nullptr;
linuxExitHandler tirv02BrakePrevious = nullptr;

// The first analogWords output words go to 0. After a pause, DigIo words 6, 8, 9 and 10 go to 0;
// from Tirv02IoInit these are release, safety output, paint and digital outputs. The brake exit
// passes 17, so it also clears output word 16.
void Tirv02OutputsOff(unsigned analogWords) {
  Tirv02FpgaInterface& io = Tirv02FpgaInterface::Instance();
  for (unsigned w = 0; w < analogWords; ++w) OffWord(io.DpOutput(), w);
  linuxHlpSleep(2);
  for (unsigned w : {6u, 8u, 9u, 10u}) OffWord(io.DigIo(), w);
}
// Clears 16 output words and then chains to the previous handler, returning its result or 0.
int Tirv02Exit(const char* reason) {
  Tirv02OutputsOff(16);
  return tirv02Previous ? tirv02Previous(reason) : 0;
}
void Tirv02Reset(int) { Tirv02OutputsOff(16); }
int Tirv02BrakeExit(const char* reason) {
  Tirv02OutputsOff(17);
  ExitLeds();
  return tirv02BrakePrevious ? tirv02BrakePrevious(reason) : 0;
}

// ---------------------------------------------------------------- TIRV-01

const char* const kTirvIn1Bits[16] = {
    "PTC_M1",      "PTC_M2",      "PTC_M3",      "PTC_M4",        "PTC_M5",   "PTC_M6",
    "PTC_M7",      "PTC_BRESH",   "LIMIT_AXIS1", "LIMIT_AXIS2",   "LIMIT_AXIS3",
    "LIMIT_AXIS7", "LIMIT_PRESENT", "USER_DI_1", "USER_DI_2",     "FUNC_GOT_PWR"};
const char* const kTirvIn2Bits[16] = {
    "SLOT_2A",    "SLOT_2B",        "SLOT_3A", "SLOT_3B",   "SLOT_4A",          "SLOT_4B",
    "TEST_LINE1", "TEST_LINE2",     "BRK_GOT_PWR", "EMYBRK_GOT_PWR", "MAC_ID", "ENA_CHAIN",
    "TIRV_SW_OK", "DIG_COLL_SENS1_M", "TEMP_OK", "AXIS_LIMITS_OK"};
const char* const kTirvOut1Bits[16] = {
    "BRAKE_M1", "BRAKE_M2",   "BRAKE_M3", "BRAKE_M4", "BRAKE_M5", "BRAKE_M6", "BRAKE_M7",
    "TIRV_SW_OK", "USER_DO_1", "USER_DO_2", "USER_DO_3", "USER_DO_4", "USER_DO_5",
    "USER_DO_6", "PTC_TEST"};
const char* const kTirvOut2Bits[16] = {"MS_RED", "MS_GREEN", "NS_RED", "NS_GREEN", "TEST_LINE1",
                                       "TEST_LINE2"};

linuxExitHandler gwinPrevious = nullptr;
// The ledset function that GwinLedSet replaced; read by GwinLedSet on every call and restored by
// GwinReset.
std::atomic<BspLedSetFn> gwinPreviousLedSet{nullptr};

// FindOrCreate returns the one shared port per word. DpIo word 9 is also the port of the
// PortTirvOut2 system port, so LEDs 2..5 share that port's shadow.
HwDoPort* GwinDivLedPort() { return HwDoPort::FindOrCreate(GwinFpgaInterface::Instance().DpDiv().Word(0)); }
HwDoPort* GwinIoLedPort() { return HwDoPort::FindOrCreate(GwinFpgaInterface::Instance().DpIo().Word(9)); }

// LEDs 0 and 1 on the divider area, 2 .. 5 on the board's LED word; every
// call then goes to the ledset that was there before as well.
int GwinLedSet(int led, int on) {
  // Worked mapping: LED 0 or 1 goes to the divider bit of the same number, LED 2 or 3 to bit 2 or
  // 3 of the LED word, LED 4 to bit 0 and LED 5 to bit 1. The result is 0 for LEDs 0..5; for any
  // other LED it is the previous function's result, or -1 without one.
  bool handled = true;
  switch (led) {
    case 0:
    case 1: GwinDivLedPort()->SetBit(static_cast<WORD>(led), on != 0); break;
    case 2:
    case 3: GwinIoLedPort()->SetBit(static_cast<WORD>(led), on != 0); break;
    case 4:
    case 5: GwinIoLedPort()->SetBit(static_cast<WORD>(led - 4), on != 0); break;
    default: handled = false;
  }
  BspLedSetFn const previous = gwinPreviousLedSet.load();
  int const result = previous ? previous(led, on) : -1;
  return handled ? 0 : result;
}

// Outputs off: brake, user and module outputs, the analog outputs, then the
// Trosk module's four channels to 0 (channel select, value 0).
void GwinOutputsOff() {
  // Words 8 and 11 (PortTirvOut1 and the Plen outputs) go through their shared ports, and output
  // words 0..3 follow.
  GwinFpgaInterface& io = GwinFpgaInterface::Instance();
  OffWord(io.DpIo(), 8);
  OffWord(io.DpIo(), 11);
  // The Dwen module's select and data words.
  io.DpIo().Write16(12, 0);
  io.DpIo().Write16(13, 0);
  for (unsigned w = 0; w < 4; ++w) OffWord(io.DpOutput(), w);
  // The eight words go to word 14 in exactly this order.
  for (uint16_t v : {0x0000, 0x1000, 0x8000, 0x1000, 0x4000, 0x1000, 0xC000, 0x1000})
    io.DpIo().Write16(14, v);
}
// Outputs off, then the previous exit handler's result, or 0.
int GwinExit(const char* reason) {
  GwinOutputsOff();
  return gwinPrevious ? gwinPrevious(reason) : 0;
}
// Puts the previous ledset back first, so that later BspLedSet calls no longer reach this board's
// ports. Both LED words are then cleared before the outputs go off.
void GwinReset(int) {
  if (BspLedSetFn previous = gwinPreviousLedSet.load()) BspSwapLedSet(previous);
  GwinDivLedPort()->SetAt(0, 16, 0);
  GwinIoLedPort()->SetAt(0, 16, 0);
  GwinOutputsOff();
  linuxHlpSleep(2);
}

// Slot codes of the TIRV-01's module slots (DpIo word 1, two bits a slot).
bool SlotHas(WORD w, WORD code) {
  // Word 1 carries three two-bit slot codes in bits 0..5. For example w = 0x0009 holds code 1 in
  // slot 0 and code 2 in slot 1, so both SlotHas(w, 1) and SlotHas(w, 2) are true.
  for (unsigned slot = 0; slot < 3; ++slot)
    if (((w >> (2 * slot)) & 3) == code) return true;
  return false;
}

}  // namespace

int Wemb02IoInit() {
  // A function-local static, so the encoder manager is made only on the first call.
  static MirtEncManager* const pins = new MirtEncManager(31, 0, 1024, 0);
  (void)pins;
  static std::once_flag handlers;
  // call_once installs the exit and reset handlers a single time, however often this runs; no
  // image is loaded and the result is always 1.
  std::call_once(handlers, [] {
    wembPrevious = linuxHandlerInstall(WembExit);
    ResetHandlerInstall(WembReset, 0);
  });
  return 1;
}

// Nothing to bring up; the board is reported usable.
int FradIoInit() { return 1; }

int Losk04IoInit() {
  LoadIoBoardImage("LOSK_04_TOP.rbf", false);
  Losk04FpgaInterface& io = Losk04FpgaInterface::Instance();
  // The port on word 4 is made before the liveness check, but bit 4 is set only once the FPGA
  // answers.
  HwDoPort* word4 = HwDoPort::FindOrCreate(io.DpIo().Word(4));
  if (!io.FpgaLoaded()) {
    Say("FPGA is not alive!\n");
    return 0;
  }
  word4->SetBit(4, true);
  // Static, so the board device and the user LED are made once even if this runs again.
  static Board* const board = ZelDevice::Make<Board>(new FpgaTempReader(io.DpInput().Word(24)));
  static Losk04UserLed* const userLed = ZelDevice::Make<Losk04UserLed>(*word4);
  (void)board;
  (void)userLed;
  Say("IO Init\n");
  Say(" - init ZEL managers\n");
  DigoutBits(*HwDoPort::FindOrCreate(io.DpIo().Word(2)), 0, 8, FxPrefix());
  new Losk04AninManager();
  new Losk04AnoutManager();
  new MirtEncManager(255, 255, 0, 0);
  // This loop has no status LEDs; both are NoLed.
  Spi* loop = new Spi("Spi1", io.DpSpi().win, io.DpSpi().offset, 16, LED::NoLed(), LED::NoLed(), true);
  SpiLoopManagers(loop);
  // Handlers go in last, once the devices they switch off exist.
  loskPrevious = linuxHandlerInstall(LoskExit);
  ResetHandlerInstall(LoskReset, 0);
  return 1;
}

int Mesk01IoInit() {
  LoadIoBoardImage("MESK_TOP.rbf", false);
  Mesk01FpgaInterface& io = Mesk01FpgaInterface::Instance();
  if (!io.FpgaLoaded()) {
    Say("FPGA is not alive!\n");
    return 0;
  }
  Say("IO Init\n");
  FpgaArea const dp = io.DpIo();
  // Each SystemPort gives its port's bits the names from its 16-entry table.
  auto* brakeStat = ZelDevice::Make<SystemPort>(dstr("SafBrakeStat"), *new HwDiPort(dp.Word(1), 0), kSafBrakeStatBits);
  auto* safStat = ZelDevice::Make<SystemPort>(dstr("SafStat"), *new HwDiPort(dp.Word(2), 0), kMeskSafStatBits);
  auto* safOut = ZelDevice::Make<SystemPort>(dstr("SafOut"), *HwDoPort::FindOrCreate(dp.Word(17)), kMeskSafOutBits);
  ZelDevice::Make<SystemPort>(dstr("Led"), *HwDoPort::FindOrCreate(dp.Word(19)), kMeskLedBits);
  // WD_ENA is set as soon as SafOut exists, before any safety object is made.
  safOut->SetBit(1, true);   // WD_ENA
  Port* ptcIn = new HwDiPort(dp.Word(0), 0);
  Port* chainIn = new HwDiPort(dp.Word(3), 0);
  Port* release = HwDoPort::FindOrCreate(dp.Word(16));
  Say(" - init Safety objects\n");
  ZelDevice::Make<Mesk01EnableChain>(*chainIn);
  ZelDevice::Make<Tirv02Ptc>(*ptcIn);
  ZelDevice::Make<Mesk01Brake>(*release, brakeStat->GetPort(), safOut->GetPort(), safStat->GetPort());
  // Installed before MeskExit, so at exit MeskExit runs first (word 18), then MeskBrakeExit (words
  // 16..20), then the handlers before them.
  meskBrakePrevious = linuxHandlerInstall(MeskBrakeExit);
  Say(" - init ZEL managers\n");
  DigoutBits(*HwDoPort::FindOrCreate(dp.Word(18)), 0, 5, FxPrefix());
  new MirtEncManager(255, 0, 0, 0);
  HwDoPort* spiLeds = HwDoPort::FindOrCreate(dp.Word(20));
  // The loop's two LEDs are bits 0 and 1 of DpIo word 20, which MeskBrakeExit clears.
  Spi* loop = new Spi("Spi1", io.DpSpi().win, io.DpSpi().offset, 16, *new PortBitLed(*spiLeds, 0),
                      *new PortBitLed(*spiLeds, 1), true);
  SpiLoopManagers(loop);
  meskPrevious = linuxHandlerInstall(MeskExit);
  ResetHandlerInstall(MeskReset, 0);
  return 1;
}

int Tirv02IoInit() {
  LoadIoBoardImage("TIRV_02_TOP.rbf", true);
  Tirv02FpgaInterface& io = Tirv02FpgaInterface::Instance();
  if (!io.FpgaLoaded()) {
    // On this board a dead FPGA is reported as an internal error rather than printed.
    InternalError("FPGA is not alive!");
    return 0;
  }
  FpgaArea const dig = io.DigIo();
  FpgaArea const in = io.DpInput();
  FpgaArea const out = io.DpOutput();
  ZelDevice::Make<Board>(new FpgaTempReader(in.Word(24)));
  Say("IO Init\n");
  Port* digIn[5];
  // From the uses below, digital input words 0..4 feed PTC (0), brakes (1, 2), safety status (3)
  // and the enable chain (4).
  for (unsigned w = 0; w < 5; ++w) digIn[w] = new HwDiPort(dig.Word(w), 0);
  Port* release = HwDoPort::FindOrCreate(dig.Word(6));
  Port* safOut = HwDoPort::FindOrCreate(dig.Word(8));
  Port* paint = HwDoPort::FindOrCreate(dig.Word(9));
  Say(" - init Safety objects\n");
  ZelDevice::Make<Tirv02EnableChain>(*digIn[4]);
  ZelDevice::Make<Tirv02Ptc>(*digIn[0]);
  ZelDevice::Make<Tirv02Brake>(*digIn[1], *digIn[2], *release, *safOut, *digIn[3]);
  ZelDevice::Make<Tirv02BrakeStat>(*digIn[1], *digIn[2], *release, *digIn[3]);
  // Installed before Tirv02Exit, so at exit Tirv02Exit runs first.
  tirv02BrakePrevious = linuxHandlerInstall(Tirv02BrakeExit);
  ZelDevice::Make<Tirv02SafetyStatus>(*digIn[3]);
  ZelDevice::Make<Tirv02SafetyOutput>(*safOut);
  ZelDevice::Make<Tirv02PaintOutput>(*paint);
  // The extension: with full scale on output 13 a WILP-01 extension pulls
  // input 16 below half scale.
  out.Write16(13, 0x7FFF);
  uint16_t probe = 0;
  // Up to ten reads, one sleep apart, stopping at the first successful read above 16383. For
  // example, 20000 read at once stops the loop and gives variant 2; 8000 on every try gives
  // variant 1 (WILP-01). Exactly 16383 also gives variant 2.
  for (int i = 0; i < 10; ++i) {
    if (in.Read16(16, &probe) && probe > 16383) break;
    linuxHlpSleep(1);
  }
  int const variant = probe < 16383 ? 1 : 2;
  if (variant == 1) Say(" - WILP-01\n");
  out.Write16(13, 0);
  Say(" - init ZEL managers\n");
  linuxHlpSleep(3);
  uint16_t wolb = 0;
  // The WOLB1 inputs and outputs are made only when input word 32 reads back 0x5555.
  if (in.Read16(32, &wolb) && wolb == 0x5555) {
    DiginBits(*new BytePort(in.win, in.offset + 72, 6), 0, 44, FxPrefix("WOLB1"));
    DigoutBits(*HwDoPort::FindOrCreate(out.Word(39)), 8, 2, FxPrefix("WOLB1"));
  }
  DiginBits(*new HwDiPort(in.Word(25), 6), 1, 2, FxPrefix(), 12);
  DiginBits(*new HwDiPort(dig.Word(5), 0), 0, 12, FxPrefix());
  DigoutBits(*HwDoPort::FindOrCreate(dig.Word(10)), 0, 14, FxPrefix());
  // The variant found by the probe above decides how the analogue input manager is built.
  new Tirv02AninManager(variant);
  new Tirv02AnoutManager();
  new MirtEncManager(4095, 4095, 0, 0);
  tirv02Previous = linuxHandlerInstall(Tirv02Exit);
  ResetHandlerInstall(Tirv02Reset, 0);
  return 1;
}

int JeldGwinIoInit() {
  LoadIoBoardImage("GWIN_01_TOP.rbf", false);
  GwinFpgaInterface& io = GwinFpgaInterface::Instance();
  // Word 48 of the divider area is written twice, one sleep apart, before the liveness check.
  io.DpDiv().Write16(48, 4);
  linuxHlpSleep(1);
  io.DpDiv().Write16(48, 19);
  // The GWIN ledset is swapped in before the liveness check, so LEDs 0 and 1 are cleared through
  // it.
  gwinPreviousLedSet.store(BspSwapLedSet(GwinLedSet));
  BspLedSet(0, 0);
  BspLedSet(1, 0);
  if (!io.FpgaLoaded()) {
    Say("FPGA is not alive!\n");
    return 0;
  }
  // The handlers are installed right after the check, before any device is made.
  gwinPrevious = linuxHandlerInstall(GwinExit);
  ResetHandlerInstall(GwinReset, 0);
  FpgaArea const dp = io.DpIo();
  ZelDevice::Make<Board>(new FpgaTempReader(io.DpInput().Word(24)));
  Say("IO Init\n");
  auto* in1 = ZelDevice::Make<SystemPort>(dstr("PortTirvIn1"), *new HwDiPort(dp.Word(0), 0x00FF), kTirvIn1Bits);
  auto* in2 = ZelDevice::Make<SystemPort>(dstr("PortTirvIn2"), *new HwDiPort(dp.Word(1), 0x4000), kTirvIn2Bits);
  auto* out1 = ZelDevice::Make<SystemPort>(dstr("PortTirvOut1"), *HwDoPort::FindOrCreate(dp.Word(8)), kTirvOut1Bits);
  ZelDevice::Make<SystemPort>(dstr("PortTirvOut2"), *HwDoPort::FindOrCreate(dp.Word(9)), kTirvOut2Bits);
  Say(" - init Safety objects\n");
  ZelDevice::Make<JeldEnableChain>(in2->GetPort());
  ZelDevice::Make<Brake>(out1->GetPort(), in2->GetPort());
  ZelDevice::Make<Ptc>(in1->GetPort(), in2->GetPort());
  Say(" - init ZEL managers\n");
  uint16_t slots = 0;
  // The same word as PortTirvIn2. If the read fails, slots stays 0, no slot has code 1 or 2, and
  // neither Plen nor Dwen devices are made.
  dp.Read16(1, &slots);
  bool const plen = SlotHas(slots, 2);
  bool const dwen = SlotHas(slots, 1);
  if (plen) {
    DiginBits(*new HwDiPort(dp.Word(16), 0xFFFF), 0, 16, FxPrefix("Plen"));
    DigoutBits(*HwDoPort::FindOrCreate(dp.Word(11)), 0, 16, FxPrefix("Plen"));
  }
  DiginBits(in1->GetPort(), 13, 2, FxPrefix());
  if (dwen) {
    auto* dwenPort = new DwenDoPort(dp.Word(12), dp.Word(13));
    DigoutBits(*dwenPort, 0, dwenPort->NumBits(), FxPrefix("Dwen"), 6);
  }
  DigoutBits(out1->GetPort(), 8, 6, FxPrefix());
  new GwinAninManager();
  new GwinAnoutManager();
  // The Trosk outputs need both a Dwen slot and the hardware answering on words 14 and 17.
  if (dwen && TroskAnoutManager::HwPresent(dp.Word(14), dp.Word(17))) new TroskAnoutManager(dp.Word(14));
  new MirtEncManager(195, 195, 0, 0);
  return 1;
}

void SpiLoopManagers(Spi* loop) {
  new FenkManager(loop);
  new RulpManager(loop);
  new KaspManager(loop);
  // Static, so the array SpiCmd gets outlives this call; a second call overwrites its one entry.
  static Spi* loops[1];
  loops[0] = loop;
  new SpiCmd(1, loops);
}

// Lambdas without captures convert to the plain function pointer; types 32 and 35 share
// Quon02IoInit with variants 0 and 1. Any type not listed gets null.
BoardIoInit BoardIoInitFor(int boardType) {
  switch (boardType) {
    case 17: return Wemb02IoInit;
    case 19: return Tirv02IoInit;
    case 22: return Losk04IoInit;
    case 25: return JeldGwinIoInit;
    case 26: return FradIoInit;
    case 32: return [] { return Quon02IoInit(0); };
    case 33: return RyvIoInit;
    case 34: return Mesk01IoInit;
    case 35: return [] { return Quon02IoInit(1); };
    default: return nullptr;
  }
}
