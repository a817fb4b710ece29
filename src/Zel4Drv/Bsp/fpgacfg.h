// FPGA configuration: loads an SRAM-based FPGA from an image file (".rbf").
//
// FpgaCfgMode runs the common sequence (reset the device, stream the image
// in 20 chunks with a progress dot after each, test CONF_DONE and nSTATUS,
// finish) with up to three attempts. The concrete methods drive the
// configuration lines through the processor's GPIO pins (the CPU-board
// FPGA, Fpga5200Prog) or through the small register interfaces that the
// CPU-board FPGA offers towards the I/O board: passive serial (FpgaSerial)
// and byte-wide (FpgaParallel).
//
// A method is a short-lived object on its caller's stack; one caller at a
// time per configuration interface (the start-up and the board bring-up).
// Every wait is a fixed pause (1 ms around nCONFIG, 100 ms after it in the
// byte-wide family); streaming is bounded by the image's length, and an
// image that ends before its length fails the attempt.
#pragma once

#include <cstdint>
#include <cstdio>

#include "OS/platform/regwin.h"
#include "Zel4Drv/Bsp/mirtwin.h"

class FpgaCfgMode {
 public:
  // Configuration lines of setSignal and getSignal.
  enum : unsigned char { kNConfig = 1, kNStatus = 2, kConfDone = 3 };
  static constexpr int kAttempts = 3;

  virtual ~FpgaCfgMode() = default;
  FpgaCfgMode(const FpgaCfgMode&) = delete;
  FpgaCfgMode& operator=(const FpgaCfgMode&) = delete;

  // Streams length bytes from the stream's current position; up to three
  // attempts, each from that position. 1 loaded, 0 failed (after cleanup).
  int Program(FILE* stream, int length);
  // The image file, found in the working or the program's directory: 0 at
  // once when there is none, else Program(stream, file length).
  int Program(const char* name);

  // Where progress and failures are printed (standard output by default).
  void SetOutput(FILE* out) { this->out = out ? out : stdout; }
  FILE* Output() const { return out; }

 protected:
  FpgaCfgMode() = default;

  // The image in chunks of length / chunks bytes (the last one takes the
  // rest), a dot after each; false when the stream ends before length.
  virtual bool programBytes(FILE* stream, int length);
  virtual void preProgramming() = 0;
  virtual bool programmingSuccessful() = 0;
  virtual void postProgramming() = 0;
  virtual void cleanup() = 0;
  virtual void setSignal(unsigned char signal, unsigned char value) = 0;
  virtual unsigned char getSignal(unsigned char signal) = 0;
  virtual void writeData(unsigned char value) = 0;
  // Sends one image byte as the method does (called by programBytes).
  virtual void sendByte(unsigned char value) = 0;
  // Called before each chunk, so a method can take what it needs of the
  // registers once per chunk instead of once per bit.
  virtual void beginChunk() {}

  // Both status lines high; else prints "CONF_DONE=%d NSTATUS=%d\n" with
  // the two readings and fails.
  bool StatusLinesHigh();

  int chunks = 20;
  FILE* out = stdout;
};

// Passive-serial family: nCONFIG low, 1 ms, high before the image; done
// when CONF_DONE and nSTATUS are both high; nCONFIG high and 1 ms after.
class Cyclone_FpgaSerial : public FpgaCfgMode {
 protected:
  void preProgramming() override;
  bool programmingSuccessful() override;
  void postProgramming() override;
};

// The CPU-board FPGA on the processor's GPIO pins: nCONFIG, DATA and DCLK
// on the simple GPIO data-out bits 0x20, 0x10 and 0x40, CONF_DONE on
// data-in bit 0x80, nSTATUS on wake-up data-in bit 0x02000000, and the
// configuration-enable line on wake-up data-out bit 0x80000000.
class Fpga5200Prog : public Cyclone_FpgaSerial {
 public:
  Fpga5200Prog();

 protected:
  void preProgramming() override;
  void postProgramming() override;
  void cleanup() override {}
  void setSignal(unsigned char signal, unsigned char value) override;
  unsigned char getSignal(unsigned char signal) override;
  void writeData(unsigned char value) override;
  void sendByte(unsigned char value) override;
  void beginChunk() override;

 private:
  MbarBlock gpio;
  uint32_t dataOut = 0;   // data-out as the streaming leaves it (DCLK low)
};

// Passive serial through the CPU-board FPGA's interface at byteOffset of
// win: control/status register at the offset, data register 2 bytes on.
// The interface clocks each data write (one image bit, data bit 0x08).
class FpgaSerial : public Cyclone_FpgaSerial {
 public:
  FpgaSerial(zelplat::RegWindow* win, uint32_t byteOffset);

 protected:
  void postProgramming() override;
  void cleanup() override {}
  void setSignal(unsigned char signal, unsigned char value) override;
  unsigned char getSignal(unsigned char signal) override;
  void writeData(unsigned char value) override;
  void sendByte(unsigned char value) override;

 private:
  zelplat::RegWindow* win;
  uint32_t control;
  uint32_t data;
};

// Byte-wide family: data 0, nCONFIG low, 1 ms, high, 100 ms before the
// image; done as in the serial family; two extra clocks and nCONFIG high
// after.
class ACEX1K_FpgaParallel : public FpgaCfgMode {
 protected:
  void preProgramming() override;
  bool programmingSuccessful() override;
  void postProgramming() override;
};

// Byte-wide through the CPU-board FPGA's interface at byteOffset of win:
// data register at the offset, control/status register 2 bytes on.
class FpgaParallel : public ACEX1K_FpgaParallel {
 public:
  FpgaParallel(zelplat::RegWindow* win, uint32_t byteOffset);

 protected:
  void postProgramming() override;
  void cleanup() override;
  void setSignal(unsigned char signal, unsigned char value) override;
  unsigned char getSignal(unsigned char signal) override;
  void writeData(unsigned char value) override;
  void sendByte(unsigned char value) override { writeData(value); }

 private:
  zelplat::RegWindow* win;
  uint32_t data;
  uint32_t control;
};

struct FpgaConfiguration {
  // Loads an I/O-board image: the file, else the entry of the application's
  // archive ("ZelApp.cpi"), searched with the places tried on standard
  // output; then the line "FPGA Init" and the programming's progress, or
  // "FPGA Init: error, image '<name>' not found\n", which programs and registers
  // nothing. Once found, the image is programmed and entered in the module
  // list (firmware, version 0.0) whatever the result. Output on the
  // method's output stream.
  static void Download(FpgaCfgMode& mode, const char* name);
};
