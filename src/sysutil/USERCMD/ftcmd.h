// "ft": the shell's file tool. Lists, transfers (plain text ended by SUB,
// or uuencoded), copies and removes files over the session's own streams.
#pragma once

#include <cstdio>

#include "sysutil/USERCMD/usercmd.h"

class FtpCmd : public UserCmd {
 public:
  FtpCmd();
  // ft <dir> | <get> | <put> | <del> | ...
  int Execute(TokenList& words, FILE* in, FILE* out) override;

  // Handler of "ft f2erase": (out, device or directory, recover) -> result.
  using Eraser = int (*)(FILE* out, char* device, int recover);

  // Changes the working directory. With a wait function the directory is
  // write-tested first (waiting while wait(dir) returns true); a failed
  // test gives 5. A failed chdir gives 4. Always ends by printing the
  // working directory. dir null or empty only prints.
  static int cwdir(const char* dir, FILE* out, bool (*wait)(const char*));
  // Write test of a directory: creates and deletes "~tmp.tmp" in it,
  // repeating while wait(dir) returns true. 0 ("OK") or 5 ("FAIL").
  static int WriteTest(const char* dir, FILE* out, bool (*wait)(const char*));
  // Replaces the handler of "ft f2erase"; null is ignored.
  static void F2EraseSet(Eraser eraser);

  // A mount of the device file system, as "ft dir :" and "ft dir /" list it.
  struct Device {
    const char* name;
    const char* mountPath;
  };
  // Fills at most max devices in list order and returns how many there are.
  using DeviceLister = unsigned (*)(Device* list, unsigned max);
  // Start-up hands in the device file system's list (when it is built);
  // without one the device listings are empty. Null removes it.
  static void SetDeviceLister(DeviceLister lister);

  // Longest path that joining a directory and a name may give.
  static constexpr unsigned kMaxJoin = 100;
  // dir, "/" and name into out (of size kMaxJoin + 1). Only trailing
  // separators of dir are dropped; an empty dir gives the name alone.
  // False (out empty) when the result would be longer than kMaxJoin.
  static bool JoinPath(const char* dir, const char* name, char* out);
};

// Formats (recover 0) or reclaims lost space on (recover != 0) the flash
// disk device through the driver's request 75. 0 success, 4 no device or
// not opened, 6 failed.
int ftp_format_cmd(FILE* out, char* device, int recover);

// Creates the "ft" command once (start-up calls it); later calls return the
// same command.
FtpCmd* FtpCmdInit();
