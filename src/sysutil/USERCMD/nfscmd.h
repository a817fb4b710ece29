// "nfs": mounts a directory exported by an NFS server through the board's
// mount tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sysutil/USERCMD/usercmd.h"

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

// Creates the "nfs" command once (start-up calls it); later calls return the
// same command.
NFSmountCmd* NFSmountCmdInit();
