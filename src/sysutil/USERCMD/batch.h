// Batch files and the shell's file tools.
//
// `call` runs batch files ("autoexec.bat", "topo.bat", ...) line by line
// through the shell; `ft` lists, transfers (plain text ended by SUB, or
// uuencoded), copies and removes files over the session's own streams;
// `nfs` mounts a directory exported by an NFS server through the board's
// mount tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sysutil/USERCMD/usercmd.h"

// ---------------------------------------------------------------- call
class CallCmd : public UserCmd {
 public:
  CallCmd();
  // call <bat file> ['check'] [<out file>]
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;

  // Runs every line of an open stream through UserCmd::Do. Lines are read
  // in pieces of at most kMaxLine characters. With echo each line is written
  // to out and followed by "($<result>)"; without, each line runs with its
  // output discarded and only non-zero results are shown. With check the
  // first non-zero result stops the run with result 4. out may be null
  // (nothing is shown then; the commands write to "/dev/null").
  static int Run(FILE* file, FILE* in, FILE* out, bool check, bool echo);
  // Runs one batch file, or every file a wildcard pattern or a directory
  // names (sorted by name ignoring case; the result is the last non-zero
  // one). A file that cannot be opened gives 3 ("'%s' not found").
  static int Run(const char* name, FILE* in, FILE* out, bool check, bool echo);

  // Longest piece of a batch line run at once.
  static constexpr unsigned kMaxLine = 78;
  // Batch files calling batch files nest at most this deep; a deeper call
  // (a file that calls itself, a directory link back up the tree) fails
  // with result 4 instead of running out of stack.
  static constexpr unsigned kMaxNesting = 16;
};

// ---------------------------------------------------------------- ft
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

// Sends the file at path uuencoded to out: "\nbegin 666 <name>\n", lines
// of up to 45 bytes ended by CR LF, the zero-length line and "end\n". The
// name is the given one when not empty, else the file name part of path.
// 0, or -1 when the file cannot be opened ("Unable to open" to err) or
// cannot be read, or the output fails.
int uuencode(const char* path, FILE* out, FILE* err, const char* name);

// Receives one uuencoded file from in into directory ("" = the working
// directory). Only the file-name part of the encoded name is used, so the
// file is always written inside directory; names that are empty, "." or
// ".." are refused. 0, or -1 with the reason printed to out (a partly
// received file is kept).
int uudecode(FILE* in, const char* directory, FILE* out);

// Copies the file from to the file to, replacing every occurrence of find
// by replace (removing it when replace is null) within each piece of a line
// of up to 255 bytes. Bytes pass unchanged otherwise (binary files too).
// 0, or -1 with the reason printed to out (when not null). Copying a file
// onto itself is refused.
int sed(const char* from, const char* to, const char* find, const char* replace, FILE* out);

// ---------------------------------------------------------------- nfs
class NFSmountCmd : public UserCmd {
 public:
  NFSmountCmd();
  // nfs m[ount] <server> <remoteDir> <localPath> | nfs s[how]. The shell's
  // mount waits a bounded time (at most 50 pauses of 100 ms) for the
  // network, the server and the mount.
  int Execute(TokenList& words, FILE* in, FILE* out) override;

  // Mounts remoteDir of server at localPath. wait(text) is asked whether
  // to keep waiting for "network", the server or the mount source; null
  // never waits. The server must be an IPv4 address or host name and the
  // paths may hold only letters, digits and "._/:-" (no "..", no leading
  // "-"); the board's programs (ping, showmount, mount) get each argument
  // as a separate validated word. True when mounted.
  static bool mount(const char* server, const char* remoteDir, const char* localPath,
                    FILE* out, bool (*wait)(const char*));

  // Reset handler (installed into the reset chain by the first successful
  // mount): lazily unmounts every path mounted here ("umount -l" through the
  // board's own tool) and removes its directory.
  static void UnmountAll(int reason);

  // The network look-ups mount asks of the system; tests replace them (null
  // restores the default: osnet). The board's programs (ping, showmount,
  // mount, umount) run through System::RunBoardProgram.
  struct Platform {
    uint32_t (*addrByName)(const char* name);   // network byte order
    uint32_t (*addrByIndex)(int index);         // 0 when no such interface
  };
  static void SetPlatform(const Platform* platform);

  // The absolute paths mounted so far and not yet unmounted, oldest first.
  static std::vector<std::string> Mounted();

  // True for a text made only of letters, digits and "._/:-" that holds
  // no ".." and does not begin with "-".
  static bool SafeWord(const char* text);
};

// Creates the shell commands "call", "ft" and "nfs" once.
void BatchCmdInit();
