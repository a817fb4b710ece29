// The "zel" sub-command "elog" and its event store.
#include "Zel4/Dev/elogbuffer.h"

#include <cstdarg>
#include <cstring>

#include "OS/platform/platform.h"
#include "lib/core/lang/lang_str.h"
#include "OS/locks.h"
#include "sysutil/USERCMD/cmd_util.h"

static_assert(sizeof(ElogBuffer::Slot) == 336, "ElogBuffer slot layout");

std::atomic<unsigned> ElogBuffer::lost{0};

ElogBuffer::ElogBuffer(unsigned slots)
    : ZelCmd("elog", "elog - dump latest messages"),
      ElogSubscriber(ElogSubscriber::Deferred{}),
      box(sizeof(Slot), slots),
      capacity(slots) {
  Subscribe();
}

ElogBuffer::~ElogBuffer() { Unsubscribe(); }

void ElogBuffer::Notify(uint32_t, int module, int type, int code, int count, TagVaList* args) {
  Slot slot;
  std::memset(&slot, 0, sizeof slot);
  slot.module = module;
  slot.type = type;
  slot.code = code;
  unsigned n = count < 0 || args == nullptr ? 0u : static_cast<unsigned>(count);
  if (n > kArgs) n = kArgs;
  for (unsigned i = 0; i < n; ++i) TagVaListSPrintF(slot.args[i], kArgText, args[i]);
  slot.count = static_cast<int32_t>(n);

  std::lock_guard<Mutex> g(posters);
  for (;;) {
    if (box.Send(&slot, 0)) return;
    Slot oldest;
    if (box.Receive(&oldest, 0)) {
      lost.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Nothing to drop: either the reader emptied the box meanwhile (send
    // again) or it has no slots at all (it keeps nothing).
    if (capacity == 0) return;
  }
}

int ElogBuffer::Execute(TokenList& words, FILE*, FILE* out) {
  if (words.Word(2) != nullptr && _stricmp(words.Word(2), "check") != 0) {
    return stdcmd::Unknown(out, words.Word(2), CMD_DEVICE_FAILED);
  }
  ZelCmd::Print(out, "node %d messages:\n", zelplat::Identity().macid);
  if (box.Count() == 0) {
    ZelCmd::Print(out, "buf empty\n");
    return 0;
  }
  char const* w2 = words.Word(2);
  const bool check = w2 != nullptr && _stricmp(w2, "check") == 0;
  Slot slot;
  while (box.Receive(&slot, 0)) {
    ZelCmd::Print(out, "unit=%d, ", static_cast<int>(slot.module));
    switch (slot.type) {
      case 1: ZelCmd::Print(out, "info"); break;
      case 2: ZelCmd::Print(out, "warn"); break;
      case 3: ZelCmd::Print(out, "error"); break;
      default: ZelCmd::Print(out, "unknown type=%d", static_cast<int>(slot.type)); break;
    }
    ZelCmd::Print(out, ", code=%d", static_cast<int>(slot.code));
    // An argument's text may come from outside (a configuration file's
    // token, a device's name): shown escaped, it prints as one line and
    // cannot steer the terminal of the session that lists it.
    for (int i = 0; i < slot.count && i < static_cast<int>(kArgs); ++i)
      ZelCmd::Print(out, ", arg%d=%s", i + 1, escaped_text<4 * kArgText>(slot.args[i], kArgText - 1).c_str());
    ZelCmd::Print(out, "\n");
    if (check) return 1;
  }
  unsigned dropped = lost.exchange(0, std::memory_order_relaxed);
  if (dropped != 0) ZelCmd::Print(out, "\nthese are the latest messages (%u has been lost)\n", dropped);
  return 0;
}

ElogBuffer* ElogBufferInit() {
  static ElogBuffer* const buffer = new ElogBuffer(10);
  return buffer;
}
