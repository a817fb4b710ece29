/*
 * Shell commands for the CAN controllers and the DeviceNet stacks: can, state, who and devnet,
 * made once together with FoCmd by DeviceNetCmdInit. Each Execute parses its words, walks either
 * the CAN controllers or the local stacks found in the object tree, and writes to out. state
 * gathers its report into a string while the tree and Connection class mutexes are held, and
 * prints it after they are released. who runs the DeviceNet object's scan, collects the answers in
 * a dm_cb and reads each found node's Identity attributes over a temporary group-3 client. devnet
 * sends one Get, Set or Reset request over an IdleExpConn that the command keeps between calls.
 */
#include "DEVNET/dncmds.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CAN/can.h"
#include "CAN/canlink.h"
#include "DEVNET/connection.h"
#include "DEVNET/devnet.h"
#include "DEVNET/dncodes.h"
#include "DEVNET/dnparam.h"
#include "DEVNET/focmd.h"
#include "DEVNET/identity.h"
#include "OS/clock.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {

// Text gathered while locks are held, printed once they are given back.
void Append(std::string& text, char const* format, ...) __attribute__((format(printf, 2, 3)));
// Each piece is formatted into 256 bytes; vsnprintf cuts anything longer before it is appended.
void Append(std::string& text, char const* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  text += line;
}

// An unsigned number with automatic base (0x hex, 0 octal) up to max;
// false for a missing word, any other text or a larger value.
bool ReadNumber(char const* word, unsigned long max, unsigned long* value) {
  // A leading digit is required, so empty words, signs and spaces are refused. Base 0 then reads
  // "0x1F" as 31 and "017" as 15.
  if (word == nullptr || !std::isdigit(static_cast<unsigned char>(word[0]))) return false;
  int64_t v = 0;
  if (ParseWhole(word, 0, static_cast<int64_t>(max), &v) != NumWord::Ok) return false;
  *value = static_cast<unsigned long>(v);
  return true;
}

// The numbers of the local networks (the DeviceNet stacks), ascending.
std::vector<uint16_t> LocalNetworks() {
  std::vector<uint16_t> networks;
  std::lock_guard<Mutex> lock(PTRLST::TreeLock());
  for (PTRLST* n = PTRLST::Root()->FirstChild(); n != nullptr; n = n->NextSibling())
    if (dynamic_cast<Devnet*>(n) != nullptr) networks.push_back(n->Number());
  return networks;
}

// ------------------------------------------------------------------ can

void PrintCounter(FILE* out, char const* format, uint32_t value) {
  // A counter the controller does not keep holds kNotKept and prints no line.
  if (value != CAN_STAT::kNotKept) fprintf(out, format, value);
}

void PrintStatistics(CAN_CONTROLLER& c, FILE* out) {
  // Every counter starts as not kept, so any field GetStatistics does not fill stays unprinted.
  CAN_STAT s = CAN_STAT::NotKept();
  c.GetStatistics(s);
  PrintCounter(out, "\tInterrupt count   : %u\n", s.interrupt_count);
  fprintf(out, "\tReceive:\n");
  PrintCounter(out, "\t\tLost Frame count: %u\n", s.rx_lost);
  PrintCounter(out, "\t\tOverflow count  : %u\n", s.rx_overflow);
  PrintCounter(out, "\t\tFrame count     : %u\n", s.rx_frames);
  PrintCounter(out, "\t\tBuffer size     : %u\n", s.rx_buffer_size);
  PrintCounter(out, "\t\tBuffer level    : %u\n", s.rx_buffer_level);
  PrintCounter(out, "\t\tMax buffer level: %u\n", s.rx_max_level);
  fprintf(out, "\tTransmit:\n");
  PrintCounter(out, "\t\tFrame count     : %u\n", s.tx_first);
  PrintCounter(out, "\t\tBuffer size     : %u\n", s.tx_buffer_size);
  PrintCounter(out, "\t\tBuffer level    : %u\n", s.tx_buffer_level);
  PrintCounter(out, "\t\tMax buffer level: %u\n", s.tx_max_level);
}

void PrintAccepted(CAN_CONTROLLER& c, FILE* out) {
  fprintf(out, "(software) accepts the following can id's:\n");
  int software = 0, hardware = 0;
  for (uint32_t id = 0; id < CAN_ID_COUNT; ++id) {
    bool inHardware = false;
    // The first call reports only the hardware filter. Hardware ids are counted before the
    // software test, so ids that only the hardware passes are counted too.
    c.IsReceiving(id, &inHardware);
    if (inHardware) ++hardware;
    if (!c.IsReceiving(id)) continue;
    fprintf(out, " %03lX", static_cast<unsigned long>(id));
    // A line break follows every 16th id printed.
    if (++software % 16 == 0) fputc('\n', out);
  }
  int const all = static_cast<int>(CAN_ID_COUNT);
  double const efficiency =
      software == all ? 100.0 : static_cast<double>(all - hardware) * 100.0 / static_cast<double>(all - software);
  fprintf(out, "\nSoftware accepts %4d id's", software);
  fprintf(out, "\nHardware accepts %4d id's", hardware);
  fprintf(out, "\nHardware filter efficiency : %.2f %%\n", efficiency);
  if (software > hardware) fprintf(out, "\n** Error : Illegal hardware filter detected !\n");
}

// ------------------------------------------------------------------ state

char const* ModuleStatusText(uint8_t state) {
  switch (state) {
    // Each text carries its own newline because NetworkState appends it directly.
    case IDENTITY_O::kStandby: return "Standby\n";
    case IDENTITY_O::kOperational: return "Operational\n";
    case IDENTITY_O::kMajorRecoverableFault: return "Recoverable fault\n";
    case IDENTITY_O::kMajorUnrecoverableFault: return "Unrecoverable fault\n";
    default: return "UNKNOWN\n";
  }
}

char const* NetworkStatusText(int32_t state) {
  switch (state) {
    case NETWORK_NOT_ON_LINE: return "Offline\n";
    case NETWORK_ON_LINE: return "Online\n";
    case NETWORK_CONNECTED: return "Connected\n";
    case NETWORK_TIMED_OUT: return "Timed out\n";
    case NETWORK_CRITICAL: return "Link failure\n";
    default: return "UNKNOWN\n";
  }
}

char const* ConnectionStateText(uint8_t state) {
  switch (state) {
    case CONNECTION_O::NON_EXISTENT: return "non existent";
    case CONNECTION_O::CONFIGURING: return "configuring";
    case CONNECTION_O::WAITING_FOR_CONNECTION_ID: return "waiting for conn id";
    case CONNECTION_O::ESTABLISHED: return "established";
    case CONNECTION_O::TIMED_OUT: return "timedout";
    case CONNECTION_O::DEFERRED_DELETE: return "deferred delete";
    default: return "unknown";
  }
}

// The state report of one network; empty when it has gone.
std::string NetworkState(uint16_t network) {
  std::string text;
  // The tree mutex is taken first and the Connection class mutex inside it. Both are held until
  // the text is complete; StateCmd prints it after return.
  std::lock_guard<Mutex> tree(PTRLST::TreeLock());
  Devnet* stack = Devnet::Find(network);
  if (stack == nullptr) return text;
  text += "Module Status (MS) : ";
  text += ModuleStatusText(stack->Identity().State());
  text += "Network Status (NS) : ";
  CONNECTION_C& cls = stack->Connections();
  text += NetworkStatusText(cls.Link().NetworkState());
  std::lock_guard<Mutex> connections(cls.ClassLock());
  // Instances 1 to 15 are scanned, and empty slots are skipped.
  for (uint16_t i = 1; i <= 15; ++i) {
    CONNECTION_O* c = cls.Connection(i);
    if (c == nullptr) continue;
    Append(text, "ConnectionObject[%d] state is : %s", i, ConnectionStateText(c->State()));
    if (i == CONNECTION_O::kExplicitInstance)
      text += " - predef expl\n";
    else if (i == CONNECTION_O::kPollInstance)
      Append(text, " - poll, epr=%u\n", c->ExpectedPacketRate());
    else if (i == CONNECTION_O::kCosInstance)
      Append(text, " - cos, epr=%u\n", c->ExpectedPacketRate());
    else
      text += "\n";
  }
  return text;
}

// ------------------------------------------------------------------ who

// Identity attribute of a remote node through an open client; false when
// the request failed.
bool GetIdentity(EXP_CONNECTION_CLIENT& client, uint8_t attribute, uint8_t* reply, uint16_t* length) {
  uint8_t general = 0, additional = 0;
  // Sends Get_Attribute_Single to Identity instance 1; the single data byte is the attribute
  // number.
  return client.transmit_exp(dn::kGetAttributeSingle, dn::kIdentityClass, 1, &attribute, 1, reply, length,
                             &general, &additional) == 0;
}

// Little-endian: the bytes 0x34, 0x12 give 0x1234.
uint16_t Le16(uint8_t const* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// What the Identity object of node mac tells, read over an explicit
// connection of group 3; vendor: the vendor id the node gave in its answer
// (kNoAnswer: read it too).
std::string RemoteIdentity(uint16_t network, uint8_t mac, uint16_t vendor) {
  static char const kNoMore[] = "- No more information available\n";
  EXP_CONNECTION_CLIENT client(network);
  if (client.ConnectionClass() == nullptr ||
      client.open_request(mac, MsgGroup(3), UcmmCallback{}, EXP_CONNECTION_CLIENT::kUnchangedRate) != 0)
    return kNoMore;
  uint8_t type[2], code[2], revision[2], name[40], vendorId[2];
  uint16_t typeLen = sizeof type, codeLen = sizeof code, revLen = sizeof revision, nameLen = sizeof name;
  uint16_t vendorLen = sizeof vendorId;
  // Each fixed attribute must come back with exactly 2 bytes. The name is a short string whose
  // first byte counts its characters, and that count must fit in what was received: a nameLen of 7
  // allows up to 6.
  bool ok = GetIdentity(client, IDENTITY_O::kDeviceType, type, &typeLen) && typeLen == 2 &&
            GetIdentity(client, IDENTITY_O::kProductCode, code, &codeLen) && codeLen == 2 &&
            GetIdentity(client, IDENTITY_O::kRevision, revision, &revLen) && revLen == 2 &&
            GetIdentity(client, IDENTITY_O::kProductName, name, &nameLen) && nameLen >= 1 &&
            name[0] <= nameLen - 1;
  // The vendor is read only when the scan gave none.
  if (ok && vendor == dm_cb::kNoAnswer) {
    ok = GetIdentity(client, IDENTITY_O::kVendorId, vendorId, &vendorLen) && vendorLen == 2;
    if (ok) vendor = Le16(vendorId);
  }
  uint8_t general = 0, additional = 0;
  // After a successful open, the client is closed on every path before the result is checked.
  client.Close(&general, &additional);
  if (!ok) return kNoMore;
  std::string text;
  char buf[32];
  Append(text, "- Device Type   : %s\n", DevnetProductType(Le16(type), buf, sizeof buf));
  text += "- Product Code  : ";
  // Product codes are named from kProductCodes only for this system's vendor; codes from other
  // vendors print as numbers.
  if (vendor == kZelVendorId)
    Append(text, "%s\n", Zereza_ProductCode(Le16(code), buf, sizeof buf));
  else
    Append(text, "%u\n", Le16(code));
  Append(text, "- Version Number: %d.%d\n", revision[0], revision[1]);
  text += "- Product Name  : ";
  text.append(reinterpret_cast<char const*>(name + 1), name[0]);
  text += "\n";
  return text;
}

// ------------------------------------------------------------------ devnet

// One request of "devnet" to node mac of network over the shared
// connection. *replyLength: capacity on entry, reply length on return.
// Null on success, else the error text.
char const* Request(IdleExpConn& c, uint16_t network, uint8_t mac, uint8_t service, uint16_t cls,
                    uint16_t instance, uint8_t const* data, uint16_t length, uint8_t* reply, uint16_t* replyLength) {
  // The connection's mutex is held through the whole exchange, so concurrent devnet commands use
  // it one request at a time.
  std::lock_guard<Mutex> lock(c.Lock());
  // A pending close is off: the connection is about to be used.
  c.Cancel(1);
  switch (c.Connect(network, mac)) {
    case IdleExpConn::kNoNetwork: return "non-existing devnet number";
    case IdleExpConn::kOpenFailed: return "open explicit failed";
    default: break;
  }
  uint8_t general = 0, additional = 0;
  if (c.Transmit(service, cls, instance, data, length, reply, replyLength, &general, &additional) != 0) {
    // A failed transfer closes the connection at once instead of leaving it to close when idle.
    c.CloseNow();
    return "transmission failed";
  }
  // A successful request leaves the connection open for later requests until it is idle.
  c.CloseWhenIdle();
  return nullptr;
}

void WhoOnNetwork(uint16_t network, bool withAnswers, FILE* out) {
  DEVICE_NET_O* dn = nullptr;
  CONNECTION_C* cls = nullptr;
  {
    std::lock_guard<Mutex> tree(PTRLST::TreeLock());
    dn = dynamic_cast<DEVICE_NET_O*>(ASC::instance(network, dn::kDeviceNetClass, 1));
    cls = CONNECTION_C::Of(network);
  }
  if (dn == nullptr || cls == nullptr) {
    // Both pointers are printed so that it can be told which of the two is missing.
    fprintf(out, "*** Error (%p) (%p)\n", static_cast<void*>(dn), static_cast<void*>(cls));
    return;
  }
  if (!dn->OnLine()) {
    fprintf(out, "I am not Online\n");
    return;
  }
  dm_cb answers;
  uint8_t const own = cls->OwnMac();
  // Bit n of the result marks MAC id n. The own bit is cleared, so with own MAC id 5, bit 5 goes
  // and the count below covers other nodes only.
  uint64_t const found = dn->Who(0, withAnswers ? &answers : nullptr) & ~(uint64_t{1} << (own & 63));
  for (uint8_t mac = 0; mac < 64; ++mac) {
    if ((found & (uint64_t{1} << mac)) == 0) continue;
    fprintf(out, "\nNode with Mac Id %d:\n", mac);
    // Without "dm", answers keeps kNoAnswer for every node, so RemoteIdentity reads the vendor
    // itself.
    uint16_t const vendor = answers.Vendor(mac);
    // Vendor and serial number come from the node's answer to the search.
    if (vendor != dm_cb::kNoAnswer) {
      char buf[32];
      fprintf(out, "- Product Vendor: %s\n", DevnetVendor(vendor, buf, sizeof buf));
      fprintf(out, "- Serial Number : %.8lx\n", static_cast<unsigned long>(answers.Serial(mac)));
    }
    fflush(out);
    fputs(RemoteIdentity(network, mac, vendor).c_str(), out);
  }
  fprintf(out, "My own Mac Id is %d\n", own);
  fprintf(out, "Found %u other node(s)\n", static_cast<unsigned>(std::popcount(found)));
}

}  // namespace

// ------------------------------------------------------------------ dm_cb

dm_cb::dm_cb() {
  // Every slot starts out unanswered.
  for (int i = 0; i < 64; ++i) {
    vendor[i] = kNoAnswer;
    serial[i] = 0;
  }
}

bool dm_cb::Include(uint8_t mac, uint8_t const* data, uint8_t length) {
  // Ids above 63 wrap into 0..63; for example, 65 becomes 1.
  mac &= 63;
  // Cleared first, so a frame of any other length leaves the node unanswered.
  vendor[mac] = kNoAnswer;
  // A 7-byte frame answers the search only as a response (bit 7 of the
  // port byte set); a request is another node's own check.
  if (length == 7 && (data[0] & 0x80) != 0) {
    // Bytes 1-2 hold the vendor and bytes 3-6 the serial number, both little-endian.
    vendor[mac] = static_cast<uint16_t>(data[1] | (data[2] << 8));
    serial[mac] = static_cast<uint32_t>(data[3]) | static_cast<uint32_t>(data[4]) << 8 |
                  static_cast<uint32_t>(data[5]) << 16 | static_cast<uint32_t>(data[6]) << 24;
    return true;
  }
  if (length == 4) {
    // A 4-byte answer carries only a serial number, so the vendor is marked kShortAnswerVendor.
    vendor[mac] = kShortAnswerVendor;
    serial[mac] = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                  static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    return true;
  }
  return false;
}

// ------------------------------------------------------------------ can

CANCmd::CANCmd() : UserCmd("can", "stat | clear | accept | dump [<idx>]") {}

int CANCmd::Execute(TokenList& words, FILE*, FILE* out) {
  if (words.Count() < 2) {
    PrintUsage(out);
    return CMD_ILLEGAL_PARAM;
  }
  char const* what = words[1];
  // -1 selects every controller; a given index is compared with each controller's Number().
  long only = -1;
  if (words.Count() > 2 && !cmdarg::Whole(out, words[2], &only, 0L, static_cast<long>(INT32_MAX)))
    return CMD_ILLEGAL_PARAM;
  int result = CMD_OK;
  bool any = false, matched = false;
  // An unknown subcommand is reported once for each matching controller, after that controller's
  // header line.
  CAN_CONTROLLER::ForEach([&](CAN_CONTROLLER& c) {
    any = true;
    if (only != -1 && c.Number() != only) return;
    matched = true;
    fprintf(out, "CAN Controller %d, '%s':\n", c.Number(), c.Name());
    if (std::strcmp(what, "stat") == 0) {
      PrintStatistics(c, out);
    } else if (std::strcmp(what, "clear") == 0) {
      c.ResetStatistics();
      fprintf(out, "\tstatistics cleared\n");
    } else if (std::strcmp(what, "accept") == 0) {
      PrintAccepted(c, out);
    } else if (std::strcmp(what, "dump") == 0) {
      fprintf(out, "Registers:\n");
      c.DumpRegisters(out);
    } else {
      result = stdcmd::Unknown(out, what);
    }
  });
  // any tells "no controllers at all" apart from "no controller with that number".
  if (!any) {
    fprintf(out, "No CAN controllers found.\n");
    return CMD_OK;
  }
  if (!matched) {
    fprintf(out, "can controller %d not found\n", static_cast<int>(only));
    return CMD_ILLEGAL_PARAM;
  }
  return result;
}

// ------------------------------------------------------------------ state

StateCmd::StateCmd() : UserCmd("state", "") {}

int StateCmd::Execute(TokenList& words, FILE*, FILE* out) {
  if (words.Count() > 1) return stdcmd::Unknown(out, words[1]);
  std::vector<uint16_t> const networks = LocalNetworks();
  for (uint16_t n : networks) {
    // The header is printed only when there is more than one network.
    if (networks.size() > 1) fprintf(out, "\nDevicenet #%d status\n", n);
    fputs(NetworkState(n).c_str(), out);
  }
  return CMD_OK;
}

// ------------------------------------------------------------------ who

WhoCmd::WhoCmd() : UserCmd("who", "[dm]") {}

int WhoCmd::Execute(TokenList& words, FILE*, FILE* out) {
  bool const withAnswers = words.Count() > 1 && std::strcmp(words[1], "dm") == 0;
  // "dm" is the only argument accepted; it asks for the nodes' answers to the scan.
  if (words.Count() > 1 && !withAnswers) return stdcmd::Unknown(out, words[1]);
  std::vector<uint16_t> const networks = LocalNetworks();
  for (uint16_t n : networks) {
    if (networks.size() > 1) fprintf(out, "Executing Who from Devicenet #%d ..\n", n);
    fflush(out);
    WhoOnNetwork(n, withAnswers, out);
  }
  return CMD_OK;
}

// ------------------------------------------------------------------ devnet

DevNetCmd::DevNetCmd() : UserCmd("devnet", "<dnetid> <macid> [reset] | [<clsid> <inst> <attr> [<value>]]") {}

bool DevNetCmd::ParseValue(char const* word, uint8_t attribute, Attribute* value) {
  if (word == nullptr) return false;
  unsigned long v = 0;
  uint8_t size = 0;
  // The number of hex digits sets the size, so "0x00FF" is two bytes even though the value fits in
  // one. Six digits are refused.
  if (word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    char const* digits = word + 2;
    size_t const n = std::strlen(digits);
    // Two hex digits per byte: an odd count is refused, never cut.
    if (n == 0 || n % 2 != 0) return false;
    for (size_t i = 0; i < n; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(digits[i]))) return false;
    size = static_cast<uint8_t>(n / 2);
    if (size != 1 && size != 2 && size != 4) return false;
    v = std::strtoul(digits, nullptr, 16);
  } else {
    if (!ReadNumber(word, 0xFFFFFFFFul, &v)) return false;
    // For decimal input the size comes from the value: 200 gives 1 byte, 300 gives 2 and 70000
    // gives 4.
    size = v <= 0xFF ? 1 : v < 0x10000 ? 2 : 4;
  }
  value->buffer[0] = attribute;
  // The value follows the attribute, little-endian: attribute 5 with "0x1234" gives 05 34 12,
  // length 3.
  for (uint8_t i = 0; i < size; ++i) value->buffer[1 + i] = static_cast<uint8_t>(v >> (8 * i));
  value->length = static_cast<uint8_t>(1 + size);
  return true;
}

int DevNetCmd::Reset(TokenList& words, FILE* out) {
  std::vector<uint16_t> networks;
  if (words.Count() > 2) {
    unsigned long n = 0;
    // An unreadable network number is reported as a missing argument.
    if (!ReadNumber(words[2], 0xFFFF, &n)) {
      fprintf(out, "%s\n", "missing argument");
      return CMD_FAILED;
    }
    networks.push_back(static_cast<uint16_t>(n));
  } else {
    networks = LocalNetworks();
  }
  if (networks.empty()) {
    fprintf(out, "Devicenet not found\n");
    return CMD_ILLEGAL_PARAM;
  }
  int result = CMD_OK;
  for (uint16_t n : networks) {
    // The tree mutex is taken for each network and held while the stack is looked up and its
    // Identity reset.
    std::lock_guard<Mutex> tree(PTRLST::TreeLock());
    Devnet* stack = Devnet::Find(n);
    if (stack == nullptr) {
      fprintf(out, "Devicenet not found\n");
      result = CMD_ILLEGAL_PARAM;
      continue;
    }
    fprintf(out, "Resetting Devicenet #%d\n", n);
    stack->Identity().reset(0, 0, 0);
  }
  return result;
}

int DevNetCmd::Execute(TokenList& words, FILE*, FILE* out) {
  if (words.Count() < 2) {
    PrintUsage(out);
    return CMD_ILLEGAL_PARAM;
  }
  // "devnet reset [<n>]" resets local stacks; any other form addresses a remote node.
  if (std::strcmp(words[1], "reset") == 0) return Reset(words, out);

  auto fail = [out](char const* error) {
    fprintf(out, "%s\n", error);
    return CMD_FAILED;
  };
  unsigned long network = 0, mac = 0, cls = 0, instance = 0, attribute = 0;
  // ReadNumber refuses a null word, so a missing network or MAC id is reported here.
  if (!ReadNumber(words[1], 0xFFFF, &network) || !ReadNumber(words[2], 63, &mac))
    return fail("missing argument");
  uint8_t service = dn::kGetAttributeSingle;
  Attribute request;
  if (words[3] != nullptr && std::strcmp(words[3], "reset") == 0) {
    // The remote node's Identity object resets itself (type 0).
    service = dn::kReset;
    cls = dn::kIdentityClass;
    instance = 1;
    request.length = 1;
  } else {
    if (!ReadNumber(words[3], 0xFFFF, &cls) || !ReadNumber(words[4], 0xFFFF, &instance) ||
        !ReadNumber(words[5], 0xFF, &attribute))
      return fail("missing argument");
    request.buffer[0] = static_cast<uint8_t>(attribute);
    request.length = 1;
    // A seventh word turns the read into a Set_Attribute_Single of that value.
    if (words.Count() > 6) {
      service = dn::kSetAttributeSingle;
      if (!ParseValue(words[6], static_cast<uint8_t>(attribute), &request)) return fail("unexpected value format");
    }
  }

  IdleExpConn* c = nullptr;
  {
    std::lock_guard<Mutex> lock(mx);
    // The shared connection is made under mx on first use and kept for later commands; Request
    // hands each call's network and MAC id to Connect.
    if (!conn)
      conn = std::make_unique<IdleExpConn>("ExpConn", static_cast<uint16_t>(network), MsgGroup(3, 2, 1, 0), kRateMs);
    c = conn.get();
  }
  // Room for any reply, so that a long one is shown as of a size not
  // expected rather than as a failed request.
  uint8_t r[CONNECTION_O::kBufferSize];
  uint16_t replyLength = sizeof r;
  char const* error =
      Request(*c, static_cast<uint16_t>(network), static_cast<uint8_t>(mac), service, static_cast<uint16_t>(cls),
              static_cast<uint16_t>(instance), request.buffer, request.length, r, &replyLength);
  if (error != nullptr) return fail(error);
  // Set and Reset print nothing on success.
  if (service != dn::kGetAttributeSingle) return CMD_OK;
  // Only replies of 1, 2 or 4 bytes are shown, each decoded as little-endian.
  switch (replyLength) {
    case 1:
      fprintf(out, " -> 0x%02x (%d)\n", r[0], r[0]);
      break;
    case 2:
      fprintf(out, " -> 0x%04x (%d)\n", Le16(r), Le16(r));
      break;
    case 4: {
      unsigned long v = static_cast<unsigned long>(r[0]) | static_cast<unsigned long>(r[1]) << 8 |
                        static_cast<unsigned long>(r[2]) << 16 | static_cast<unsigned long>(r[3]) << 24;
      fprintf(out, " -> 0x%08lx (%lu)\n", v, v);
      break;
    }
    default:
      fprintf(out, "unexpected reply size\n");
      break;
  }
  return CMD_OK;
}

// ------------------------------------------------------------------ start-up

void DeviceNetCmdInit() {
  static std::once_flag once;
  // call_once keeps a second init from making the commands twice; the objects are never deleted.
  std::call_once(once, [] {
    new CANCmd;
    new DevNetCmd;
    new StateCmd;
    new WhoCmd;
    new FoCmd;
  });
}
