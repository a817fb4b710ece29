// "rtc": shows, sets and synchronises the application's real-time clock.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "OS/rtc.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/lang/histogram.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/stdcmds.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {

// Prints the application clock's time as local time, with zone, date, time and the milliseconds
// taken from the nanoseconds, so 250000000 ns prints as ".250".
void PrintTime(FILE* out) {
  timespec now = RealTimeClock::TsNow();
  time_t sec = now.tv_sec;
  tm local{};
  localtime_r(&sec, &local);
  char text[80];
  // strftime returns 0 when the text does not fit in 80 bytes, leaving the buffer undefined;
  // clearing it prints just the milliseconds instead of garbage.
  if (strftime(text, sizeof text, "%Z %Y-%m-%d %H:%M:%S", &local) == 0) text[0] = 0;
  fprintf(out, "%s.%d\n", text, static_cast<int>(now.tv_nsec / 1000000));
}

void PrintVerbose(FILE* out) {
  PrintTime(out);
  fputc('\n', out);
  // Synchronising from the OS is checked first, so when both intervals are 1 s or more only that
  // direction is reported.
  if (RealTimeClock::SyncFromOsInterval() >= 1)
    fprintf(out, "Synchronizing application RTC from OS RTC @%lds\n", RealTimeClock::SyncFromOsInterval());
  else if (RealTimeClock::SyncToOsInterval() >= 1)
    fprintf(out, "Synchronizing OS RTC from application RTC @%lds\n", RealTimeClock::SyncToOsInterval());
  else
    fputs("No synchronizing of RTC between application and OS\n", out);
  // The empty callback only tests whether any sync record exists; ReadSyncInfo answering false
  // means there is none.
  if (!RealTimeClock::ReadSyncInfo([](RealTimeClock::SyncInfo const&) {}))
    fputs("\nNo sync has been done on this RTC\n", out);
  int state = RealTimeClock::State();
  fprintf(out, "\nRTC state : '%s'\n", RealTimeClock::StateText(state));
  // Master and synchronized are both derived from the one state read above, so the three lines
  // always agree with each other.
  fprintf(out, "\tMaster Mode  : %s\n", state == RealTimeClock::Master ? "true" : "false");
  fprintf(out, "\tSynchronized : %s\n", state != RealTimeClock::Invalid ? "true" : "false");
  fprintf(out, "\tTime valid   : %s\n", RealTimeClock::IsValid() ? "true" : "false");
}

void PrintStatistics(FILE* out) {
  // The statistics are read under the clock's writer lock: they are printed
  // into memory there and written out after it is released, so that a slow
  // output stream never holds up the clock.
  char* text = nullptr;
  size_t len = 0;
  // The memory stream grows as needed; text and len become valid only after fclose, so they are
  // read after the lock-held callback has finished.
  FILE* mem = open_memstream(&text, &len);
  if (mem == nullptr) return;
  // Nothing is written to out inside the callback; a missing histogram just leaves the counters.
  RealTimeClock::ReadSyncInfo([mem](RealTimeClock::SyncInfo const& s) {
    if (s.histogram) s.histogram->Dump(mem, "Sync Offset Histogram", "ms");
    fputs("\nRTC sync counters\n", mem);
    fprintf(mem, "\tValid     : %u\n", s.valid);
    fprintf(mem, "\tInvalid   : %u\n", s.invalid);
    fprintf(mem, "\tTracking  : %u\n", s.tracking);
    fprintf(mem, "\tOutOfTrack: %u\n", s.outOfTrack);
  });
  fclose(mem);
  // text stays null if the stream never produced a buffer, so nothing is written then; free on
  // null does nothing.
  if (text) fwrite(text, 1, len, out);
  free(text);
}

}  // namespace

RtcCmd::RtcCmd()
    : UserCmd("rtc",
              "[v] | [stat] | [clear] | [set yyyy-MM-dd hh:mm:ss] | [syncToOs <interval>] | "
              "[syncFromOs <interval>]") {}

// With no word the time is printed; otherwise word 1 picks exactly one sub-command, each returning
// at once, and an unmatched word ends in the usage text.
int RtcCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  stdcmd::NullSafeStreams streams(in, out);
  if (!streams.Ok(in, out)) return CMD_OK;
  if (words.Count() < 2) {
    PrintTime(out);
    return CMD_OK;
  }
  char const* sub = words[1];
  if (std::strcmp(sub, "v") == 0) {
    PrintVerbose(out);
    return CMD_OK;
  }
  if (std::strcmp(sub, "stat") == 0) {
    PrintStatistics(out);
    return CMD_OK;
  }
  if (std::strcmp(sub, "clear") == 0) {
    RealTimeClock::ClearSyncInfo();
    return CMD_OK;
  }
  if (std::strcmp(sub, "set") == 0) {
    // "set" needs both the date word and the time word.
    if (words.Count() < 4) {
      fputs("Missing arguments\n", out);
      PrintUsage(out);
      return CMD_MISSING_PARAM;
    }
    tm t{};
    // A negative tm_isdst makes mktime work out whether daylight saving applies instead of taking
    // it as given.
    t.tm_isdst = -1;
    // Each word is read whole: nothing may follow the last number. The
    // field widths keep every number within an int (a longer one is
    // refused, never wrapped into another date).
    int dateEnd = -1, timeEnd = -1;
    // The %n positions are read only after both scans matched three fields, because && stops at
    // the first false, so dateEnd and timeEnd are set by then. "12345-01-01" reads 1234 and then
    // meets '5' where '-' must be, so it is refused.
    bool ok = sscanf(words[2], "%4d-%2d-%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &dateEnd) == 3 &&
              sscanf(words[3], "%2d:%2d:%2d%n", &t.tm_hour, &t.tm_min, &t.tm_sec, &timeEnd) == 3 &&
              words[2][dateEnd] == '\0' && words[3][timeEnd] == '\0';
    time_t when = -1;
    if (ok) {
      // tm counts years from 1900 and months from 0, while the user types the calendar year and
      // month from 1.
      t.tm_year -= 1900;
      t.tm_mon -= 1;
      // A date or time that does not exist (month 13, 31 April, 25:00) is
      // refused, not carried into the next month or day.
      tm const asked = t;
      // mktime normalises t in place: "24:00:00" comes back as hour 0 of the next day, so tm_hour
      // and tm_mday no longer match asked and the time is refused.
      when = mktime(&t);
      if (t.tm_year != asked.tm_year || t.tm_mon != asked.tm_mon || t.tm_mday != asked.tm_mday ||
          t.tm_hour != asked.tm_hour || t.tm_min != asked.tm_min || t.tm_sec != asked.tm_sec)
        when = -1;
    }
    if (when == static_cast<time_t>(-1)) {
      fprintf(out, "Invalid time format: '%s %s'\n", escaped_str(words[2]).c_str(), escaped_str(words[3]).c_str());
      PrintUsage(out);
      return CMD_ILLEGAL_PARAM;
    }
    timespec ts{};
    // Seconds only: the typed time has no fraction.
    ts.tv_sec = when;
    ts.tv_nsec = 0;
    RealTimeClock::Set(ts);
    return CMD_OK;
  }
  // Both sync directions share the argument check and differ only in which setter gets the
  // interval.
  bool toOs = std::strcmp(sub, "syncToOs") == 0;
  if (toOs || std::strcmp(sub, "syncFromOs") == 0) {
    if (words.Count() < 3) {
      fputs("Missing arguments\n", out);
      PrintUsage(out);
      return CMD_MISSING_PARAM;
    }
    int64_t interval = -1;
    // The interval must be a whole number from 0 to INT32_MAX; a sign, fraction or trailing text
    // fails the parse.
    if (ParseWhole(words[2], 0, INT32_MAX, &interval) != NumWord::Ok) {
      fprintf(out, "Expected a nonnegative number: '%s'\n", escaped_str(words[2]).c_str());
      PrintUsage(out);
      return CMD_ILLEGAL_PARAM;
    }
    if (toOs)
      RealTimeClock::SyncToOs(static_cast<long>(interval));
    else
      RealTimeClock::SyncFromOs(static_cast<long>(interval));
    return CMD_OK;
  }
  // Any word not matched above lands here.
  fprintf(out, "Unknown parameter: '%s'\n", escaped_str(sub).c_str());
  PrintUsage(out);
  return CMD_ILLEGAL_PARAM;
}

RtcCmd* RtcCmdInit() {
  static RtcCmd* const cmd = new RtcCmd;
  return cmd;
}
