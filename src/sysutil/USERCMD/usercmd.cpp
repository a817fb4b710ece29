// The shell's command core: tokenising, the command list, look-up with a
// near-match suggestion, and running one line.
#include "sysutil/USERCMD/usercmd.h"

#include <cstring>
#include <mutex>

#include "lib/core/lang/lang_str.h"
#include "OS/threads.h"
#include "lib/core/sys/zel_assert.h"
#include "OS/locks.h"

namespace {

// Word separators of a shell line: space, TAB, LF, CR and SUB (Ctrl-Z).
char const kSeparators[] = " \t\n\r\x1a";

// ASCII-only case folding, independent of the locale and of the signedness
// of char.
inline unsigned char Fold(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// Whole strings equal ignoring ASCII case (so also of equal length).
bool EqualNoCase(char const* a, char const* b) {
  for (;; ++a, ++b) {
    if (Fold(*a) != Fold(*b)) return false;
    if (*a == 0) return true;
  }
}

// Serialises registrations; readers walk the list without it.
Mutex& RegisterMutex() {
  static Mutex m;
  return m;
}

std::atomic<UserCmd::ErrorHandler> gErrorHandler{nullptr};

}  // namespace

// ---------------------------------------------------------------- TokenList

TokenList::TokenList() : count(0), words{}, lineBegin(nullptr), lineEnd(nullptr) {}

TokenList::TokenList(char* line) : TokenList() { Tokenize(line); }

void TokenList::Tokenize(char* line) {
  count = 0;
  for (auto& w : words) w = nullptr;
  lineBegin = line;
  lineEnd = line == nullptr ? nullptr : line + std::strlen(line);
  if (line == nullptr) return;

  char* save = nullptr;
  char* w = strtok_r(line, kSeparators, &save);
  while (w != nullptr && count < MaxWords) {
    words[count++] = w;
    w = strtok_r(nullptr, kSeparators, &save);
  }
  // One more word is cut into the spare slot but not counted; the rest of
  // the line is left as it is.
  if (w != nullptr) words[MaxWords] = w;
}

void TokenList::Add(char* word) {
  if (count < MaxWords) words[count++] = word;
}

bool TokenList::DeTokenize() {
  if (count == 0) return false;
  for (uint32_t i = 0; i + 1 < count; ++i) words[i][std::strlen(words[i])] = ' ';
  char* last = words[count - 1];
  char* end = last + std::strlen(last);
  count = 0;
  // The newline and its NUL need two bytes from the last word's NUL on; they
  // are there only when that NUL replaced a separator inside the line.
  // Pointers are compared as integers: a word added by Add may lie in
  // another buffer.
  auto const e = reinterpret_cast<uintptr_t>(end);
  if (lineBegin == nullptr || reinterpret_cast<uintptr_t>(last) < reinterpret_cast<uintptr_t>(lineBegin) ||
      e >= reinterpret_cast<uintptr_t>(lineEnd))
    return false;
  end[0] = '\n';
  end[1] = 0;
  return true;
}

// ------------------------------------------------------------------ UserCmd

std::atomic<UserCmd*> UserCmd::theFirst{nullptr};

UserCmd::UserCmd(char const* word_, char const* usage_)
    : next(nullptr), word(word_), usage(usage_ == nullptr ? "" : usage_) {
  Assert(word_ != nullptr);
  std::lock_guard<Mutex> lock(RegisterMutex());
  // Insert before the first entry whose word is not smaller, so a later
  // command of an equal word stands first and is the one found.
  std::atomic<UserCmd*>* link = &theFirst;
  UserCmd* at = link->load(std::memory_order_acquire);
  while (at != nullptr && std::strcmp(word, at->word) > 0) {
    link = &at->next;
    at = link->load(std::memory_order_acquire);
  }
  next.store(at, std::memory_order_relaxed);
  // Publish only the fully built node.
  link->store(this, std::memory_order_release);
}

// Commands stay registered for the life of the process; the destructor
// deliberately leaves the list alone.
UserCmd::~UserCmd() = default;

void UserCmd::ExtendedHelp(FILE* out) { PrintUsage(out); }

void UserCmd::PrintUsage(FILE* out) const { std::fprintf(out, "Usage: %s %s\n", word, usage); }

UserCmd* UserCmd::Find(char const* w) {
  if (w == nullptr) return nullptr;
  for (UserCmd* c = First(); c != nullptr; c = c->Next())
    if (EqualNoCase(w, c->word)) return c;
  return nullptr;
}

UserCmd* UserCmd::NearMatch(char const* w) {
  if (w == nullptr) return nullptr;
  for (UserCmd* c = First(); c != nullptr; c = c->Next()) {
    char const* cw = c->word;
    size_t p = 0;
    while (w[p] != 0 && Fold(w[p]) == Fold(cw[p])) ++p;
    if (w[p] == 0 && cw[p] == 0) continue;  // equal words: not a near match
    // One character too many typed at p, or one left out at p.
    if (w[p] != 0 && EqualNoCase(w + p + 1, cw + p)) return c;
    if (cw[p] != 0 && EqualNoCase(w + p, cw + p + 1)) return c;
  }
  return nullptr;
}

int UserCmd::Do(char* line, FILE* in, FILE* out) {
  if (line == nullptr) return CMD_OK;
  if (char* hash = std::strchr(line, '#')) *hash = 0;

  TokenList words(line);
  if (words.Count() == 0) return CMD_OK;

  char const* cmdWord = words[0];
  FILE* devNull = nullptr;
  if (cmdWord[0] == '!') {
    if (cmdWord[1] == 0 && words.Count() == 1) return CMD_OK;
    ++cmdWord;
    devNull = std::fopen("/dev/null", "w");
    if (devNull != nullptr) out = devNull;
  }

  int result;
  if (UserCmd* cmd = Find(cmdWord)) {
    result = cmd->Execute(words, in, out);
  } else {
    UserCmd* near = NearMatch(cmdWord);
    ErrorHandler handler = gErrorHandler.load(std::memory_order_acquire);
    if (near == nullptr && handler != nullptr && handler(words, in, out)) {
      result = CMD_OK;
    } else {
      // A caller may run a line without an output stream.
      if (out != nullptr && near != nullptr)
        std::fprintf(out, "Unknown command: '%s'. (was '%s' intended?)\n", escaped_str(words[0]).c_str(), near->word);
      else if (out != nullptr)
        std::fprintf(out, "Unknown command: '%s'.\n", escaped_str(words[0]).c_str());
      result = CMD_UNKNOWN;
    }
  }

  if (devNull != nullptr) std::fclose(devNull);
  return result;
}

int UserCmd::PrintHelp(FILE* out, char const* w) {
  if (w == nullptr) {
    for (UserCmd* c = First(); c != nullptr; c = c->Next()) std::fprintf(out, "   %s %s\n", c->word, c->usage);
    return CMD_OK;
  }
  UserCmd* cmd = Find(w);
  if (cmd == nullptr) {
    std::fprintf(out, "Unknown command: '%s'\n", escaped_str(w).c_str());
    return CMD_UNKNOWN;
  }
  cmd->ExtendedHelp(out);
  return CMD_OK;
}

void UserCmd::SetErrorHandler(ErrorHandler handler) { gErrorHandler.store(handler, std::memory_order_release); }

// ------------------------------------------------------------ session origin

namespace {
thread_local char tSessionOrigin[64] = "";
}  // namespace

void UserCmd::SetSessionOrigin(char const* origin) {
  std::snprintf(tSessionOrigin, sizeof tSessionOrigin, "%s", origin != nullptr ? origin : "");
}

char const* UserCmd::SessionOrigin() {
  if (tSessionOrigin[0] != '\0') return tSessionOrigin;
  char const* name = linuxHlpTaskName(linuxHlpTaskCurrent());
  return name != nullptr && *name != '\0' ? name : "unknown";
}
