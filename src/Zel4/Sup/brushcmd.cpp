/*
 * Implements the "bt" device command: Execute finds the device by name, asks the installed look-up
 * for its table collection, and then either prints brushes of the current table or passes new
 * channel values to the collection's EditBrush. The look-up is held in an atomic pointer, so it
 * can be installed on one thread while commands run on another.
 */
#include "Zel4/Sup/brushcmd.h"

#include <atomic>
#include <cstdlib>

#include "OS/log.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Sup/brushtab.h"
#include "sysutil/USERCMD/usercmd.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {

// Null until SetTableLookup runs; while it is null, Execute answers 2 for every device.
std::atomic<BrushCmd::TableLookup> tableLookup{nullptr};

void ShowBrush(FILE* out, uint32_t n, const BrushPar& brush) {
  fprintf(out, "brush %2u", n);
  for (uint32_t c = 0; c < brush.Channels(); ++c) fprintf(out, " | %6.2f", brush[c]);
  fputc('\n', out);
}

void LogEdit(const char* dev, uint32_t brush, uint32_t channel, uint32_t count, const double* values) {
  char text[96];
  int len = snprintf(text, sizeof text, "%s brush %u channel %u", dev, brush, channel + 1);
  // Appending stops once the text fills the buffer, so a long list of values is cut short in the
  // log.
  for (uint32_t i = 0; i < count && len > 0 && static_cast<unsigned>(len) < sizeof text; ++i)
    len += snprintf(text + len, sizeof text - static_cast<unsigned>(len), "%s%g", i ? ", " : " set to ", values[i]);
  Log::Msg(Log::Info, "zel", "%s (session %s)", text, UserCmd::SessionOrigin());
}

}  // namespace

void BrushCmd::SetTableLookup(TableLookup lookup) { tableLookup.store(lookup); }

BrushCmd::BrushCmd() : ZelCmd("bt", "<name> bt <brush> [<param> (=) <value>] | [= <val> <val2> .. <valX>]") {}

int BrushCmd::Execute(TokenList& words, FILE*, FILE* out) {
  ZelDevice* dev = ZelDevice::FindExisting(words.Word(1));
  TableLookup lookup = tableLookup.load();
  BrushTabCollection* tables = (dev && lookup) ? lookup(dev) : nullptr;
  if (!tables) return 2;
  std::shared_ptr<const BrushTab> table = tables->Current();
  if (!table || table->Brushes() == 0) {
    fprintf(out, "no table loaded\n");
    return 1;
  }
  uint32_t n = 0;
  // Without a fourth word, n stays 0 and every brush is shown.
  if (words.Count() > 3 && !cmdarg::Whole(out, words.Word(3), &n)) return 1;
  // Five words or fewer only show brushes. For example, "zel pump bt 2 3" shows brush 2, and "zel
  // pump bt 2 3 1.5" sets channel 3 (first = 2) to 1.5.
  if (words.Count() <= 5) {
    if (n == 0) {
      for (uint32_t b = 1; b <= table->Brushes(); ++b) ShowBrush(out, b, table->get_brush(b));
      return 0;
    }
    const BrushPar& brush = table->get_brush(n);
    if (!brush) {
      fprintf(out, "brush %u not found\n", n);
      return 1;
    }
    ShowBrush(out, n, brush);
    return 0;
  }
  const BrushPar& brush = table->get_brush(n);
  if (n == 0 || !brush) {
    fprintf(out, "table does not have a brush %u\n", n);
    return 0;
  }
  double values[BrushPar::kMaxChannels];
  uint32_t first = 0;
  uint32_t count = 0;
  if (words.Word(4)[0] == '=') {
    // After "=", values fill channels from the first onward; words beyond the brush's channel
    // count are ignored.
    for (uint32_t w = 5; w < words.Count() && count < brush.Channels(); ++w)
      if (!cmdarg::Real(out, words.Word(w), &values[count++])) return 1;
  } else {
    int channel = 0;
    if (!cmdarg::Whole(out, words.Word(4), &channel)) return 1;
    if (channel < 1 || static_cast<uint32_t>(channel) > brush.Channels()) {
      fprintf(out, "brush only has %u params\n", brush.Channels());
      return 1;
    }
    first = static_cast<uint32_t>(channel - 1);
    if (!cmdarg::Real(out, words.Word(5), &values[count++])) return 1;
  }
  // EditBrush refuses when a load swapped the table in between, and then nothing is logged.
  if (count > 0 && tables->EditBrush(n, first, values, count)) LogEdit(dev->Name(), n, first, count, values);
  return 0;
}

BrushCmd* BrushCmdInit() {
  // Built on the first call only; every later call returns the same command.
  static BrushCmd* cmd = new BrushCmd;
  return cmd;
}
