// The device domain "ZEL": the configuration domain that holds the keywords
// of all device classes, and the load state of the start-up configuration.
//
// While the start-up configuration loads, supervision is off, the console
// does not echo, and fixed-device managers that wait for hardware report
// their progress through WaitFunc, giving up at the load time-out or on
// Ctrl-C.
//
// Also here: the shell command "createqaltopo" and the small text routines
// that cut device names at a cursor and build path and port texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/lang/dstr.h"
#include "sysutil/USERCMD/usercmd.h"

class ZelDomain : public CfgDomain {
 public:
  static constexpr int kVersion = 2;
  static constexpr int kMinor = 0;
  // How long a load state may wait for referenced hardware.
  static constexpr uint32_t kLoadTimeoutMs = 120000;

  // Registers "ZEL" (version 2, minor 0), then calls init(this), which adds
  // the configuration types. init may be null.
  explicit ZelDomain(void (*init)(ZelDomain*));
  ~ZelDomain() override;

  bool Loading() override;
  // Empties the waiting-for text.
  void ResetWaitFor() override;
  // What the last wait was for (" [mac N]" appended for a node).
  dstr WaitingFor() override;

  // Enters (on) or leaves the load state: supervision off while loading,
  // WaitFunc installed as the managers' time-out handler, load time-out
  // now + 120 s (now when leaving), console echo off while loading.
  void EnterLoadState(bool on);

  // Time-out handler of the fixed-device managers: prints progress and
  // sleeps; true means keep waiting. False once the load time-out has
  // passed or Ctrl-C was pressed (then false at once until RestartWait or a
  // new load state). mac / 256 == 1 answers true at once without sleeping.
  static bool WaitFunc(int mac, const char* what);
  // Lets waits be honoured again (the load goes on in the background).
  static void RestartWait();

  // Where WaitFunc prints its progress (standard output unless set; for
  // tests).
  static void SetWaitOutput(FILE* out);

  // Switch of supervision while loading. The supervision task installs its
  // own switch (enable = !loading); until then the load state only keeps
  // its own flag.
  using SupervisionSwitch = void (*)(bool enable);
  static void SetSupervisionSwitch(SupervisionSwitch sw);

 private:
  // Written by the load thread, read by shell sessions showing the load.
  std::atomic<bool> loading{false};
};

// Shell command "createqaltopo": runs the command file "topo.bat" through
// the shell and returns its result. No usage text.
class QalTopoCmd : public UserCmd {
 public:
  QalTopoCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};

// ---------------------------------------------------------------- name cutting
// Each returns 0 when the text at the cursor does not match (the cursor
// stays), 1 when it matched and more text follows, 2 when it matched up to
// the end of the text; on a match the cursor moves past the matched text.
// A null cursor never matches.

// The mask, compared ignoring case (an empty mask always matches).
int CutMask(const char*& cursor, const char* mask);
// A decimal number of at most 32 bits; a sign, a non-digit or a number too
// large for 32 bits does not match.
int CutLong(const char*& cursor, unsigned& value);
// "(" first "-" last ")".
int CutPort(const char*& cursor, unsigned& first, unsigned& last);

// name + "/"; an empty name gives an empty text.
dstr MakePath(const dstr& name);
// prefix "(" first "-" first+count-1 ")", e.g. "in(1-8)".
dstr MakePort(const dstr& prefix, unsigned first, unsigned count);
