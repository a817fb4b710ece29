// The Stov board's safety micro-controller (an AT89S8253, "Parl") and its
// in-system programming through the Stov FPGA: the programming port (words
// 88 to 90), the Intel HEX reader and the upgrade of its flash.
//
// Port: word 88 control/status (bit 0 halt request, bit 1 transfer start /
// busy, bits 2-3 byte count, 3 -> 3 and 0 -> 4; bit 8 halt acknowledged,
// bit 9 transfer done); words 89 and 90 the four bytes of a transfer, word
// 89's high byte first, read back after it.
//
// An upgrade reads and checks the whole HEX file first; only a file that is
// wholly sound halts the controller, erases and programs it. So a bad file
// leaves the controller's flash and EEPROM as they were.
//
// Threads: one upgrade at a time, on the start-up thread, before the
// board's other devices exist; nothing here is shared.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Zel4Drv/Bsp/fpgaarea.h"

namespace stovparl {

// Memories of the controller as the HEX file addresses them.
constexpr uint32_t kCodeSize = 12 * 1024;      // code flash from 0
constexpr uint32_t kDataBase = 0x3000;         // file address of EEPROM byte 0
constexpr uint32_t kDataSize = 2 * 1024;       // EEPROM
constexpr unsigned kCodePage = 64;
constexpr unsigned kDataPage = 32;
constexpr unsigned kMaxLine = 45;              // characters of a record line, CR LF included

// One page as it goes to the controller.
struct Page {
  bool data = false;        // EEPROM (else code flash)
  uint16_t address = 0;     // first byte's address in its memory
  std::vector<uint8_t> bytes;
  uint32_t loadedAfter = 0;   // data bytes of the file up to the end of this page
};

// A HEX file read whole: its pages in the order they are programmed.
struct Image {
  std::vector<Page> pages;
  uint32_t loaded = 0;        // data bytes in the file
};

// Reads and checks the whole file: every record line ":" + hex pairs + CR
// LF, its length and checksum, types 0 (data) and 1 (end), data records at
// addresses that never go backwards and lie inside the code flash (below
// 0x3000) or, from 0x3000 on, inside the EEPROM. The pages are filled as
// the controller is programmed: gaps and the rest of the last page with
// 0xFF, the record at 0x3000 closing the code page. False with the message
// (as printed) in *error.
bool ReadHexImage(FILE* file, Image* image, std::string* error);

// One record line checked: starts with ":", length minus the CR LF is
// 2 x count + 11, hex digits only, byte sum 0. The bytes after ":" go to
// *bytes.
bool TestCheckSumAndSize(const char* line, std::vector<uint8_t>* bytes);

}  // namespace stovparl

class SerialProgAT89 {
 public:
  // The port's control word and first data word (the second follows).
  SerialProgAT89(FpgaArea window, unsigned controlWord, unsigned dataWord);
  virtual ~SerialProgAT89() = default;
  SerialProgAT89(const SerialProgAT89&) = delete;
  SerialProgAT89& operator=(const SerialProgAT89&) = delete;

  // Stops the controller (halt request), waiting up to 16 reads for the
  // acknowledgement ("Halt timeout" when it never comes).
  void Halt();
  // Lets the controller run again.
  void Enable();
  // Transfers n (3 or 4) bytes of the data words; waits for the done bit
  // ("SendCommand timeout" when it never comes).
  void SendCommand(unsigned n);
  void EnableProgramming();
  void EraseFlash();
  // The byte of two hex digits (either case); -1 for any other character.
  static int Ascii2byte2byte(char hi, char lo);
  static bool TestCheckSumAndSize(const char* line) {
    std::vector<uint8_t> bytes;
    return stovparl::TestCheckSumAndSize(line, &bytes);
  }
  void PrintStatus(FILE* out) const;
  void PrintError(uint16_t address, uint8_t expected, uint8_t read) const;

  // Reads the whole file and programs it; 0 on success.
  virtual int ProgramFlash(FILE* file) = 0;

  uint16_t BytesLoaded() const { return loaded; }
  void SetOutput(FILE* o) { out = o ? o : stdout; }

 protected:
  void SetData(uint16_t first, uint16_t second);
  void GetData(uint8_t bytes[4]) const;

  FpgaArea win;
  unsigned control;
  unsigned data;
  uint16_t loaded = 0;
  FILE* out = stdout;
};

class SerialProgAT89S8253 : public SerialProgAT89 {
 public:
  using SerialProgAT89::SerialProgAT89;

  // Writes a page (64 code bytes or 32 EEPROM bytes) and verifies it.
  bool ProgramPage(bool dataMemory, uint16_t address, const uint8_t* bytes);
  bool VerifyPage(bool dataMemory, uint16_t address, const uint8_t* bytes);
  // Programs the pages of an image read before; 0 on success.
  int ProgramImage(const stovparl::Image& image);
  int ProgramFlash(FILE* file) override;
};

// The safety micro-controller.
class StovParl {
 public:
  explicit StovParl(FpgaArea window);
  // Reads and checks the whole HEX file; only then halts the controller,
  // erases it and programs the file. 1 on success, 0 on failure.
  int Upgrade(FILE* file);
  void SetOutput(FILE* o) { out = o ? o : stdout; }

 private:
  FpgaArea win;
  SerialProgAT89S8253* prog = nullptr;   // while an upgrade runs
  FILE* out = stdout;
};
