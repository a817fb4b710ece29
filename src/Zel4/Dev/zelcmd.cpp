/*
 * Keeps every "zel" sub-command in one singly linked list headed by theFirst. Each constructor
 * pushes itself at the head under listMx, while Find, Next and ShowHelp walk the list with an
 * acquire load and no lock. The first constructor also makes ZelHelpCmd, whose Execute picks the
 * sub-command by word 1, or by word 2 for device lines, and maps its result.
 */
#include "Zel4/Dev/zelcmd.h"

#include <cstdarg>
#include <mutex>

#include "lib/core/lang/lang_str.h"
#include "OS/locks.h"

std::atomic<ZelCmd*> ZelCmd::theFirst{nullptr};

namespace {
Mutex listMx;  // joining; readers walk without it
}  // namespace

ZelCmd::ZelCmd(char const* w, char const* u) : word(w), usage(u) {
  // Being a function-local static, this runs only for the first ZelCmd constructed; later
  // constructors skip it.
  static ZelHelpCmd* help = new ZelHelpCmd;  // the one "zel", made once
  (void)help;
  std::lock_guard<Mutex> lock(listMx);
  next = theFirst.load(std::memory_order_relaxed);
  // The release store publishes next together with the node, so a lock-free reader that loads the
  // head with acquire sees a complete entry.
  theFirst.store(this, std::memory_order_release);
}

// Sub-commands are never destroyed while the program runs; a test that
// destroys one must have made it last.
ZelCmd::~ZelCmd() {
  std::lock_guard<Mutex> lock(listMx);
  ZelCmd* head = theFirst.load(std::memory_order_relaxed);
  if (head == this) {
    theFirst.store(next, std::memory_order_release);
    return;
  }
  for (ZelCmd* c = head; c; c = c->next)
    if (c->next == this) {
      c->next = next;
      return;
    }
}

ZelCmd* ZelCmd::Find(char const* w) {
  if (!w) return nullptr;
  for (ZelCmd* c = theFirst.load(std::memory_order_acquire); c; c = c->next)
    if (_stricmp(c->word, w) == 0) return c;
  return nullptr;
}

ZelCmd* ZelCmd::Next(ZelCmd const* cmd) {
  return cmd ? cmd->next : theFirst.load(std::memory_order_acquire);
}

void ZelCmd::ShowHelp(FILE* out) {
  fprintf(out, "zel usage:\n");
  for (ZelCmd* c = theFirst.load(std::memory_order_acquire); c; c = c->next)
    if (c->usage) fprintf(out, "   zel %s\n", c->usage);
}

void ZelCmd::Print(FILE* out, char const* format, ...) {
  if (out == nullptr) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(out, format, ap);
  va_end(ap);
}

bool ZelCmd::Quiet(TokenList const& words) {
  char const* w0 = words.Word(0);
  return w0 && w0[0] == '!';
}

ZelHelpCmd::ZelHelpCmd() : UserCmd("zel", "(help on zel commands)") {}

int ZelHelpCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  if (words.Count() < 2) {
    ZelCmd::ShowHelp(out);
    return 0;
  }
  ZelCmd* cmd = ZelCmd::Find(words.Word(1));
  if (!cmd) {
    // In "zel <device> <word>" the word sits at position 2; a two-word line has no such word, so
    // it fails at once.
    if (words.Count() == 2 || !(cmd = ZelCmd::Find(words.Word(2)))) {
      fprintf(out, "command not found\n");
      return 1;
    }
  }
  const int r = cmd->Execute(words, in, out);
  if (r == CMD_DEVICE_MISSING_WORD) return CMD_MISSING_PARAM;
  return r != 0 ? 4 : 0;
}
