// "eula": shows the end-user licence agreement.
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/stdcmds.h"

namespace {

// Adjacent literals join into one string that fputs prints unchanged; each line carries its own
// newline.
char const kEula[] =
    "END USER LICENSE AGREEMENT\n"
    "\n"
    "This software controls the process devices of a painting-robot cabinet.\n"
    "It is licensed, not sold, for use on the process-control boards it was\n"
    "delivered with and for no other purpose.\n"
    "\n"
    "1. You may run the software on the boards of the installation for which\n"
    "   it was supplied, and make copies needed to back up or restore them.\n"
    "2. You may not modify, decompile or disassemble the software, nor pass\n"
    "   it on to third parties, except where the law expressly allows it.\n"
    "3. The software drives equipment that can cause injury or damage. It\n"
    "   must only be operated by trained personnel with the safety functions\n"
    "   of the installation in place. Maintenance commands act at once.\n"
    "4. The software is supplied as it is, within the warranty of the\n"
    "   installation's contract; no further warranty is given.\n"
    "5. This licence ends when its terms are broken; the software must then\n"
    "   be removed from all boards.\n";

}  // namespace

EulaCmd::EulaCmd() : UserCmd("eula", "Display End User License Agreement") {}

// The word list is ignored, so any arguments after "eula" are accepted and the same text is
// printed.
int EulaCmd::Execute(TokenList&, FILE* in, FILE* out) {
  stdcmd::NullSafeStreams streams(in, out);
  // When the streams are unusable nothing is printed, yet the command still reports success.
  if (!streams.Ok(in, out)) return CMD_OK;
  fputs(kEula, out);
  return CMD_OK;
}

// Function-local static: constructed once on the first call and never deleted; later calls return
// that same command.
EulaCmd* EulaCmdInit() {
  static EulaCmd* const cmd = new EulaCmd;
  return cmd;
}
