// The device side of the domain event log: a quick event carries the handle
// of its device, which is named again when the event is delivered. This
// part reads the device registry; the rest of the log lies below it.
#include <cstdio>

#include "OS/log.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelelog.h"

namespace {

constexpr char kElogDevSource[] = "zel elog";

}  // namespace

bool MessageBuf::unpack() {
  if (len <= kHeadSize) return false;
  if (IsQuick()) {
    // Device path as the main computer knows it: "name" for the value
    // signal, else "name/signal".
    // The device is read under the handle table's mutex, so one being
    // destroyed meanwhile is either read whole or not found.
    char text[32];
    int sig = Signal();
    if (!ZelDevice::DescribeHandle(Device(), sig != 3, sig, text, sizeof text))
      snprintf(text, sizeof text, "%s", "-");
    TagVaList arg;
    arg.tag = 's';
    arg.value.s = text;
    notify_all(1, &arg);
    return true;
  }
  TagVaList args[Elog::kMaxArgs];
  int n = TagVaListFromPacked(args, static_cast<int>(Elog::kMaxArgs),
                              reinterpret_cast<char const*>(data + kHeadSize), len - kHeadSize);
  if (n < 0) {
    Log::Msg(Log::Error, kElogDevSource, "unpack valist fail");
    return false;
  }
  notify_all(n, args);
  return true;
}

void ZelElog::Send(Type type, QuickEvent code, ZelDevice const* dev, int sig) {
  MessageBuf m;
  m.pack(linuxHlpClockMs(), code, type, dev ? dev->Handle() : 0u, sig);
  Post(m, true);
}
