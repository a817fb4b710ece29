// The simulated board's signal processor (part of the model of simboard.h):
// its boot over the PSC6, its reset line and its side of the CPU-board
// FPGA's telegram block. Installed for every board type (the block exists
// in every CPU-board FPGA; only the DSP boards drive the reset line and boot
// it).
//
// Boot: the PSC6 (MBAR +0x2C00) takes bytes at its transmit data register
// (+0x0C, byte) into a 512-byte FIFO while the transmitter is enabled
// (command register +0x08: 0x04 enables, 0x08 disables, 0x30 resets and
// empties it); +0x78 (16-bit) reads how many bytes it holds. Every byte
// taken is kept in a capture (SimDspStreamTake). The DSP clocks the FIFO out
// while it is out of reset and the PSC6 is in SPI mode with its pins routed
// (serial interface control +0x40 mode 0x0F000000 = 0x01000000, GPIO port
// configuration bits 0x700000 all set), at a rate (default 1 000 000 bytes
// per second, SimDspSetFifoRate; 0 stalls it).
//
// The DSP's reset line: held while the CPU-board FPGA's 32-bit word at byte
// 0x58 has bit 0x400 clear or the GPIO data-out word (MBAR +0xB10) has bit
// 0x800 set; released otherwise. Holding it forgets the boot.
//
// The DSP's boot loader reads the stream after each release: it skips 0
// bytes, then expects "ZDSP", the payload length as 8 hexadecimal digits
// and the payload; once the whole payload arrived the DSP runs ("booted"),
// unless the fault "dsp" is set. While it does not run, bit 0x2 of the
// FPGA's word at byte 0x58 reads 1 (a read-only status bit).
//
// Telegram block (CPU-board FPGA): it works while the 16-bit word at 0x48
// reads 3. Setting the run bit 0x10000 of the control word at 0x200 with
// the single bit 0x20000 makes one transfer: the transmit buffer (16 words
// at 0x100) goes to the DSP, the DSP's answer lands in the receive buffer
// (0x120) and the status word at 0x206 shows "done" (bit 1, written 1 to
// clear). Run without single starts continuous mode: a transfer at once and
// one more at every read of the status word while it runs, which shows
// busy (bit 0) until the run bit is cleared.
//
// The DSP's answers, while it runs: a telegram with a wrong checksum is
// ignored (the last answer stays); a poll (type 1) gets the answer to the
// last other telegram; any other telegram goes to the responder, whose
// answer gets its checksum from the model. The default responder answers
// an alive telegram (type 2) with type 2 and word 1 = word 1 + 1 and echoes
// every other telegram. A DSP that does not run answers 0xFFFF in every
// word.
//
// Control verb "dsp" (simboard.h):
//   dsp state                 -> "ok booted <0|1> held <0|1> fifo <bytes>"
//   dsp mode <answer|silent|badcrc|wrongtype|stuck>   -> "ok"
//   dsp fifo <bytes per second>                       -> "ok"
//   dsp boot                  -> "ok" (releases the line and runs the DSP)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace zelplat {

// How the DSP and the block behave (reset to Answer by SimInstallDsp).
enum class SimDspMode {
  Answer,        // as described above
  Silent,        // the DSP answers nothing (0xFFFF words)
  BadChecksum,   // answers carry a checksum one too high
  WrongType,     // answers carry the type + 1
  Stuck,         // the block never finishes a transfer and stays busy
};
void SimDspSetMode(SimDspMode mode);

// The DSP's answer to a telegram that is not a poll; rsp starts as a copy
// of req. Empty: the default responder. Called under the simulated address
// space's lock: it must not wait for other threads.
using SimDspResponder = std::function<void(const uint16_t req[16], uint16_t rsp[16])>;
void SimDspSetResponder(SimDspResponder responder);

// True while the DSP runs (booted and out of reset).
bool SimDspBooted();
// True while the reset line holds the DSP.
bool SimDspHeld();
// Releases the line and makes the DSP run without a boot stream.
void SimDspForceBoot();

// Drain rate of the PSC6's transmit FIFO while the DSP clocks it.
void SimDspSetFifoRate(uint32_t bytesPerSecond);

// Every byte the transmit FIFO took since the last call (or installation).
std::vector<uint8_t> SimDspStreamTake();
// Every telegram the DSP received since the last call (the last 1024).
std::vector<std::array<uint16_t, 16>> SimDspTelegramsTake();

}  // namespace zelplat
