// "zel ld" over 10,000 devices, without a filter (cells) and with a filter
// that 100 of them match (table), against writing the same text straight
// from the registry with a plain loop over ZelDevice::FindNext, measured
// side by side in one run. Both write to /dev/null through stdio; the texts
// are compared once before timing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "OS/platform/platform.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelunit.h"
#include "Zel4/Sup/zellistcmds.h"
#include "bench_common.h"
#include "sysutil/USERCMD/usercmd.h"

namespace {

// Every (kDevices / kMatching)th index, i.e. 0, 100, ..., 9900, gets a "Pick" name, so kMatching
// names hold the filter text.
constexpr int kDevices = 10000;
constexpr int kMatching = 100;
constexpr int kRounds = 15;

// A device whose signal 3 reads a value in bar.
class Dev : public ZelDevice {
 public:
  Dev(const char* name, double v) : ZelDevice(dstr(name), false, 3, 2), value(v) {}
  // Signal 3 reports bar, so the table's value column comes from UnitFormat with kUnitBar; other
  // signals fall back to ZelDevice.
  int SignalUnit(int sig) const override { return sig == 3 ? kUnitBar : ZelDevice::SignalUnit(sig); }
  bool Read(int sig, double* v) const override {
    if (sig != 3) return ZelDevice::Read(sig, v);
    *v = value;
    return true;
  }
  double value;
};

// The cell list written directly.
void DirectCells(FILE* out) {
  fprintf(out, "board %d devices:\n", zelplat::Identity().macid);
  int count = 0;
  unsigned column = 0;
  for (ZelDevice* d = ZelDevice::FindNext(nullptr); d; d = ZelDevice::FindNext(d)) {
    const char* name = d->Name();
    int len = static_cast<int>(strnlen(name, ZelDevice::NameMax));
    // Cells are 19 columns per started 16 characters of name: "Dev5" (4) takes 19,
    // "Robot3_ValveWithLongerName3" (27) takes 38.
    unsigned cell = static_cast<unsigned>((len / 16 + 1) * 19);
    // Four 19-column cells fill 76 columns, and a fifth would reach 95 > 80, so it starts a new
    // row. The column > 0 test keeps a cell wider than 80 from leaving an empty row.
    if (column > 0 && column + cell > 80) {
      fputc('\n', out);
      column = 0;
    }
    // " -" plus the name padded to cell - 2 makes each cell exactly cell columns wide; the
    // precision caps the name at NameMax.
    fprintf(out, " -%-*.*s", static_cast<int>(cell) - 2, len, name);
    column += cell;
    ++count;
  }
  // The leading newline ends the last, unfinished row.
  fprintf(out, "\ntotally: %d\n", count);
}

// The filtered table written directly: one pass collecting the matches.
void DirectTable(const char* filter, FILE* out) {
  std::vector<ZelDevice*> hits;
  // The name column is at least 10 wide, else the longest match plus 4: "Line3_Pick9900" (14)
  // gives 18. Rows pad names to width - 2 after a two-space indent, so their bars line up under
  // the header's.
  int width = 10;
  for (ZelDevice* d = ZelDevice::FindNext(nullptr); d; d = ZelDevice::FindNext(d)) {
    if (strstr(d->Name(), filter) == nullptr) continue;
    hits.push_back(d);
    int w = static_cast<int>(strnlen(d->Name(), ZelDevice::NameMax)) + 4;
    if (w > width) width = w;
  }
  fprintf(out, "%-*s|  Value\n", width, "    Name");
  for (int i = 0; i < width + 12; ++i) fputc('-', out);
  fputc('\n', out);
  for (ZelDevice* d : hits) {
    double v = 0.0;
    // A failed read leaves the value column empty.
    dstr text = d->Read(3, &v) ? UnitFormat(v, d->SignalUnit(3)) : dstr("");
    fprintf(out, "  %-*s|  %s        \n", width - 2, d->Name(), text.c_str());
  }
}

int RunLine(const char* line, FILE* out) {
  std::string copy(line);
  // Do takes a char*, so the constant line is first copied into a writable string; no input stream
  // is given.
  return UserCmd::Do(copy.data(), nullptr, out);
}

template <class F>
std::string Capture(F produce) {
  char* buf = nullptr;
  size_t size = 0;
  // The stream grows buf itself; buf and size are only final after fclose, and buf must then be
  // freed.
  FILE* mem = open_memstream(&buf, &size);
  produce(mem);
  fclose(mem);
  std::string text(buf, size);
  free(buf);
  return text;
}

template <class F>
double Millis(F produce, FILE* sink) {
  auto t0 = std::chrono::steady_clock::now();
  produce(sink);
  // Flushing inside the timed span counts the bytes stdio still holds as part of the run.
  fflush(sink);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  ListCmdInit();
  std::vector<Dev*> devs;
  devs.reserve(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    char name[48];
    // Every 100th device is a "Pick" device: 100 match the filter.
    if (i % (kDevices / kMatching) == 0)
      snprintf(name, sizeof name, "Line%d_Pick%d", i % 7, i);
    else if (i % 3 == 0)
      snprintf(name, sizeof name, "Robot%d_ValveWithLongerName%d", i % 17, i);
    else
      snprintf(name, sizeof name, "Dev%d", i);
    devs.push_back(ZelDevice::Make<Dev>(name, i * 0.25));
  }

  auto zelAll = [](FILE* out) { RunLine("zel ld", out); };
  auto zelPick = [](FILE* out) { RunLine("zel ld Pick", out); };
  auto directPick = [](FILE* out) { DirectTable("Pick", out); };
  // Any difference ends the run with status 1, so the timed ratios only ever compare identical
  // output.
  if (Capture(zelAll) != Capture(DirectCells) || Capture(zelPick) != Capture(directPick)) {
    fprintf(stderr, "texts differ\n");
    return 1;
  }

  FILE* sink = fopen("/dev/null", "w");
  if (sink == nullptr) return 1;
  std::vector<double> cmdAll, dirAll, cmdPick, dirPick;
  // The four measurements are interleaved per round, so drift over the run affects each of them
  // alike.
  for (int r = 0; r < kRounds; ++r) {
    cmdAll.push_back(Millis(zelAll, sink));
    dirAll.push_back(Millis(DirectCells, sink));
    cmdPick.push_back(Millis(zelPick, sink));
    dirPick.push_back(Millis(directPick, sink));
  }
  fclose(sink);

  double ca = bench::Percentile(cmdAll, 0.5), da = bench::Percentile(dirAll, 0.5);
  double cp = bench::Percentile(cmdPick, 0.5), dp = bench::Percentile(dirPick, 0.5);
  printf("zel ld over %d devices (%d rounds, median)\n", kDevices, kRounds);
  printf("  all (cells)        : zel ld %.3f ms, direct loop %.3f ms, ratio %.2f\n", ca, da, ca / da);
  printf("  filter, %d match  : zel ld %.3f ms, direct loop %.3f ms, ratio %.2f\n", kMatching, cp, dp,
         cp / dp);
  // Devices made with ZelDevice::Make are released with ZelDevice::Destroy.
  for (Dev* d : devs) ZelDevice::Destroy(d);
  return 0;
}
