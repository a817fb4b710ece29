// Board support of the Mirt CPU board (placeholder until the register-based
// support lands: answers from the platform's identity).
#include "Zel4Drv/Bsp/bsp.h"

#include "OS/platform/platform.h"
#include "Zel4Drv/Bsp/mirtwin.h"

namespace {
int NoLed(int, int) { return -1; }
}  // namespace

BspOps bsp = {linux_bsp_init,       linux_bsp_reset,      {NoLed},
              linux_bsp_board_type, linux_bsp_board_revision, linux_bsp_board_serial,
              linux_bsp_board_name, linux_bsp_ramsize,    linux_bsp_ramstart,
              linux_bsp_cpuspeed,   linux_bsp_devnet_macid, "MirtBsp",
              0x01000000u};

int linux_bsp_init() { return 0; }
void linux_bsp_reset(int) {}
int linux_bsp_ledset(int, int) { return -1; }
int linux_bsp_board_type() { return zelplat::Identity().type; }
int linux_bsp_board_revision() { return zelplat::Identity().revision; }
uint32_t linux_bsp_board_serial() { return zelplat::Identity().serial; }
const char* linux_bsp_board_name() { return zelplat::Identity().name.c_str(); }
uint32_t linux_bsp_ramsize() { return zelplat::Identity().ramsize; }
uint32_t linux_bsp_ramstart() { return 0; }
uint32_t linux_bsp_cpuspeed() { return zelplat::Identity().cpuspeed; }
int linux_bsp_devnet_macid() { return zelplat::Identity().macid; }
const char* BspBoardTypeName(int) { return "Undefined"; }
bool BspFpgaIdFlag() { return true; }
bool BspCarrierPresent() { return true; }

int MirtFpgaInterface::LoadFpga(const char*) { return 0; }
int StovFpgaInterface::FpgaLoaded() { return 0; }
