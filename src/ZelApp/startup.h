// Start-up steps shared by the programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "OS/platform.h"

namespace zelapp {

// Board identity line " - board type %s, %s RAM, %s\n": the board-type
// number, the RAM size (for example "256MB") and the processor speed (for
// example "400MHz"); each text at most 15 characters.
void FormatRamSize(uint32_t bytes, char* out, size_t size);
void FormatCpuSpeed(uint32_t hz, char* out, size_t size);
void PrintBoardLine(FILE* out, zelplat::BoardIdentity const& id);

// Takes the real-time clock from the operating-system clock (board type 23)
// or lets it write the operating-system clock (every other board type).
void StartRealTimeClock(int boardType);

}  // namespace zelapp
