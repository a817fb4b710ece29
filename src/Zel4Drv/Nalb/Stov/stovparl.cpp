// The safety micro-controller's programming port, HEX reader and upgrade.
#include "Zel4Drv/Nalb/Stov/stovparl.h"

#include <cstring>

#include "OS/clock.h"

namespace stovparl_detail {

// Control word bits.
constexpr uint16_t kHalt = 0x0001;
// Control bits: kStart is set to start a command; kHaltAck and kDone are read back from the port.
constexpr uint16_t kStart = 0x0002;
constexpr uint16_t kHaltAck = 0x0100;
constexpr uint16_t kDone = 0x0200;
// Halt polls 16 times with 1 ms waits between polls, so it gives up after about 15 ms.
constexpr int kHaltReads = 16;
// SendCommand's polling limit; those polls have no wait between them.
constexpr int kSendReads = 61441;

// Serial-programming instructions (first byte pairs of the data words).
constexpr uint16_t kProgEnable = 0xAC53;
// Instruction codes for the first data word; in the page commands the address's high byte is ORed
// into the low byte.
constexpr uint16_t kChipErase = 0xAC80;
constexpr uint16_t kFiller = 0x5555;
constexpr uint16_t kWriteCode = 0x5000;
constexpr uint16_t kWriteData = 0xD000;
constexpr uint16_t kReadCode = 0x3000;
constexpr uint16_t kReadData = 0xB000;

// Intel HEX record types: 0 is data, 1 is end of file.
constexpr int kRecordData = 0;
constexpr int kRecordEnd = 1;

// Builds the pages of a file as the controller gets them.
class PageFiller {
 public:
  // Starts in code memory at page address 0.
  explicit PageFiller(stovparl::Image* image) : image(image) { Start(false); }

  bool Data() const { return data; }
  void Start(bool dataMemory) {
    data = dataMemory;
    size = dataMemory ? stovparl::kDataPage : stovparl::kCodePage;
    pageAddress = 0;
    fill.clear();
  }
  // Only bytes taken from the file are counted in image->loaded; gap and pad fill are not. A page
  // is closed as soon as it is full.
  void Put(uint8_t b, bool counted) {
    fill.push_back(b);
    if (counted) ++image->loaded;
    if (fill.size() == size) Close();
  }
  // The rest of the page with 0xFF, then the page itself.
  void Finish() {
    while (fill.size() < size) fill.push_back(0xFF);
    Close();
  }

 private:
  void Close() {
    // The end of the memory that is being filled (code or EEPROM) bounds which pages are kept.
    uint32_t const end = data ? stovparl::kDataSize : stovparl::kCodeSize;
    // A page wholly past the memory (a file that ends right at its end)
    // has nothing to program.
    if (pageAddress < end) {
      stovparl::Page p;
      p.data = data;
      p.address = static_cast<uint16_t>(pageAddress);
      p.bytes = fill;
      // Running count of file bytes up to and including this page, used for progress dots.
      p.loadedAfter = image->loaded;
      image->pages.push_back(std::move(p));
    }
    // The page address advances even for a skipped page, so the addresses stay in step with the
    // fill.
    pageAddress += size;
    fill.clear();
  }

  stovparl::Image* image;
  bool data = false;
  unsigned size = stovparl::kCodePage;
  uint32_t pageAddress = 0;
  std::vector<uint8_t> fill;
};

// Formats into a 96-byte buffer, so longer messages are cut.
std::string Format(const char* fmt, unsigned a, unsigned b = 0) {
  char text[96];
  snprintf(text, sizeof text, fmt, a, b);
  return text;
}

}  // namespace stovparl_detail

// ---------------------------------------------------------------- the HEX reader

namespace stovparl {

// Checks one Intel HEX line: ':' then count, address, type, data and checksum as hex pairs, and
// CRLF. On success bytes holds count, address high, address low, type, data, checksum.
bool TestCheckSumAndSize(const char* line, std::vector<uint8_t>* bytes) {
  using namespace stovparl_detail;
  bytes->clear();
  size_t const len = strlen(line);
  // 13 characters is the smallest line, an empty record with CRLF; a line that ends in LF only is
  // rejected.
  if (len < 13 || line[0] != ':' || line[len - 2] != '\r' || line[len - 1] != '\n') return false;
  int const count = SerialProgAT89::Ascii2byte2byte(line[1], line[2]);
  // Count 16 needs 2*16+11 = 43 characters before the CRLF, for 45 in all.
  if (count < 0 || len - 2 != static_cast<size_t>(2 * count + 11)) return false;
  unsigned sum = 0;
  for (size_t i = 1; i < len - 2; i += 2) {
    int const b = SerialProgAT89::Ascii2byte2byte(line[i], line[i + 1]);
    if (b < 0) return false;
    bytes->push_back(static_cast<uint8_t>(b));
    sum += static_cast<unsigned>(b);
  }
  // All bytes, checksum included, must add up to 0 modulo 256.
  return (sum & 0xFF) == 0;
}

bool ReadHexImage(FILE* file, Image* image, std::string* error) {
  using namespace stovparl_detail;
  *image = Image{};
  if (file == nullptr) {
    *error = "\nError in inputfile";
    return false;
  }
  PageFiller filler(image);
  uint32_t expected = 0;
  std::vector<uint8_t> rec;
  for (;;) {
    // A line longer than kMaxLine is split by fgets, and the first piece fails the CRLF check.
    char line[kMaxLine + 1];
    // End of file before an end record counts as an error.
    if (fgets(line, sizeof line, file) == nullptr || !TestCheckSumAndSize(line, &rec)) {
      *error = "\nError in inputfile";
      return false;
    }
    unsigned const count = rec[0];
    uint32_t const address = (static_cast<uint32_t>(rec[1]) << 8) | rec[2];
    int const type = rec[3];
    if (type == kRecordEnd) {
      filler.Finish();
      return true;
    }
    if (type != kRecordData) {
      *error = Format("\nUnknown record detected: %i", static_cast<unsigned>(type));
      return false;
    }
    // A record never goes back over what is written, nor past its memory:
    // the fill of such a gap would run over the whole address space.
    if (address < expected) {
      *error = Format("\nError in inputfile: address 0x%04x below 0x%04x", address, expected);
      return false;
    }
    // The switch to EEPROM happens only on a record whose address is exactly kDataBase while code
    // is still being filled.
    if (address == kDataBase && !filler.Data()) {
      // The EEPROM from here on: the code page is closed, and file address
      // 0x3000 is EEPROM byte 0.
      filler.Finish();
      filler.Start(true);
      expected = kDataBase;
    }
    // A code record must end within kCodeSize; an EEPROM record must end within kDataSize past
    // kDataBase.
    uint32_t const limit = filler.Data() ? kDataBase + kDataSize : kCodeSize;
    if (address + count > limit) {
      *error = Format("\nError in inputfile: %u bytes at 0x%04x past the end of the memory", count, address);
      return false;
    }
    // Fills a gap with uncounted 0xFF bytes: expected 0x10 and address 0x18 give 8 fill bytes
    // before the record's data.
    for (uint32_t a = expected; a < address; ++a) filler.Put(0xFF, false);
    for (unsigned i = 0; i < count; ++i) filler.Put(rec[4 + i], true);
    expected = address + count;
  }
}

}  // namespace stovparl

// ---------------------------------------------------------------- the port

SerialProgAT89::SerialProgAT89(FpgaArea window, unsigned controlWord, unsigned dataWord)
    : win(window), control(controlWord), data(dataWord) {}

void SerialProgAT89::Halt() {
  using namespace stovparl_detail;
  // Sets kHalt and leaves the other control bits alone.
  if (win.win != nullptr) win.win->Modify16(win.WordOffset(control), 0, kHalt);
  for (int i = 0; i < kHaltReads; ++i) {
    uint16_t v = 0;
    if (win.Read16(control, &v) && (v & kHaltAck)) return;
    if (i + 1 < kHaltReads) linuxHlpSleep(1);
  }
  // On timeout this only prints; the caller goes on with the next step.
  fprintf(out, "Halt timeout\n");
  fflush(out);
}

void SerialProgAT89::Enable() {
  using namespace stovparl_detail;
  // Clears kHalt, releasing the controller, then waits 1 ms.
  if (win.win != nullptr) win.win->Modify16(win.WordOffset(control), kHalt, 0);
  linuxHlpSleep(1);
}

void SerialProgAT89::SendCommand(unsigned n) {
  using namespace stovparl_detail;
  // Only n's low two bits reach bits 2..3: n 3 gives 0x000C, n 4 gives 0. kHalt stays set while
  // the command runs.
  win.Write16(control, static_cast<uint16_t>(((n * 4) & 12) | kStart | kHalt));
  for (int i = 0; i < kSendReads; ++i) {
    uint16_t v = 0;
    // Finished when the port has cleared kStart and set kDone; a timeout only prints.
    if (win.Read16(control, &v) && !(v & kStart) && (v & kDone)) return;
  }
  fprintf(out, "SendCommand timeout\n");
  fflush(out);
}

void SerialProgAT89::SetData(uint16_t first, uint16_t second) {
  using namespace stovparl_detail;
  // The first word goes to the data word and the second to the word after it.
  win.Write16(data, first);
  win.Write16(data + 1, second);
}

void SerialProgAT89::GetData(uint8_t bytes[4]) const {
  using namespace stovparl_detail;
  uint16_t a = 0, b = 0;
  win.Read16(data, &a);
  win.Read16(data + 1, &b);
  // Each word's high byte comes first: data words 0x1234 and 0x5678 give bytes 12 34 56 78.
  bytes[0] = static_cast<uint8_t>(a >> 8);
  bytes[1] = static_cast<uint8_t>(a);
  bytes[2] = static_cast<uint8_t>(b >> 8);
  bytes[3] = static_cast<uint8_t>(b);
}

void SerialProgAT89::EnableProgramming() {
  using namespace stovparl_detail;
  // Sent as a four-byte command, followed by a 10 ms wait; EraseFlash follows the same pattern.
  SetData(kProgEnable, kFiller);
  SendCommand(4);
  linuxHlpSleep(10);
}

void SerialProgAT89::EraseFlash() {
  using namespace stovparl_detail;
  SetData(kChipErase, kFiller);
  SendCommand(4);
  linuxHlpSleep(10);
}

int SerialProgAT89::Ascii2byte2byte(char hi, char lo) {
  using namespace stovparl_detail;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int const h = digit(hi), l = digit(lo);
  // Example: '3','F' gives 0x3F; any character that is not a hex digit gives -1.
  return h < 0 || l < 0 ? -1 : (h << 4) | l;
}

void SerialProgAT89::PrintStatus(FILE* o) const {
  using namespace stovparl_detail;
  uint16_t v = 0;
  win.Read16(control, &v);
  // Done is reported ahead of busy; neither bit set reads as idle.
  fprintf(o, "status 0x%04x: halt %s, %s\n", v, (v & kHaltAck) ? "acknowledged" : "not acknowledged",
          (v & kDone) ? "done" : ((v & kStart) ? "busy" : "idle"));
}

void SerialProgAT89::PrintError(uint16_t address, uint8_t expected, uint8_t read) const {
  using namespace stovparl_detail;
  fprintf(out, "\nerror: while trying to program 0x%02x in address 0x%04x, 0x%02x was read back!\n", expected,
          address, read);
  fflush(out);
}

// ---------------------------------------------------------------- AT89S8253

bool SerialProgAT89S8253::ProgramPage(bool dataMemory, uint16_t address, const uint8_t* bytes) {
  using namespace stovparl_detail;
  unsigned const size = dataMemory ? stovparl::kDataPage : stovparl::kCodePage;
  // Example: code address 0x0140 gives first word 0x5001 and second word 0x4055.
  SetData(static_cast<uint16_t>((dataMemory ? kWriteData : kWriteCode) | (address >> 8)),
          static_cast<uint16_t>((address << 8) | 0x55));
  SendCommand(3);
  // Four bytes go out with each command.
  for (unsigned i = 0; i < size; i += 4) {
    SetData(static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]),
            static_cast<uint16_t>((bytes[i + 2] << 8) | bytes[i + 3]));
    SendCommand(4);
  }
  // Waits 5 ms after the page's last bytes, then reads the page back.
  linuxHlpSleep(5);
  return VerifyPage(dataMemory, address, bytes);
}

bool SerialProgAT89S8253::VerifyPage(bool dataMemory, uint16_t address, const uint8_t* bytes) {
  using namespace stovparl_detail;
  unsigned const size = dataMemory ? stovparl::kDataPage : stovparl::kCodePage;
  SetData(static_cast<uint16_t>((dataMemory ? kReadData : kReadCode) | (address >> 8)),
          static_cast<uint16_t>((address << 8) | 0x55));
  SendCommand(3);
  // The expected bytes are sent again with each read command, and the four bytes read back are
  // compared against them.
  for (unsigned i = 0; i < size; i += 4) {
    SetData(static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]),
            static_cast<uint16_t>((bytes[i + 2] << 8) | bytes[i + 3]));
    SendCommand(4);
    uint8_t back[4];
    GetData(back);
    for (unsigned k = 0; k < 4; ++k) {
      if (back[k] != bytes[i + k]) {
        // Stops at the first byte that differs, printing its full address.
        PrintError(static_cast<uint16_t>(address + i + k), bytes[i + k], back[k]);
        return false;
      }
    }
  }
  return true;
}

int SerialProgAT89S8253::ProgramImage(const stovparl::Image& image) {
  using namespace stovparl_detail;
  loaded = 0;
  uint32_t dots = 0;
  for (stovparl::Page const& p : image.pages) {
    // The first failing page stops the run with -1; pages written before it stay programmed.
    if (!ProgramPage(p.data, p.address, p.bytes.data())) return -1;
    loaded = static_cast<uint16_t>(p.loadedAfter);
    // One dot per 1000 counted bytes: a page ending at 2500 bytes brings the total to 2 dots.
    for (; dots < p.loadedAfter / 1000; ++dots) fputc('.', out);
    fflush(out);
  }
  loaded = static_cast<uint16_t>(image.loaded);
  fprintf(out, " %4d bytes loaded\n", static_cast<int>(image.loaded));
  fflush(out);
  return 0;
}

// Reads and programs the file as it stands; no halt or erase happens here.
int SerialProgAT89S8253::ProgramFlash(FILE* file) {
  using namespace stovparl_detail;
  stovparl::Image image;
  std::string error;
  if (!stovparl::ReadHexImage(file, &image, &error)) {
    fprintf(out, "%s\n", error.c_str());
    fflush(out);
    return -1;
  }
  return ProgramImage(image);
}

// ---------------------------------------------------------------- the controller

StovParl::StovParl(FpgaArea window) : win(window) {}

int StovParl::Upgrade(FILE* file) {
  using namespace stovparl_detail;
  // A null file gives 0 before the controller is touched.
  if (file == nullptr) return 0;
  // The whole file first: nothing of the controller is touched unless all
  // of it can be programmed.
  stovparl::Image image;
  std::string error;
  if (!stovparl::ReadHexImage(file, &image, &error)) {
    fprintf(out, "%s\n", error.c_str());
    fflush(out);
    return 0;
  }
  // Uses control word 88 and data word 89 of the window.
  SerialProgAT89S8253 programmer(win, 88, 89);
  programmer.SetOutput(out);
  // prog points at the local programmer only for the length of this call and is cleared before
  // return.
  prog = &programmer;
  // The erase runs in a halt/programming-enable cycle of its own. Programming then starts after a
  // second halt and a second programming-enable.
  prog->Halt();
  linuxHlpSleep(1);
  prog->EnableProgramming();
  prog->EraseFlash();
  prog->Enable();
  prog->Halt();
  linuxHlpSleep(1);
  prog->EnableProgramming();
  int const result = prog->ProgramImage(image);
  prog->Enable();
  prog = nullptr;
  // The controller is released in either case; 1 means every page was written and verified.
  return result == 0 ? 1 : 0;
}
