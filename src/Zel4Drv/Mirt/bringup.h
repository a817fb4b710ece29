// Bring-up of the I/O of each board type of the Mirt family: configures the
// board's FPGA, makes its ports, named bit ports, safety and status devices,
// device managers and SPI I/O loop, and installs an exit handler (chained in
// front of the one before) and a reset handler that drive the board's
// outputs safe. Each function returns 1 when the board is usable, 0 when it
// is not (its devices are then left unmade).
//
// Threads: runs once on the start-up thread, before the device monitor
// starts. What it makes lives to the end of the process.
#pragma once

int Wemb02IoInit();      // WEMB-03 (17)
int Tirv02IoInit();      // TIRV-03 (19)
int Losk04IoInit();      // LOSK-05 (22)
int JeldGwinIoInit();    // TIRV-01 (25)
int FradIoInit();        // FRAD (26)
int Mesk01IoInit();      // MESK-02 (34)
int RyvIoInit();         // RYV (33), bringup_ryv.cpp

class Spi;
// The three node-type managers ("Fenk", "Rulp", "Kasp") and the "spi"
// command over one SPI loop.
void SpiLoopManagers(Spi* loop);
// QUON-02 (32, variant 0) and QUON-02B (35, variant 1): the high-voltage
// controller boards, whose DSP is booted here (bringup_quon.cpp).
int Quon02IoInit(int variant);

// The bring-up of a board type, null for a type without one of its own.
using BoardIoInit = int (*)();
BoardIoInit BoardIoInitFor(int boardType);
