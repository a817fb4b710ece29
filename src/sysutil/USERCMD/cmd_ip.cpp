// "ip": lists the network interfaces and reads or sets the configuration of
// the board's network ports through the board image's scripts "getnetwork"
// and "setnetwork".
//
// No typed word reaches a shell line: ports are looked up in a fixed table,
// addresses are parsed and written back as dotted text, and the scripts run
// from an argument vector whose words are checked again before they are
// quoted into the line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "OS/osnet.h"
#include "OS/platform/platform.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/system.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/stdcmds.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {

struct Port {
  char const* word;     // as typed (case ignored)
  char const* script;   // as the scripts name it
};
Port const kTwoPorts[] = {{"WAN", "wan"}, {"LAN", "lan"}};
Port const kOnePort[] = {{"ETH", "0"}, {"ETH0", "0"}};

// The Stov board's ports are "WAN" and "LAN".
bool TwoPorts() { return zelplat::Identity().type == zelplat::kBoardStov; }

char const* FirstPortName() { return TwoPorts() ? "WAN" : "ETH"; }

// Script name of a typed port, null for an unknown one.
char const* ScriptPort(char const* word) {
  if (word == nullptr) return nullptr;
  if (TwoPorts()) {
    for (Port const& p : kTwoPorts)
      if (_stricmp(word, p.word) == 0) return p.script;
  } else {
    for (Port const& p : kOnePort)
      if (_stricmp(word, p.word) == 0) return p.script;
  }
  return nullptr;
}

// An IPv4 address in any form that inet_addr takes, except the all-ones
// address that it cannot tell from an error.
bool ParseAddress(char const* text, in_addr* a) {
  return text != nullptr && inet_aton(text, a) != 0 && a->s_addr != INADDR_NONE;
}

// A netmask: an address whose ones are contiguous from the top.
bool ParseMask(char const* text, in_addr* a) {
  if (!ParseAddress(text, a)) return false;
  uint32_t m = ntohl(a->s_addr);
  return (~m & (~m + 1)) == 0;
}

std::string Dotted(in_addr a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

int List(FILE* out) {
  for (int i = 0; i < 102; ++i) {
    uint32_t addr = osnet_inet_addr_by_index(i);
    if (addr == 0) break;
    char text[20];
    osnet_inet_ntoa(&addr, text, sizeof text);
    fprintf(out, " - nic[%u]: ip address: %s", static_cast<unsigned>(i), text);
    uint8_t mac[6];
    if (osnet_mac_addr(i, mac) == 0)
      fprintf(out, ", mac{%02x:%02x:%02x:%02x:%02x:%02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    fputc('\n', out);
  }
  return CMD_OK;
}

// "ip 0 <port>": the port's configuration as the board reports it.
int GetConfig(char const* script, FILE* out) {
  char const* dir = getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/user_net_setupXXXXXX";
  int fd = mkstemp(path.data());
  FILE* f = fd >= 0 ? fdopen(fd, "w+") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
    }
    fprintf(out, "Create temporary file '%s' failed\n", path.c_str());
    return CMD_FAILED;
  }
  char const* argv[] = {"getnetwork", script, nullptr};
  int status = RunBoardScript(argv, f);
  int result = CMD_OK;
  if (status < 0) {
    fputs("System command not accepted\n", out);
    result = CMD_SYSTEM_FAILED;
  } else {
    fflush(f);
    rewind(f);
    char w[4][64] = {};
    int n = 0;
    while (n < 4 && fscanf(f, "%63s", w[n]) == 1) ++n;
    char const* type = nullptr;
    if (n > 0 && _strnicmp(w[0], "fixed", 5) == 0)
      type = "FIXIP";
    else if (n > 0 && _strnicmp(w[0], "dhcp", 4) == 0)
      type = "DHCP";
    if (type == nullptr) {
      fprintf(out, "Unknown cfg type %s\n", w[0]);
      result = CMD_SYSTEM_FAILED;
    } else {
      fputs(type, out);
      if (n > 1) fprintf(out, " %s", w[1]);
      if (n > 2) {
        // Shown as the board would: the mask as a number, most significant
        // byte first.
        fprintf(out, " 0x%08x", static_cast<unsigned>(ntohl(inet_addr(w[2]))));
        fprintf(out, " %s", n > 3 ? w[3] : "");
      }
      fputc('\n', out);
    }
  }
  fclose(f);
  unlink(path.c_str());
  return result;
}

// "ip 1 <port> FIXIP <address> <mask> [<gateway>]" and "ip 1 <port> DHCP".
int SetConfig(TokenList& words, FILE* out) {
  if (words.Count() < 4) {
    fputs("Missing parameter\n", out);
    return CMD_MISSING_PARAM;
  }
  char const* script = ScriptPort(words[2]);
  if (script == nullptr) {
    fprintf(out, "Invalid network interface name %s\n", escaped_str(words[2]).c_str());
    return CMD_ILLEGAL_PARAM;
  }
  char const* type = words[3];
  if (_stricmp(type, "DHCP") == 0) {
    char const* argv[] = {"setnetwork", script, "dhcp", nullptr};
    if (RunBoardScript(argv, nullptr) == 0) return CMD_OK;
    fputs("System command not accepted\n", out);
    return CMD_SYSTEM_FAILED;
  }
  if (_stricmp(type, "FIXIP") != 0) {
    fprintf(out, "Unknown configuration type: %s\n", type);
    return CMD_ILLEGAL_PARAM;
  }
  if (words.Count() < 6) {
    fputs("Missing parameter\n", out);
    return CMD_MISSING_PARAM;
  }
  in_addr addr{}, mask{}, gw{};
  bool bad = false;
  if (!ParseAddress(words[4], &addr)) {
    fprintf(out, "Invalid argument: %s\n", escaped_str(words[4]).c_str());
    bad = true;
  }
  if (!ParseMask(words[5], &mask)) {
    fprintf(out, "Invalid argument: %s\n", escaped_str(words[5]).c_str());
    bad = true;
  }
  bool const hasGw = words.Count() > 6;
  if (hasGw && !ParseAddress(words[6], &gw)) {
    fprintf(out, "Invalid argument: %s\n", escaped_str(words[6]).c_str());
    return CMD_ILLEGAL_PARAM;
  }
  if (bad) return CMD_ILLEGAL_PARAM;
  std::string a = Dotted(addr), m = Dotted(mask), g = hasGw ? Dotted(gw) : "";
  char const* argv[] = {"setnetwork", script, "fixed", a.c_str(), m.c_str(), hasGw ? g.c_str() : nullptr,
                        nullptr};
  if (RunBoardScript(argv, nullptr) == 0) return CMD_OK;
  fputs("System command not accepted\n", out);
  return CMD_SYSTEM_FAILED;
}

bool SafeWord(char const* w) {
  if (w == nullptr || *w == 0) return false;
  for (; *w; ++w) {
    unsigned char c = static_cast<unsigned char>(*w);
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int RunBoardScript(const char* const* argv, FILE* out) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  std::string line;
  for (const char* const* w = argv; *w != nullptr; ++w) {
    if (!SafeWord(*w)) return -1;
    if (w == argv) {
      line = *w;
    } else {
      line += " '";
      line += *w;
      line += "'";
    }
  }
  return System::RunBoardProgram(line.c_str(), out);
}

IpCmd::IpCmd()
    : UserCmd("ip", "<cmd> <net if> <cfg type> <ip address> <subnet mask> [<default gateway>]") {}

void IpCmd::ExtendedHelp(FILE* out) {
  char const* p = FirstPortName();
  fputs("usage:\n", out);
  fputs("ip - get interface list\n\n", out);
  fputs("ip 0 - Get available ports\n", out);
  fprintf(out, "ip 0 %s - Get IP cfg for %s port\n", p, p);
  fprintf(out, "ip 1 %s FIXIP 192.168.1.10 0xffffff00 192.168.1.1 - Set %s port to fixed IP\n", p, p);
  fprintf(out, "ip 1 %s DHCP - Set network interface %s to DHCP\n", p, p);
}

int IpCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  stdcmd::NullSafeStreams streams(in, out);
  if (!streams.Ok(in, out)) return CMD_OK;
  if (words.Count() < 2) return List(out);
  int n = -1;   // stays so for a word that is no whole number: refused below
  cmdarg::Whole(nullptr, words[1], &n);
  if (n == 0) {
    if (words.Count() < 3 || std::strcmp(words[2], "all") == 0) {
      bool all = words.Count() > 2;
      if (TwoPorts())
        fputs(all ? "WAN LAN\n" : "WAN\n", out);
      else
        fputs("ETH\n", out);
      return CMD_OK;
    }
    char const* script = ScriptPort(words[2]);
    if (script == nullptr) {
      fprintf(out, "Invalid network interface name %s\n", escaped_str(words[2]).c_str());
      return CMD_ILLEGAL_PARAM;
    }
    return GetConfig(script, out);
  }
  if (n == 1) return SetConfig(words, out);
  fprintf(out, "Illegal parameter '%s'\n", escaped_str(words[1]).c_str());
  return CMD_ILLEGAL_PARAM;
}

IpCmd* IpCmdInit() {
  static IpCmd* const cmd = new IpCmd;
  return cmd;
}
