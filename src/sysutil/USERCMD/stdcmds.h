// The shell's standard command set: system information, the real-time clock,
// memory inspection, console settings, network configuration, task
// statistics, timed repetition, event-triggered system dumps, process exit
// and board reset.
//
// Every shell command is registered the same way: its file defines
// <Class>Init(), which creates the command on its first call and returns it
// (later calls return the same command). The commands live until the process
// ends. Nothing registers from a static initialiser: ShellCmdInit(), called
// once by the program's start-up, is the one list that creates them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "OS/alarm.h"
#include "OS/elog.h"
#include "lib/core/lang/str_buf.h"
#include "sysutil/USERCMD/usercmd.h"
#include "OS/locks.h"

// Creates every shell command of this library, in this order: ip, the
// standard set below, eula and sysdump ("cfg" comes with the device domain:
// CfgCmdInit). Called by the start-up (any thread, before the sessions
// start); repeated calls create nothing new.
void ShellCmdInit();
// The standard set: task, mem, ver, baudrate, help, repeat, sleep, con, rtc,
// reset, system, quit, call, ft and nfs.
void StandardCmdInit();

// ---------------------------------------------------------------- formatting
// value divided by divisor while it is at least divisor, n times: "%.2f"
// without a division, else "%.2f %c" with the n-th letter of "kMGT" (from a
// fifth division on there is no letter and the text ends after the blank).
str_buf<32> SysFmtValue(float value, int divisor);
// RAM size as the board support reports it (bit 0 set: the rest counts
// megabytes, else bytes), with divisor 1024 and "B": "512.00 MB".
str_buf<32> SysFmtRamSize(uint32_t reported);
str_buf<32> SysFmtRamSize();      // of this board
// Processor clock with divisor 1000 and "Hz": "400.00 MHz".
str_buf<32> SysFmtCpuSpeed(uint32_t hz);
str_buf<32> SysFmtCpuSpeed();     // of this board

// ---------------------------------------------------------------- MapMemList
// Named list of the physical memory windows that the board drivers map, in
// the order added; entries are never removed. Names are kept to 20
// characters.
class MapMemList {
 public:
  static void Add(void* physical, void* mapped, const char* name);
  // "Name                 physAddr  mappedAddr", 40 "-", one line per window.
  static void Report(FILE* out);
  // Physical address of the one window whose name begins with name (case
  // ignored); null when none or several match.
  static void* Lookup(const char* name);
  // Mapped address of the window with that physical address; null when none.
  static void* Lookup(void* physical);
};

// ---------------------------------------------------------------- commands

class TaskCmd : public UserCmd {
 public:
  TaskCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
TaskCmd* TaskCmdInit();

class MemoryCmd : public UserCmd {
 public:
  MemoryCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;

 private:
  int Dump(FILE* out);
  int Set(FILE* out, long value);
  int SetFile(FILE* out, const char* file);
  uintptr_t Address() const;   // mapped address of the current location
  uintptr_t Shown() const;     // physical address of the current location

  // One current location shared by all sessions.
  Mutex lock;
  uintptr_t base = 0;     // physical address of a window, 0 for process addresses
  uintptr_t offset = 0;
  bool wordMode = false;
};
MemoryCmd* MemoryCmdInit();

class VersionCmd : public UserCmd {
 public:
  VersionCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
VersionCmd* VersionCmdInit();
// The board support's name and version word (its upper 16 bits: major in
// the high byte, minor in the low byte) for the "Bsp Type" line of "ver",
// set by the board support once it has started. Until then the line shows
// the platform's own board support. Any thread; name must live on.
void SetBspVersionInfo(const char* name, uint32_t version);

class BaudRateCmd : public UserCmd {
 public:
  BaudRateCmd();
  // Acts on the terminal of standard output.
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
BaudRateCmd* BaudRateCmdInit();

class HelpCmd : public UserCmd {
 public:
  HelpCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
HelpCmd* HelpCmdInit();

class RepeatCmd : public UserCmd {
 public:
  RepeatCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
RepeatCmd* RepeatCmdInit();

class SleepCmd : public UserCmd {
 public:
  SleepCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
SleepCmd* SleepCmdInit();

class ConsoleCmd : public UserCmd {
 public:
  ConsoleCmd();
  // Acts on the terminals of the session's own streams.
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;
};
ConsoleCmd* ConsoleCmdInit();

class RtcCmd : public UserCmd {
 public:
  RtcCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
RtcCmd* RtcCmdInit();

class ResetCmd : public UserCmd {
 public:
  ResetCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
ResetCmd* ResetCmdInit();

class systemCmd : public UserCmd {
 public:
  systemCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
systemCmd* SystemCmdInit();

class QuitCmd : public UserCmd {
 public:
  QuitCmd();
  // Runs the exit-handler chain and ends the process; does not return.
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
QuitCmd* QuitCmdInit();

class EulaCmd : public UserCmd {
 public:
  EulaCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
EulaCmd* EulaCmdInit();

// Network interfaces through the board image's scripts "getnetwork" and
// "setnetwork".
class IpCmd : public UserCmd {
 public:
  IpCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;
};
IpCmd* IpCmdInit();

// Runs a program of the board image given as an argument vector. Every word
// must consist of [A-Za-z0-9._:-] only (the program name too); the arguments
// are single-quoted in the line handed to System::RunBoardProgram. Returns
// the program's status, -1 when a word is refused (nothing runs) or the
// program could not run.
int RunBoardScript(const char* const* argv, FILE* out);

// Runs "sysdump.bat" into numbered log files on request or when a given
// error event is posted. The dump runs as a timed job on "AlarmJobLo", at
// least 6 s apart, at most "maximum files" times until cleared.
class SysDumpCmd : public UserCmd, public AlarmJob, public ElogSubscriber {
 public:
  static constexpr uint32_t kMinIntervalMs = 6000;

  explicit SysDumpCmd(const char* word = "sysdump");
  ~SysDumpCmd() override;

  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;
  void StartJob() override;
  void Notify(uint32_t time, int module, int type, int code, int count,
              TagVaList* args) override;

  int FileIndex() const { return fileIndex.load(); }
  int MaxFiles() const { return maxFiles.load(); }
  int Trigger() const { return trigger.load(); }

 protected:
  // Runs one shell line of the dump; the line is modified.
  virtual void RunLine(char* line);

 private:
  std::atomic<uint32_t> earliest;     // ms time of the earliest next run
  std::atomic<int> fileIndex{0};
  std::atomic<int> maxFiles{10};
  std::atomic<int> trigger{0};        // module * 10000 + code, 0 = none
};
SysDumpCmd* SysDumpCmdInit();
