// The shell command "idrv": finds iDrive drives on a network, pings them,
// gives a drive a new MAC id and reads and writes the drive's parameters.
//   idrv <dn>                      search: "<mac> <word> <word>" per drive
//   idrv <dn> <mac> 0 [<new mac>]  ping, or move the drive to a new MAC id
//   idrv <dn> <mac> 1 <param> [<value>]   read, or write and read back
// Results: 0 done; 3 failure; 4 no answer; 5 answers of other nodes only;
// 6 the new MAC id is taken.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sysutil/USERCMD/usercmd.h"

class iDrvCmd : public UserCmd {
 public:
  iDrvCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;

  // Makes the command once.
  static void Install();

  // Time the drive takes to store a new MAC id, and to come up under it.
  static constexpr uint32_t kMacStoreMs = 2100;
  static constexpr uint32_t kMacRestartMs = 200;
};
