// "repeat": runs a command a number of times, for a time, or until a key is
// pressed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "OS/clock.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/file.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/session.h"
#include "sysutil/USERCMD/stdcmds.h"

namespace {

// How long or how often to repeat, read from the first argument.
struct Repetition {
  bool unlimited = true;
  long count = 0;
  bool timed = false;
  uint32_t limitMs = 0;
  uint32_t commandWord = 1;   // index of the command word
};

bool EndsWithNoCase(char const* word, char const* tail) {
  size_t n = std::strlen(word), m = std::strlen(tail);
  return n >= m && _stricmp(word + n - m, tail) == 0;
}

Repetition ReadRepetition(char const* word) {
  Repetition r;
  long n = std::strtol(word, nullptr, 10);
  if (n == 0) return r;   // not a number: word 1 is the command
  r.commandWord = 2;
  // Time limits: "<n>ms" in milliseconds, "<n>s" or "<n>sec" in seconds.
  int64_t ms;
  if (EndsWithNoCase(word, "ms")) {
    ms = n;
  } else if (EndsWithNoCase(word, "s") || EndsWithNoCase(word, "sec")) {
    ms = static_cast<int64_t>(n) * 1000;
  } else {
    r.unlimited = false;
    r.count = n;
    return r;
  }
  r.timed = true;
  // Deadlines are compared by the sign of a 32-bit difference.
  if (ms < 0) ms = 0;
  r.limitMs = ms > INT32_MAX ? static_cast<uint32_t>(INT32_MAX) : static_cast<uint32_t>(ms);
  return r;
}

}  // namespace

RepeatCmd::RepeatCmd() : UserCmd("repeat", "[<iterations>[ms|sec]] <command>") {}

int RepeatCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  stdcmd::NullSafeStreams streams(in, out);
  if (!streams.Ok(in, out)) return CMD_OK;
  if (words.Count() < 2) {
    fputs("Missing parameters\n", out);
    return CMD_MISSING_PARAM;
  }
  Repetition rep = ReadRepetition(words[1]);
  if (rep.commandWord >= words.Count()) {
    fputs("Missing parameters\n", out);
    return CMD_MISSING_PARAM;
  }
  UserCmd* cmd = UserCmd::Find(words[rep.commandWord]);
  if (cmd == nullptr) {
    fprintf(out, "Unknown command: '%s'\n", words[rep.commandWord]);
    return CMD_UNKNOWN;
  }

  // Each run gets a fresh copy of the words, so that a command that changes
  // its word list or the words themselves does not change the next run.
  std::vector<std::string> saved;
  for (uint32_t i = rep.commandWord; i < words.Count(); ++i) saved.emplace_back(words[i]);

  uint32_t const deadline = linuxHlpClockMs() + rep.limitMs;
  terminal_ClearScreen(out);
  for (long i = 0; rep.unlimited || i < rep.count; ++i) {
    std::vector<std::string> copy = saved;
    TokenList list;
    for (std::string& w : copy) list.Add(w.data());
    terminal_CursorHome(out);
    int result = cmd->Execute(list, in, out);
    fflush(out);
    if (result != CMD_OK) return result;
    // Nobody sees the runs any more.
    if (UserCmdTask::OutputGone(out)) return CMD_OK;
    if (fpeek(in) > 0) return CMD_OK;
    if (rep.timed && static_cast<int32_t>(linuxHlpClockMs() - deadline) > 0) return CMD_OK;
  }
  return CMD_OK;
}

RepeatCmd* RepeatCmdInit() {
  static RepeatCmd* const cmd = new RepeatCmd;
  return cmd;
}
