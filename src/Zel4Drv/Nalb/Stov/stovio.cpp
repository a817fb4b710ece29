// Bring-up of the Stov board.
#include "Zel4Drv/Nalb/Stov/stovio.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "OS/clock.h"
#include "OS/exchandler.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/Safety/safety.h"
#include "Zel4Drv/Mirt/Spi/spi.h"
#include "Zel4Drv/Nalb/Bsp/i2ctemp.h"
#include "Zel4Drv/Nalb/Bsp/p1010.h"
#include "Zel4Drv/Nalb/Stov/stovparl.h"
#include "Zel4Drv/Nalb/Stov/stovparts.h"
#include "Zel4Drv/Nalb/Stov/stovupgrade.h"
#include "lib/core/sys/moduleinfo.h"
#include "lib/core/sys/zel_assert.h"
#include "lib/util/sup/port.h"
#include "sysutil/USERCMD/reset.h"
#include "sysutil/USERCMD/cmd_util.h"

namespace stovio_detail {

// Wait before each reading of the micro-controller's version at start-up.
constexpr uint32_t kParlSettleMs = 1000;
// The loop "Spi1" makes the hub's device at once when more than its first
// two nodes are enabled.
constexpr uint16_t kSafetyAtOnceMask = 2;

// Window of the Stov FPGA's memory map at word base 0. Every word access in this file goes through
// it.
FpgaArea Stov() { return FpgaArea{StovFpgaInterface::Instance().GetStovFpgaMemMap(), 0}; }

void Say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

uint16_t StovWord(unsigned n) {
  uint16_t v = 0;
  // The read's result is not checked, so a failed read gives 0.
  Stov().Read16(n, &v);
  return v;
}

}  // namespace stovio_detail

ParlCheck StovCheckParlFirmware(uint32_t settleMs, const char* image) {
  using namespace stovio_detail;
  Say("Checking for PARL FW update...");
  linuxHlpSleep(settleMs);
  uint16_t version = StovWord(stovio::kParlVersion);
  // The high byte is the major number and the low byte the minor number: 0x0203 prints "2.3".
  printf("info: current version is: %d.%d\n", version >> 8, version & 0xFF);
  fflush(stdout);
  char dir[256] = "";
  FILE* f = nullptr;
  // A missing file and an open that yields no FILE are both reported as NoFile.
  if (StovUpgrade_FindAndOpenFile(image, dir, sizeof dir, &f) < 0 || f == nullptr) {
    printf("info: no %s file found\n", image);
    fflush(stdout);
    return ParlCheck::NoFile;
  }
  struct stat st{};
  if (fstat(fileno(f), &st) != 0) {
    printf("error: failed to obtain file info of %s.\n", dir);
    fflush(stdout);
    fclose(f);
    return ParlCheck::NoFileInfo;
  }
  long const size = static_cast<long>(st.st_size);
  // The size and modification time are matched against the saved information; a match skips
  // programming.
  if (StovUpgrade_IsSameImage(image, size, st.st_mtime)) {
    Say("info: images are equal, no update needed\n");
    fclose(f);
    return ParlCheck::Same;
  }
  Say("info: updating PARL FW.\n");
  StovParl parl(Stov());
  int const upgraded = parl.Upgrade(f);
  fclose(f);
  // The controller is given the settle time again before its new version is read.
  linuxHlpSleep(settleMs);
  version = StovWord(stovio::kParlVersion);
  // Upgrade must return 1 and the controller must answer with a non-zero version; either failing
  // gives Failed.
  if (upgraded == 1 && version != 0) {
    printf("info: PARL FW updated, new version is: %d.%d\n", version >> 8, version & 0xFF);
    fflush(stdout);
    // A failure to save the file's information only warns. The result stays Updated, so the next
    // start-up does not see a matching image and will program again.
    if (StovUpgrade_SaveFileInfo(image, size, st.st_mtime) != 0) {
      printf("warning: failed to save file info file for %s\n", image);
      fflush(stdout);
    }
    return ParlCheck::Updated;
  }
  Say("error: failed to reprogram PARL FW\n");
  return ParlCheck::Failed;
}

namespace stovio_detail {

linuxExitHandler stovPrevious = nullptr;
// Chains to the exit handler that was installed before, returning 0 when there was none.
int StovExit(const char* reason) { return stovPrevious ? stovPrevious(reason) : 0; }
void StovReset(int) {}

// A loop's status and run LEDs and the loop.
Spi* MakeLoop(const char* name, int loop, unsigned block, bool retry) {
  // The LEDs are never freed and live as long as the loop; kind 0 is the status LED, kind 1 the
  // run LED.
  LED& status = *new StovSpiLed(loop, 0);
  LED& run = *new StovSpiLed(loop, 1);
  FpgaArea const stov = Stov();
  // The 16 is the loop's input offset: input words start 16 words into each node's data area.
  return new Spi(name, stov.win, stov.WordOffset(block), 16, status, run, retry);
}

}  // namespace stovio_detail

void StovSpiLedSet(int loop, int kind, bool on) {
  using namespace stovio_detail;
  // Made on the first call and shared by all later ones; the language makes the initialisation of
  // a function-local static happen once, even across threads.
  static HwDoRwPort* const port = HwDoRwPort::FindOrCreate(Stov().Word(stovio::kSpiLedWord));
  // Example: loop 1, kind 1 gives bit 3; a pair that falls outside bits 0..3 is ignored.
  int const bit = 2 * loop + kind;
  if (bit < 0 || bit > 3) return;
  port->SetBit(static_cast<WORD>(bit), on);
}

int StovFwInit() {
  using namespace stovio_detail;
  StovFpgaInterface& fpga = StovFpgaInterface::Instance();
  // An FPGA that already answers is not programmed again; its version is still recorded.
  if (fpga.FpgaLoaded()) {
    Say("info: FPGA FW already loaded -> ");
  } else {
    printf("Loading fpga file %s -> ", stovio::kFpgaImage);
    fflush(stdout);
    Fpga1010Prog prog;
    if (!prog.Program(stovio::kFpgaImage)) {
      _InternalError("Zel4Drv\\stov\\stovIo", 197, "Not able to boot fpga\n");
      return 0;
    }
  }
  uint16_t const version = StovWord(stovio::kFpgaVersion);
  // Recorded in the module list with the same high and low bytes as printed.
  new ModuleInfo(stovio::kFpgaImage, ModuleInfo::Firmware, static_cast<uint16_t>(version >> 8),
                 static_cast<uint16_t>(version & 0xFF));
  printf("Version : %d.%d\n", version >> 8, version & 0xFF);
  fflush(stdout);
  return 1;
}

int StovIoInit() {
  using namespace stovio_detail;
  // Nothing else is built when the FPGA could not be loaded. The firmware check's result is not
  // used.
  if (!StovFwInit()) return 0;
  StovCheckParlFirmware(kParlSettleMs, stovio::kParlImage);
  uint16_t const parl = StovWord(stovio::kParlVersion);
  new ModuleInfo(stovio::kParlImage, ModuleInfo::Firmware, static_cast<uint16_t>(parl >> 8),
                 static_cast<uint16_t>(parl & 0xFF));

  // A static, so a second bring-up does not make a second board device.
  static Board* const board = ZelDevice::Make<Board>(new i2cTempReader);
  (void)board;

  // Static because SpiCmd is handed this array, and the array must outlive the bring-up.
  static Spi* loops[2] = {};
  loops[0] = MakeLoop("Spi1", 0, stovio::kSpi1Block, false);
  stov::MakeSpiNodeManagers(loops[0], 1);
  stov::MakeSafetyManager();
  stov::MakeManipulatorManager();
  // Must follow MakeSafetyManager, since the look-up goes through that manager. When the word
  // after Spi1's block is above 2, the hub is made now; otherwise it is made on the first look-up
  // of "Safety".
  if (StovWord(stovio::kSpi1Block + 1) > kSafetyAtOnceMask) ZelDevice::FindOrCreate(dstr("Safety"));

  loops[1] = MakeLoop("Spi2", 1, stovio::kSpi2Block, true);
  stov::MakeSpiNodeManagers(loops[1], 2);

  new SpiCmd(2, loops);
  stov::MakeEncoderManager();
  new StovFwVerCmd;

  static std::once_flag handlers;
  // call_once keeps a repeated bring-up from installing StovExit a second time as its own
  // predecessor.
  std::call_once(handlers, [] {
    stovPrevious = linuxHandlerInstall(StovExit);
    ResetHandlerInstall(StovReset, 0);
  });
  return 1;
}

int StovFwVerCmd::Execute(TokenList& words, FILE*, FILE* out) {
  using namespace stovio_detail;
  // Any argument after the command name is rejected as unknown.
  if (words.Count() > 1) return stdcmd::Unknown(out, words[1]);
  static constexpr struct {
    const char* format;
    unsigned word;
  } kLines[] = {{"PARL FW version: %d.%d\n", stovio::kParlVersion},
                {"FPGA FW version: %d.%d\n", stovio::kFpgaVersion},
                {"CHIV FW version: %d.%d\n", stovio::kChivVersion}};
  for (auto const& l : kLines) {
    // Each version is read fresh from the FPGA on each run of the command.
    uint16_t const v = StovWord(l.word);
    fprintf(out, l.format, v >> 8, v & 0xFF);
  }
  return CMD_OK;
}
