// "zel ld": the device list and the filtered table of devices.
#include "Zel4/Dev/listcmd.h"

#include <cstring>
#include <vector>

#include "OS/platform/platform.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelunit.h"
#include "lib/core/lang/lang_str.h"

namespace {

// A device name as the lists show it: at most NameMax characters.
size_t NameLen(const char* name) { return strnlen(name, ZelDevice::NameMax); }

// Signal 3 of dev in its unit, "" when it does not read.
dstr ValueText(const ZelDevice& dev) {
  double v = 0.0;
  if (!dev.Read(3, &v)) return dstr("");
  return UnitFormat(v, dev.SignalUnit(3));
}

// Every registered device as " -name" in cells, 80 columns to a line.
void ListAll(FILE* out) {
  fprintf(out, "board %d devices:\n", zelplat::Identity().macid);
  int count = 0;
  unsigned column = 0;
  for (ZelDevice* d = ZelDevice::FindNext(nullptr); d; d = ZelDevice::FindNext(d)) {
    const char* name = d->Name();
    int len = static_cast<int>(NameLen(name));
    unsigned cell = static_cast<unsigned>((len / 16 + 1) * 19);
    if (column > 0 && column + cell > 80) {
      fputc('\n', out);
      column = 0;
    }
    fprintf(out, " -%-*.*s", static_cast<int>(cell) - 2, len, name);
    column += cell;
    ++count;
  }
  fprintf(out, "\ntotally: %d\n", count);
}

// Table of the devices whose name contains the filter: the name column is
// as wide as the longest such name plus 4, at least 10. One walk collects
// them (devices leave the registry only at tear-down).
void ListMatching(const char* filter, FILE* out) {
  std::vector<ZelDevice*> hits;
  int width = 10;
  for (ZelDevice* d = ZelDevice::FindNext(nullptr); d; d = ZelDevice::FindNext(d)) {
    const char* name = d->Name();
    if (strstr(name, filter) == nullptr) continue;
    hits.push_back(d);
    int w = static_cast<int>(NameLen(name)) + 4;
    if (w > width) width = w;
  }
  fprintf(out, "%-*s|  Value\n", width, "    Name");
  for (int i = 0; i < width + 12; ++i) fputc('-', out);
  fputc('\n', out);
  for (ZelDevice* d : hits) {
    const char* name = d->Name();
    int len = static_cast<int>(NameLen(name));
    fprintf(out, "  %-*.*s|  %s        \n", width - 2, len, name, ValueText(*d).c_str());
  }
}

}  // namespace

ListCmd::ListCmd() : ZelCmd("ld", "ld - list all devices") {}

int ListCmd::Execute(TokenList& words, FILE*, FILE* out) {
  const char* filter = words.Word(2);
  if (filter == nullptr || _stricmp(filter, "all") == 0)
    ListAll(out);
  else
    ListMatching(filter, out);
  return 0;
}

ListCmd* ListCmdInit() {
  static ListCmd* const cmd = new ListCmd;
  return cmd;
}
