// Digital I/O of the simulated board: what the board bring-up makes on a
// real carrier board, made over words of a simulated register window so the
// program on a host has live ports to look up, read, write and show.
//
// Window "SimIo" (16-bit words, board byte order) at kSimIoBase:
//   word 0  digital inputs 1..16      manager "Digin"  (Digin1..16, DiPort(a-b))
//   word 1  digital outputs 1..16     manager "Digout" (Digout1..16, DoPort(a-b)),
//                                     an output register that cannot be read back
//   word 2  status port               system port "SimStat", read-back register
// The outputs are wired back to the inputs bit for bit (input bit i reads
// output bit i), so a test closes the loop through the program itself.
// Two analog loops, "Anout1"/"Anin1" and "Anout2"/"Anin2" (0..10 V): each
// input reads a first-order process that follows its output (it moves a
// fifth of the way at each 16 ms refresh).
// Two servo drives "SimServo1" and "SimServo2": each motor follows its
// command at once (the actual position is the last position commanded
// while the motor ran).
#pragma once

#include <cstdint>

namespace zeldrv {

constexpr uint64_t kSimIoBase = 0xE0100000u;
constexpr uint32_t kSimIoSize = 0x10;
constexpr uint32_t kSimIoInputWord = 0;
constexpr uint32_t kSimIoOutputWord = 2;   // byte offsets
constexpr uint32_t kSimIoStatusWord = 4;

// Makes the ports, their managers and the system port, once (a second call
// does nothing and answers the first call's result). False when the window
// cannot be opened. Called by the program's start-up before the domain
// loads its configuration.
bool SimIoInit();

}  // namespace zeldrv
