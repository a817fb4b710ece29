// Instruction files: the instruction list, SetTmSignal and the parser.
#include "Zel4/Sup/strelparser.h"

#include <strings.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "OS/clock.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelelog.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/lang/numword.h"
#include "lib/core/sys/file.h"
#include "OS/locks.h"

namespace {

// Allocated on the heap and never freed, so the lock still works for Register and Unregister calls
// made while statics are being destroyed.
Mutex& ListLock() {
  static Mutex* m = new Mutex;
  return *m;
}
// Head of the singly linked instruction list, newest first; read and changed only under ListLock.
Instruction* gFirstInstruction = nullptr;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }


// Ends the first word of p in place; returns it (p advanced past blanks)
// and sets *after to the text behind it.
char* FirstWord(char* p, char** after) {
  while (IsBlank(*p)) ++p;
  char* w = p;
  while (*p != '\0' && !IsBlank(*p)) ++p;
  // Puts a terminator after the word and steps past it, so *after points at the rest of the line;
  // at the end of the text *after is the empty string.
  if (*p != '\0') *p++ = '\0';
  *after = p;
  return w;
}

}  // namespace

// ------------------------------------------------------------------ instruction

void Instruction::Register(Instruction* inst) {
  std::lock_guard<Mutex> g(ListLock());
  // Without this check, registering a listed instruction again would set its next to the head and
  // could turn the list into a loop.
  for (Instruction* i = gFirstInstruction; i != nullptr; i = i->next)
    if (i == inst) return;
  inst->next = gFirstInstruction;
  gFirstInstruction = inst;
}

void Instruction::Unregister(Instruction* inst) {
  std::lock_guard<Mutex> g(ListLock());
  // Walking pointers to the links unlinks the head and inner entries the same way; an instruction
  // that is not in the list is left alone.
  for (Instruction** link = &gFirstInstruction; *link != nullptr; link = &(*link)->next) {
    if (*link == inst) {
      *link = inst->next;
      inst->next = nullptr;
      return;
    }
  }
}

Instruction* Instruction::Find(const char* word) {
  std::lock_guard<Mutex> g(ListLock());
  for (Instruction* i = gFirstInstruction; i != nullptr; i = i->next)
    if (strncasecmp(word, i->name, kNameMax) == 0) return i;
  return nullptr;
}

bool Instruction::Execute(char* line, unsigned size, uint32_t& time, Semaphore& cancel) {
  // The comment is cut first, so a line holding only "! ..." counts as empty.
  if (char* bang = strchr(line, '!')) *bang = '\0';
  char* args = nullptr;
  char* word = FirstWord(line, &args);
  if (*word == '\0') return true;
  Instruction* inst = Find(word);
  if (inst == nullptr) return true;
  // Only the text before the first ";" reaches Run; anything after it is ignored.
  if (char* end = strchr(args, ';')) *end = '\0';
  const char* err = inst->Run(args, time, cancel);
  if (err == nullptr) return true;
  // The line buffer is reused for the error text, which is cut to size bytes.
  snprintf(line, size, "%s : %s", inst->Name(), err);
  return false;
}

// ------------------------------------------------------------------ SetTmSignal

SetTmSignal& SetTmSignal::Instance() {
  static SetTmSignal* one = new SetTmSignal;
  return *one;
}

const char* SetTmSignal::Run(char* args, uint32_t& time, Semaphore& cancel) {
  // With quotes and commas turned to blanks, sscanf can split the path, value, delay and flag at
  // whitespace alone.
  for (char* c = args; *c != '\0'; ++c)
    if (*c == '"' || *c == ',') *c = ' ';
  char path[kPathMax + 1] = {};
  char word[kPathMax + 1] = {};
  char valueText[kNumberMax + 1] = {};
  char delayText[kNumberMax + 1] = {};
  int got = sscanf(args, " %32[0-9a-zA-Z\\/] %255s %255s %32s ;", path, valueText, delayText, word);
  static_assert(kPathMax == 32 && kNumberMax == 255, "the widths of the words above");
  if (got < 3) return "syntax error";
  // Numbers as written, each within what the device takes (a float): no
  // "nan", "inf" or value beyond it reaches a device.
  double value = 0.0;
  double delayValue = 0.0;
  if (ParseReal(valueText, -FLT_MAX, FLT_MAX, &value) != NumWord::Ok ||
      ParseReal(delayText, -FLT_MAX, FLT_MAX, &delayValue) != NumWord::Ok)
    return "syntax error";
  float const delay = static_cast<float>(delayValue);

  // The path is split at its first "/" or "\", and the device part is looked up or made.
  char* sigText = strpbrk(path, "/\\");
  if (sigText != nullptr) *sigText++ = '\0';
  ZelDevice* dev = ZelDevice::FindOrCreate(dstr(path));
  if (dev == nullptr) return "path not found";
  int sig = 3;
  // Matches on the prefix's length: "Set" picks the lowest-numbered signal whose name begins with
  // "set", ignoring case.
  if (sigText != nullptr && *sigText != '\0') {
    sig = 0;
    size_t len = strlen(sigText);
    for (int s = 1; s <= dev->SignalLast() && sig == 0; ++s) {
      const char* name = dev->SignalName(s);
      if (name != nullptr && strncasecmp(name, sigText, len) == 0) sig = s;
    }
    if (sig == 0) return "path not found";
  }
  // Not negative, and small enough that the running time stays ordered.
  if (!(delay >= 0.0f) || delay > 1.0e6f) return "time illegal";
  // 0.5 s becomes 500 ms; 0.0004 s rounds to 0.
  uint32_t delayMs = static_cast<uint32_t>(std::lround(static_cast<double>(delay) * 1000.0));
  bool wait = strcasecmp(word, "\\wait") == 0;

  uint32_t now = linuxHlpClockMs();
  int32_t ahead = static_cast<int32_t>(time - now);
  // A running time that has fallen behind the clock (for example the 0 of a fresh parser), or that
  // lies more than 1000 ms ahead, restarts at now + 1000. A time from a line that kept up is kept,
  // so the delays add up: delays 0.5 and 0.2 give writes at now+1500 and now+1700.
  if (ahead < 0 || ahead > static_cast<int32_t>(kLeadMs)) time = now + kLeadMs;
  time += delayMs;
  int32_t early = static_cast<int32_t>(time - kLeadMs - now);
  // Waits until 1000 ms before the write time, so the device gets the write ahead of it. A signal
  // on cancel ends the wait early and the line reports "cancelled".
  if (early > 0 && cancel.Wait(static_cast<long>(early))) return "cancelled";
  // The value is narrowed to float and back, so the device gets only float precision.
  if (!dev->Write(sig, static_cast<double>(static_cast<float>(value)), time)) return "write error";
  if (wait) linuxHlpSleepUntil(static_cast<long>(time));
  return nullptr;
}

// ------------------------------------------------------------------ parser

StrelParser::StrelParser() {
  // A function-local static initialised by a lambda runs the registration once, even when parsers
  // are constructed concurrently.
  static const bool registered = [] {
    Instruction::Register(&SetTmSignal::Instance());
    return true;
  }();
  (void)registered;
}

void StrelParser::Cancel() {
  std::lock_guard<Mutex> g(runLock);
  // A Cancel made outside a run leaves the semaphore untouched, so it cannot cancel a later run.
  if (running) cancel.Signal();
}

bool StrelParser::Execute(const char* path) {
  FILE* f = FOpenRegular(path, "r", true);
  if (f == nullptr) {
    ZelElog::Send(ZelElog::Error, ZelElog::FileOpenFailed, "s", path);
    return false;
  }
  bool ok = Execute(f, path);
  fclose(f);
  return ok;
}

bool StrelParser::Execute(FILE* file, const char* name) {
  {
    std::lock_guard<Mutex> g(runLock);
    running = true;
    // A zero-time wait takes any pending signal, so the run starts uncancelled.
    cancel.Wait(0L);   // nothing from before this run
  }
  char line[kLineMax + 1];
  bool tooLong = false;
  int number = 0;
  bool ok = true;
  while (ok && fgetline(file, line, sizeof line, &tooLong)) {
    ++number;
    // A too-long line runs normally when its "!" falls within the buffer, since the cut-off rest
    // is comment. Otherwise, a first word that names no instruction is skipped, and one that does
    // makes the line a syntax error.
    if (tooLong && strchr(line, '!') == nullptr) {
      // The instruction itself runs past the line length: not run.
      char* args = nullptr;
      Instruction* inst = Instruction::Find(FirstWord(line, &args));
      if (inst == nullptr) continue;
      snprintf(line, sizeof line, "%s : %s", inst->Name(), "syntax error");
      ok = false;
    } else {
      ok = Instruction::Execute(line, sizeof line, time, cancel);
    }
    // Only one line is logged per run, because a failure ends the loop.
    if (!ok) ZelElog::Send(ZelElog::Error, ZelElog::FileLineWrong, "sds", name, number, line);
  }
  {
    std::lock_guard<Mutex> g(runLock);
    running = false;
    // Takes back a signal from a Cancel that came while no wait was in progress.
    cancel.Wait(0L);   // a cancel that found no wait ends with the run
  }
  return ok;
}
