#include "Dnext/idrvcmd.h"

#include <cstring>
#include <mutex>

#include "DEVNET/connection.h"
#include "DEVNET/devicenet.h"
#include "DEVNET/devnet.h"
#include "Dnext/idrive.h"
#include "OS/linuxhlp.h"
#include "OS/locks.h"
#include "lib/core/lang/byteorder.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/lang/numword.h"

using namespace idrv;

namespace {

constexpr uint8_t kNone = 255;
enum Result : int {
  kDone = 0,
  kFailed = 3,
  kNoAnswer = 4,
  kOtherAnswer = 5,
  kMacTaken = 6,
};

// A decimal number below 64; a missing or larger one counts as 255. False
// for a word that is no number.
bool Small(char const* word, uint8_t* value) {
  *value = kNone;
  if (word == nullptr || *word == '\0') return true;
  unsigned v = 0;
  for (char const* p = word; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > kMaxMac) v = kMaxMac + 1;   // stays "larger" however long
  }
  if (v <= kMaxMac) *value = static_cast<uint8_t>(v);
  return true;
}

// The answers of a search or ping: every answering node counts as found;
// the drives' four-byte answers are kept and printed once the search is
// over (the answers come on the link's receive task, which never writes to
// a session).
class Finder : public DupMacCallback {
 public:
  bool Include(uint8_t mac, uint8_t const* data, uint8_t length) override {
    std::lock_guard<Mutex> g(mx);
    if (length == 4) {
      if (count <= kMaxMac) answers[count++] = {mac, get_le16(data), get_le16(data + 2)};
      result = kDone;
    } else if (result != kDone) {
      result = kOtherAnswer;
    }
    return true;
  }
  int Print(FILE* out) {
    std::lock_guard<Mutex> g(mx);
    for (unsigned i = 0; i < count; ++i)
      fprintf(out, "%d %d %d\n", answers[i].mac, answers[i].first, answers[i].second);
    fflush(out);
    return result;
  }

 private:
  struct Answer {
    uint8_t mac;
    uint16_t first, second;
  };
  Mutex mx;
  Answer answers[kMaxMac + 1] = {};
  unsigned count = 0;
  int result = kNoAnswer;
};

int Search(Devnet& net, uint64_t exclude, FILE* out) {
  Finder finder;
  net.DeviceNet().Who(exclude, &finder);
  return finder.Print(out);
}

int Ping(Devnet& net, uint8_t mac, FILE* out) { return Search(net, ~(uint64_t{1} << mac), out); }

// Raw parameter write on the request id of a MAC id, outside any drive
// object (the drive answers on its new MAC id afterwards).
bool RawWrite(Devnet& net, uint8_t mac, uint8_t param, uint8_t value) {
  CAN_MESSAGE m = WriteRequest(mac, param, value, 1);
  return net.Connections().Controller().Write(m);
}

int SetMac(Devnet& net, uint8_t mac, uint8_t newMac, FILE* out) {
  if (newMac > kMaxMac) return Ping(net, mac, out);
  // The node's own MAC id never answers a ping of this node, yet it is
  // taken: the drive's identifiers would be the node's own.
  if (newMac == net.Connections().OwnMac()) {
    fprintf(out, "mac id %d is this node's\n", static_cast<int>(newMac));
    return kMacTaken;
  }
  if (Ping(net, newMac, out) != kNoAnswer) return kMacTaken;
  RawWrite(net, mac, kParMacId, newMac);
  linuxHlpSleep(iDrvCmd::kMacStoreMs);
  RawWrite(net, newMac, kParApply, 1);
  linuxHlpSleep(iDrvCmd::kMacRestartMs);
  return Ping(net, newMac, out);
}

// An unsigned whole number in C notation.
bool Unsigned(char const* word, uint32_t* value) {
  int64_t v = 0;
  if (ParseWhole(word, 0, UINT32_MAX, &v) != NumWord::Ok) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

int ParamCmd(uint16_t dn, uint8_t mac, char const* paramWord, char const* valueWord, FILE* out) {
  iDrive* drive = FindIDrive(dn, mac);
  if (drive == nullptr) {
    fprintf(out, "drive not found\n");
    return kFailed;
  }
  uint32_t number = 0;
  if (paramWord == nullptr || !Unsigned(paramWord, &number) || number % 256 < 1 || number % 256 > 254) {
    fprintf(out, "illegal param id\n");
    return kFailed;
  }
  uint8_t const param = static_cast<uint8_t>(number % 256);
  VNET& link = drive->Link();
  uint32_t current = 0;
  uint8_t size = link.GetDataValue(param, &current);
  if (size == 0) {
    fprintf(out, "param read failed\n");
    return kFailed;
  }
  int result = kDone;
  if (valueWord != nullptr) {
    uint32_t value = 0;
    if (!Unsigned(valueWord, &value) || !ParamValueFits(value, size)) {
      fprintf(out, "illegal param value\n");
      return kFailed;
    }
    bool const ok = link.SetDataValue(true, param, value, size);
    fprintf(out, "write (%u) %s\n", static_cast<unsigned>(value), ok ? "success" : "failed");
    if (!ok) result = kFailed;
    size = link.GetDataValue(param, &current);
    if (size == 0) {
      fprintf(out, "param read failed\n");
      return kFailed;
    }
  }
  fprintf(out, "current value -> %u (0x%0*X)\n", static_cast<unsigned>(current), 2 * size,
          static_cast<unsigned>(current));
  return result;
}

}  // namespace

iDrvCmd::iDrvCmd() : UserCmd("idrv", "<dn> <mac> <code> <arg> ..") {}

void iDrvCmd::Install() { static iDrvCmd* const cmd = new iDrvCmd; (void)cmd; }

void iDrvCmd::ExtendedHelp(FILE* out) {
  PrintUsage(out);
  fprintf(out,
          "'dn'   = devicenet number\n"
          "'mac'  = idrive mac id (or omitted to perform a search)\n"
          "'code' = 0 (set mac)\n"
          "  'arg' = new mac id (or omitted to perform a ping)\n"
          "'code' = 1 (set param)\n"
          "  'arg1' = idrive param id\n"
          "  'arg2' = new param value (or omitted to read current value)\n");
}

int iDrvCmd::Execute(TokenList& words, FILE*, FILE* out) {
  uint8_t dn = kNone, mac = kNone, code = kNone, arg = kNone;
  char const* names[] = {"dn", "mac", "code"};
  uint8_t* fields[] = {&dn, &mac, &code};
  for (uint32_t i = 0; i < 3; ++i) {
    if (!Small(words[i + 1], fields[i])) {
      fprintf(out, "illegal %s '%s'\n", names[i], escaped_str(words[i + 1]).c_str());
      return kFailed;
    }
  }
  Devnet* net = dn == kNone ? nullptr : Devnet::Find(dn);
  if (net == nullptr) return kFailed;
  if (mac == kNone) return Search(*net, 0, out);
  switch (code) {
    case 0:
      if (!Small(words[4], &arg)) {
        fprintf(out, "illegal mac id '%s'\n", escaped_str(words[4]).c_str());
        return kFailed;
      }
      return SetMac(*net, mac, arg, out);
    case 1: return ParamCmd(dn, mac, words[4], words[5], out);
    default: return kFailed;
  }
}
