// "zel map": channels of the onboard managers and their users, signal
// connections and signal multicasts.
#include "Zel4/Sup/mapcmd.h"

#include "OS/platform/platform.h"
#include "Zel4/Dev/alarmdevice.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Sup/connect.h"
#include "sysutil/USERCMD/cmd_util.h"

namespace {

// One row of the onboard listing: the heading printed before it, the name prefix of single
// channels and the prefix of channel groups, which ListChannels passes to FindGroupableDevice.
struct ChannelKind {
  const char* heading;
  const char* device;  // single channels "<device><n>"
  const char* group;   // channel groups "<group>(<a>-<b>)", null for none
};

// The listing shows the kinds in this order, each through ListChannels.
constexpr ChannelKind kChannelKinds[] = {
    {"\nDigital inputs:\n", "Digin", "DiPort"},
    {"\nInterrupt Digins:\n", "IntDigin", nullptr},
    {"\nDigital outputs:\n", "Digout", "DoPort"},
    {"\nAnalogue inputs:\n", "Anin", nullptr},
    {"\nAnalogue outputs:\n", "Anout", nullptr},
    {"\nSinglePhase Encoder inputs:\n", "OnePhaseEnc", nullptr},
    {"\nTwoPhase Encoder inputs:\n", "TwoPhaseEnc", nullptr},
};

// The users of a channel device: every connection of every registered
// device (numbers from 2 while it gives a device or a name) that holds it.
void ListUsers(ZelDevice* channel, int indent, FILE* out) {
  bool any = false;
  for (ZelDevice* d = ZelDevice::FindNext(nullptr); d; d = ZelDevice::FindNext(d)) {
    // Connection 1 is left out here because ListChannels reads it as the channel's owner; users
    // are probed from 2 up to ConnectionProbeLast.
    for (int c = 2; c <= ZelDevice::ConnectionProbeLast; ++c) {
      const char* name = nullptr;
      int peer = 0;
      ZelDevice* used = d->GetConnection(c, &name, &peer);
      // The first number that yields neither a device nor a non-empty name ends that device's
      // probing, so a gap in the numbering hides later connections.
      if (used == nullptr && (name == nullptr || name[0] == '\0')) break;
      if (used != channel) continue;
      // Second and later users start a new line, padded by indent so that they line up under the
      // first "used by".
      if (any) fprintf(out, "\n%*s", indent, "");
      fprintf(out, "used by: '%s' as '%s'", d->Name(), name ? name : "");
      any = true;
    }
  }
  if (!any) fputs("no usage found", out);
}

void ListChannels(const ChannelKind& kind, FILE* out) {
  fputs(kind.heading, out);
  unsigned next = 1;
  for (;;) {
    unsigned first = next, last = 0;
    ZelDevice* dev = FindGroupableDevice(kind.device, kind.group, first, last);
    if (dev == nullptr) break;
    // fprintf returns the count of characters it wrote, so the indent matches the width of the "
    // 3) " or "    1-8) " prefix; a negative result (write error) becomes 0.
    int indent = last != 0 ? fprintf(out, "    %u-%u) ", first, last) : fprintf(out, "    %u) ", first);
    ListUsers(dev, indent < 0 ? 0 : indent, out);
    const char* ownerName = nullptr;
    int peer = 0;
    // Connection 1 of a channel device names the device that owns it.
    if (ZelDevice* owner = dev->GetConnection(1, &ownerName, &peer))
      fprintf(out, " (owned by '%s')", owner->Name());
    fputc('\n', out);
    // The next search starts behind the whole range just listed: after group 1-8 it starts at 9,
    // after single channel 9 at 10.
    unsigned end = last != 0 ? last : first;
    // Stops before next could pass 0x7FFFFFFF, so the loop ends even when a device answers every
    // number.
    if (end >= 0x7FFFFFFEu) break;
    next = end + 1;
  }
}

// A source signal's name as the listing shows it.
const char* SourceSignalName(const ZelDevice& dev, int sig) {
  // Signal 0 has no name in the device's table, so it is listed as "Status".
  return sig == 0 ? "Status" : dev.SignalName(sig);
}

}  // namespace

namespace {

void ListOnboardIo(FILE* out) {
  fputs("\n-------    Physical onboard I/O     ------\n", out);
  for (const ChannelKind& kind : kChannelKinds) ListChannels(kind, out);
  fputs("\n-------\n", out);
}

// Every target of every connection source whose devices still exist.
void ListCrossConnections(FILE* out) {
  fputs("\n-------    Cross Connections    ------\n", out);
  for (Connection::Source s = Connection::Next(Connection::None); !(s == Connection::None);
       s = Connection::Next(s)) {
    ZelDevice* src = s.Device();
    if (src == nullptr) continue;  // the source device is gone
    for (Connection::Target t = s.Next(Connection::None); !(t == Connection::None); t = s.Next(t)) {
      ZelDevice* dst = t.Device();
      if (dst == nullptr) continue;
      fprintf(out, "- from '%s:%s' --> to '%s:%s' [%s/%s]\n", src->Name(),
              SourceSignalName(*src, s.Signal()), dst->Name(), t.SignalName(), s.Kind(), t.Mode());
    }
  }
}

// The connection sources with a data multicast id.
void ListMulticasts(FILE* out) {
  fputs("\n-------    Signal Multicasts     ------\n", out);
  for (Connection::Source s = Connection::Next(Connection::None); !(s == Connection::None);
       s = Connection::Next(s)) {
    ZelDevice* src = s.Device();
    // A McastId of 0 means the source is not exported, so such sources are left out.
    if (src == nullptr || s.McastId() == 0) continue;
    fprintf(out, "- [0x%04x] : from '%s:%s'\t%s-Mode\n", static_cast<unsigned>(s.McastId()),
            src->Name(), SourceSignalName(*src, s.Signal()), s.Kind());
  }
  // Printed in every case, even when no multicast line came before it.
  fputs("- [notice] : pass-through multicasts are not listed\n", out);
}

}  // namespace

MapCmd::MapCmd() : ZelCmd("map", "map - generate i/o lists") {}

int MapCmd::Execute(TokenList& words, FILE*, FILE* out) {
  // Any word after "map" is refused, and nothing is printed.
  if (words.Word(2) != nullptr) return stdcmd::Unknown(out, words.Word(2), CMD_DEVICE_FAILED);
  static const char kStars[] = "***********************************************\n";  // 47
  const zelplat::BoardIdentity& id = zelplat::Identity();
  fputs(kStars, out);
  fprintf(out, "*     I/O allocation on '%s', MacId %d.\n", id.name.c_str(), id.macid);
  fputs(kStars, out);
  ListOnboardIo(out);
  ListCrossConnections(out);
  ListMulticasts(out);
  return 0;
}

MapCmd* MapCmdInit() {
  // A function-local static is initialised once, even with concurrent first calls, and the command
  // is never deleted.
  static MapCmd* const cmd = new MapCmd;
  return cmd;
}
