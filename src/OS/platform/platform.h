// Platform seam: what the application needs of the board it runs on.
//
// Two implementations exist: the real board (register windows, the board's
// own programs, the OS clock) and the simulated board used on hosts, which
// takes its identity from settings, records board programs instead of running
// them and keeps OS clock writes as an in-process offset.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace zelplat {

// Identity of the board as the board support reports it.
struct BoardIdentity {
  int type = 0;              // board-type number
  int revision = 0;
  std::string name;          // board name
  uint32_t serial = 0;       // serial number
  int macid = 63;            // DeviceNet MAC id of network 1
  uint32_t ramsize = 0;      // bytes
  uint32_t ramstart = 0;
  uint32_t cpuspeed = 0;     // Hz
};

// "sim" or "board".
const char* Name();

// The board's identity, read once on first use.
const BoardIdentity& Identity();

// Operating-system wall clock. On the simulated board a write only moves an
// offset kept in this process; the host clock is never touched.
int OsClockGet(timespec* ts);
int OsClockSet(const timespec& ts);

// Runs a program of the board image through the shell, its output copied to
// out (may be null). Returns the shell's exit status, -1 when it could not run.
// The simulated board records the command line and answers 0.
int RunBoardProgram(const char* cmdline, FILE* out);

// What the simulated board recorded instead of doing it (board programs,
// clock writes, resets). Empty on the real board.
std::vector<std::string> Recorded();
void ClearRecorded();

// Called with each new record (from the recording thread), so the system
// layer can log it; the platform itself depends on nothing above it.
using RecordNotify = void (*)(const char* what);
void SetRecordNotify(RecordNotify notify);

}  // namespace zelplat
