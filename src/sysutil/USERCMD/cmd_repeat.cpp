// "repeat": runs a command a number of times, for a time, or until a key is
// pressed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "OS/clock.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/file.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/session.h"
#include "sysutil/USERCMD/stdcmds.h"
#include "sysutil/USERCMD/cmdarg.h"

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

// Reads word 1: a count ("3"), a time limit in milliseconds ("500ms") or
// seconds ("2s", "2sec"), or, when it does not begin like a number or is
// 0, the command word itself. A word that begins like a number but is none
// of these is refused: false, with a message naming it.
bool ReadRepetition(FILE* out, char const* word, Repetition* r) {
  *r = Repetition{};
  char c = word[0] == '+' || word[0] == '-' ? word[1] : word[0];
  if (c < '0' || c > '9') return true;   // word 1 is the command
  // Time limits: "<n>ms" in milliseconds, "<n>s" or "<n>sec" in seconds.
  std::string number = word;
  int64_t scale = 0;
  for (auto const& [tail, ms] : {std::pair<char const*, int64_t>{"ms", 1}, {"sec", 1000}, {"s", 1000}})
    if (EndsWithNoCase(word, tail)) {
      number.resize(number.size() - std::strlen(tail));
      scale = ms;
      break;
    }
  // Deadlines are compared by the sign of a 32-bit difference.
  int64_t const max = scale == 0 ? INT32_MAX : INT32_MAX / scale;
  int64_t n = 0;
  NumWord const got = ParseWhole(number.c_str(), 0, max, &n);
  if (got != NumWord::Ok) {
    if (got == NumWord::OutOfRange)
      fprintf(out, "'%s' is out of range (0 to %lld%s)\n", escaped_str(word).c_str(), static_cast<long long>(max),
              scale == 0 ? "" : scale == 1 ? " ms" : " s");
    else
      cmdarg::Refusal(out, got, word, true);
    return false;
  }
  if (n == 0) return true;   // "0": word 1 is the command
  r->commandWord = 2;
  if (scale == 0) {
    r->unlimited = false;
    r->count = static_cast<long>(n);
  } else {
    r->timed = true;
    r->limitMs = static_cast<uint32_t>(n * scale);
  }
  return true;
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
  Repetition rep;
  if (!ReadRepetition(out, words[1], &rep)) return CMD_ILLEGAL_PARAM;
  if (rep.commandWord >= words.Count()) {
    fputs("Missing parameters\n", out);
    return CMD_MISSING_PARAM;
  }
  UserCmd* cmd = UserCmd::Find(words[rep.commandWord]);
  if (cmd == nullptr) {
    fprintf(out, "Unknown command: '%s'\n", escaped_str(words[rep.commandWord]).c_str());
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
