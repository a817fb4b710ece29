/*
 * Runs the "fo" shell command: Execute picks a handler by the first letter of the second word, and
 * every path through its switch flushes the output except an unknown letter. Mount either lists
 * the client devices or parses a mount request, checks its ranges and creates a client device,
 * printing the handle it gets back. Share lists shares, shares one file or shares a named folder,
 * chosen only by how many words there are. The debug letter toggles the client switch, the
 * FILE_OBJECT switch, or both.
 */
#include "DEVNET/focmd.h"

#include <cstdlib>
#include <string>

#include "DEVNET/fileobj.h"
#include "DEVNET/fobjclient.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {

int Mount(TokenList& words, FILE* out) {
  // A number word; false, with a message naming it, when it is not one.
  auto FoNumber = [out](char const* word, long* value) { return cmdarg::Whole(out, word, value); };
  // Counting starts at "fo" itself, so n == 2 means nothing followed the letter. A network word is
  // taken only when there are six or more words: "fo m disk 5 docs" gives network 1, mac 5 and
  // share docs, while "fo m disk 2 5 docs" gives network 2, mac 5 and share docs.
  unsigned const n = words.Count();
  if (n == 2) {
    fobj_client_devices_show(out);
    return CMD_OK;
  }
  char const* mount = words[2];
  long network = 1, mac = -1;
  std::string share;
  // <mount> [<network>] <mac> [<share>]
  unsigned at = 3;
  if (n >= 6) {
    if (!FoNumber(words[at++], &network)) return CMD_ILLEGAL_PARAM;
  }
  if (at < n && !FoNumber(words[at++], &mac)) return CMD_ILLEGAL_PARAM;
  if (at < n) share = words[at];
  int handle = 0;
  // Out-of-range values, including the mac of -1 left by "fo m disk", never reach the create call,
  // so the casts cannot truncate; the handle stays 0 and the failure message is printed.
  if (network >= 0 && network <= 0xFFFF && mac >= 0 && mac <= 63)
    handle = fobj_client_device_create(mount, static_cast<uint16_t>(network), static_cast<uint8_t>(mac),
                                       share.c_str());
  if (handle == 0) {
    fprintf(out, "mount '%s' failed, dnet:%ld, macid:%ld, share:'%s'\n", mount, network, mac, share.c_str());
    return CMD_FAILED;
  }
  fprintf(out, "mount-device handle : %d\n", handle);
  return CMD_OK;
}

// Words after the fourth are ignored, and the result is always CMD_OK even when creating the share
// fails; only the printed text reports the failure.
int Share(TokenList& words, FILE* out) {
  unsigned const n = words.Count();
  if (n == 2) {
    FILE_OBJECT::ShowShares(out);
  } else if (n == 3) {
    int const ok = FILE_OBJECT::AddSharedFile(1, words[2]);
    fprintf(out, "file object create for '%s' -> %s\n", words[2], ok ? "success" : "failed");
  } else {
    int const ok = FILE_OBJECT::AddSharedFolder(words[2], words[3]);
    fprintf(out, "shared folder create : %s\n", ok ? "success" : "failed");
  }
  return CMD_OK;
}

}  // namespace

FoCmd::FoCmd() : UserCmd("fo", "s m") {}

int FoCmd::Execute(TokenList& words, FILE*, FILE* out) {
  if (words.Count() < 2) {
    PrintUsage(out);
    return CMD_ILLEGAL_PARAM;
  }
  int r = CMD_OK;
  // Only the first character is compared, so "mount" and "share" also select these handlers.
  switch (words[1][0]) {
    case 'm':
      r = Mount(words, out);
      break;
    case 's':
      r = Share(words, out);
      break;
    case 'd': {
      // "fo d s" toggles only FILE_OBJECT, "fo d m" toggles only the client, and any other form
      // toggles both.
      char const which = words.Count() > 2 ? words[2][0] : '\0';
      if (which != 's') fobj_client_debug_toggle(out);
      if (which != 'm') FILE_OBJECT::ToggleDebug(out);
      break;
    }
    // Returns without flushing the output.
    default:
      return CMD_ILLEGAL_PARAM;
  }
  fflush(out);
  return r;
}

void FoCmd::ExtendedHelp(FILE* out) {
  fprintf(out, "fo s ... : create share (server-side command)\n");
  fprintf(out, "fo m ... : mount share (client-side command)\n");
  fprintf(out, "\nexample:\n");
  fprintf(out, "fo s <share_file_path>            ; share single file in standard (unamed) share\n");
  fprintf(out, "fo s <share_name> <share_folder>  ; share folder (tree) as share_name (Zereza extension)\n");
  fprintf(out, "fo m <mount_name> <mac_id> <share_name>  ; mount share_name as mount_name\n");
}
