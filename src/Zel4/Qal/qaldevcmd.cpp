// Device access commands 0 and 258, the handle table of exported signals and
// the name resolution record.
#include "Zel4/Qal/qaldevcmd.h"
#include "lib/core/lang/lang_str.h"

#include <strings.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

#include "OS/clock.h"
#include "OS/rtc.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4/Qal/qalendpoint.h"
#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qalrecords.h"
#include "Zel4/Qal/qalsubcmd.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/sys/moduleinfo.h"
#include "OS/locks.h"

namespace {

// Error texts handed back as qal_err. DeviceNotFound also answers a 258/4 request whose name
// cannot be read, and IndexedRequest reports it ahead of a malformed index.
const char* const DeviceNotFound = "device not found";
const char* const SignalNotFound = "signal not found";
const char* const MissingName = "missing signal name";
const char* const InvalidRequest = "invalid request";
const char* const InvalidClient = "invalid client";

// Reply room kept free by the lists for the entry being written.
constexpr uint32_t ListMargin = QalListEntryMax;

// ---------------------------------------------------------------- hooks

void NoRemote(DevCreatData&, const char*, DevCreatBuf*) {}
// Default hooks, used until a setter installs another. Each gives the "nothing there" answer:
// virtual node 0, proxy 0, no agent device, and a subscription refused as an invalid client.
uint32_t NoVirtualNode(const char*, const char*) { return 0; }
uint16_t NoProxy(const QalPath&, QalSignalHandle, uint8_t) { return 0; }
bool NoAgent(const ZelDevice*) { return false; }
qal_err NoSubscribe(QalDataSender&, QalSignalHandle, int, bool) { return InvalidClient; }

// The hooks are atomic so setters may swap them while request threads call them. Setters store the
// No* default in place of null, so every call site calls load() without a check.
std::atomic<DevCreatData::RemoteResolver> gRemote{&NoRemote};
std::atomic<DevCreatData::VirtualNodeLookup> gVnode{&NoVirtualNode};
std::atomic<DevCreatData::ProxyHandle> gProxy{&NoProxy};
std::atomic<ZelDevMap::AgentTest> gAgent{&NoAgent};
std::atomic<ZelDevMap::SubscribeFn> gSubscribe{&NoSubscribe};

// ---------------------------------------------------------------- handle table

struct Slot {
  // A slot whose kind is 1 and whose device is 0 counts as empty (see SlotEmpty). A
  // zero-initialised slot starts in that state.
  std::atomic<uint8_t> kind{1};        // 1 local device, 0 remote record
  std::atomic<uint32_t> device{0};     // ZelDevice handle (kind 1), 0 empty
  std::atomic<void*> record{nullptr};  // kind 0
};

// Slot i is handed out as handle (i + 1) << 5. This leaves the low 5 bits of a handle free for a
// signal number.
Slot gSlots[ZelDevMap::Slots];

// This lock serialises find_or_create, put_remote, free_remote and Used. find_existing and remote
// read the atomics without taking it.
Mutex& MapLock() {
  static Mutex m;
  return m;
}

// A remote slot (kind 0) is never empty here, even though its device field is 0.
bool SlotEmpty(const Slot& s) {
  return s.kind.load() == 1 && s.device.load() == 0;
}

// Slot 0 gives handle 32 and slot 2 gives 96. Adding a signal below 32, as in WriteSignal by
// record, stays inside the same slot.
QalSignalHandle HandleOf(unsigned slot) { return static_cast<QalSignalHandle>((slot + 1) << 5); }

// Slot of a handle, or -1.
int SlotOf(QalSignalHandle handle) {
  // Handles below 32 carry no slot, and the (handle >> 5) - 1 formula would underflow for them.
  // Handle 99 gives 99 >> 5 = 3, which is slot 2, while the low bits (3) name the signal.
  if (handle < 32 || handle == QalNoHandle) return -1;
  unsigned const slot = (handle >> 5) - 1u;
  return slot < ZelDevMap::Slots ? static_cast<int>(slot) : -1;
}

// ---------------------------------------------------------------- helpers


bool SameName(const char* a, const char* b) {
  // A null name on either side never matches. The comparison ignores case.
  return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// Writes a signal with the optional time word behind the value (now when
// absent: a fixed local time would read as ahead on a clock past its half
// turn) in the name of the client that asked; a cut time word is an invalid
// request.
qal_err WriteSignal(QalDataSender& sender, ZelDevice& dev, int sig, double value, const QalData& request,
                    uint32_t pos) {
  // The default timestamp is the current local clock in milliseconds.
  uint32_t time = linuxHlpClockMs();
  if (pos < request.Length()) {
    uint16_t word = 0;
    // A time word that is present but too short to read makes the whole write invalid, not a write
    // at "now".
    if (!request.read(pos, "w", &word)) return InvalidRequest;
    time = CompactGlobalTime(word).DueLocal();
  }
  // Keeps this client as the thread's current QalRequester while the device writes. The destructor
  // restores the outer one.
  QalRequester const as(sender);
  // Done only when the device took it and said nothing of a refusal.
  ZelClampNote const note(&dev);
  // Success needs both the Write result and the clamp note showing no refusal. A write the device
  // clamps and refuses therefore fails even though Write returned true.
  return qal_err(dev.Write(sig, value, time) && note.Refusal() == nullptr);
}

// A parameter (par > 0) or a signal read: 0/0 and 0/3.
bool ReadAddressed(ZelDevice& dev, int sig, int par, double& v) {
  // When par is above 0 it selects the parameter and sig is ignored.
  return par > 0 ? dev.GetParam(par, &v) : dev.Read(sig, &v);
}

// The value at pos (and its optional time word) written to a parameter
// (par > 0) or a signal: 0/1, 0/2 and 0/4.
qal_err WriteAddressed(QalSubCall& c, ZelDevice& dev, int sig, int par, uint32_t pos) {
  // The value must be readable at pos. Only signal writes go on to read the optional time word
  // after it; parameter writes ignore it.
  double v = 0;
  if (!QalReadValue(c.request, pos, v)) return InvalidRequest;
  if (par > 0) return qal_err(ZelDevice::SetParam(&dev, par, v));
  return WriteSignal(c.sender, dev, sig, v, c.request, pos);
}

// What an index byte of 0/0 and 0/1 addresses: a parameter (par > 0), a
// signal (sig), or nothing (false: "signal not found").
bool ResolveIndex(const ZelDevice& dev, uint8_t byte, int& sig, int& par) {
  // Take SignalLast = 10. Byte 5 gives sig 5, par 0. Byte 12 gives sig 12, par 2, so an unmarked
  // index past the signals reaches parameter 2. Byte 0x83 gives index 13, which is par 3. Byte
  // 0x80 alone gives index 10, which is the last signal. Unmarked byte 120 passes as sig 120, par
  // 0.
  int const last = dev.SignalLast();
  int index = byte;
  if (byte & 0x80) {
    index = last + (byte & 0x7F);
    // A marked parameter never falls back to a signal.
    if (index > 99) return false;
  }
  sig = index;
  par = index > last && index <= 99 ? index - last : 0;
  return true;
}

// Name search of 0/3 and 0/4: a signal first, then a parameter.
bool FindName(const ZelDevice& dev, const char* name, int& sig, int& par) {
  // Both outputs are zeroed so the one not found stays 0. WriteAddressed and ReadAddressed rely on
  // par 0 to choose the signal path. Signals are searched first, so a name used by both a signal
  // and a parameter resolves to the signal.
  sig = par = 0;
  for (int n = 1; n <= dev.SignalLast(); ++n)
    if (SameName(dev.SignalName(n), name)) {
      sig = n;
      return true;
    }
  for (int n = 1; n <= dev.ParamLast(); ++n)
    if (SameName(dev.ParamName(n), name)) {
      par = n;
      return true;
    }
  return false;
}

// The device and index byte of a request of 0/0, 0/1 and 0/5 (s device, b
// index, read behind it): "device not found" before "invalid request", as
// a peer that names no device of this node must hear.
qal_err IndexedRequest(const QalData& rq, uint32_t& pos, ZelDevice*& dev, uint8_t& byte) {
  const char* name = nullptr;
  // The device lookup runs even when the index byte is missing. That makes an unknown device win
  // over a short request.
  bool const whole = rq.read(pos, "sb", &name, &byte);
  dev = ZelDevice::FindExisting(name);
  if (dev == nullptr) return DeviceNotFound;
  if (!whole) return InvalidRequest;
  return nullptr;
}

// The registered device a request names at pos (read behind it), else null.
ZelDevice* RequestDevice(const QalData& rq, uint32_t& pos) {
  const char* name = nullptr;
  // The read result is not checked; the device lookup alone decides the outcome.
  rq.read(pos, "s", &name);
  return ZelDevice::FindExisting(name);
}

// ---------------------------------------------------------------- command 0

qal_err PriRead(QalSubCall& c) {
  // The read works on a copy of pos, so c.pos stays at the start of the request body.
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  QalData& reply = *c.reply;
  ZelDevice* dev = nullptr;
  uint8_t byte = 0;
  if (qal_err const err = IndexedRequest(rq, pos, dev, byte)) return err;
  // Index byte 0 asks for the device status, sent as a real divided by 4096. For example, status
  // 8192 is sent as 2.0.
  if (byte == 0) {
    reply.append("r", dev->Status() / 4096.0);
    return nullptr;
  }
  int sig = 0, par = 0;
  if (!ResolveIndex(*dev, byte, sig, par)) return SignalNotFound;
  double v = 0;
  // A failed read appends nothing but still returns success. The client then receives a reply
  // without a value.
  if (ReadAddressed(*dev, sig, par, v)) reply.append("r", v);
  return nullptr;
}

qal_err PriWrite(QalSubCall& c) {
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  ZelDevice* dev = nullptr;
  uint8_t byte = 0;
  if (qal_err const err = IndexedRequest(rq, pos, dev, byte)) return err;
  int sig = 0, par = 0;
  if (!ResolveIndex(*dev, byte, sig, par)) return SignalNotFound;
  return WriteAddressed(c, *dev, sig, par, pos);
}

// The handle's low 5 bits, extracted by find_existing, choose the signal. Parameters cannot be
// reached this way because par is fixed at 0.
qal_err PriWriteHandle(QalSubCall& c) {
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  QalSignalHandle handle = QalNoHandle;
  if (!rq.read(pos, "w", &handle)) return InvalidRequest;
  int sig = 0;
  ZelDevice* dev = ZelDevMap::find_existing(handle, &sig);
  if (dev == nullptr) return DeviceNotFound;
  return WriteAddressed(c, *dev, sig, 0, pos);
}

qal_err PriByName(QalSubCall& c, bool write) {
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  QalData* reply = c.reply;
  const char* devName = nullptr;
  const char* name = nullptr;
  // Both names must be readable; otherwise the request reports a missing name even when the device
  // name alone is present.
  if (!rq.read(pos, "ss", &devName, &name)) return MissingName;
  ZelDevice* dev = ZelDevice::FindExisting(devName);
  if (dev == nullptr) return DeviceNotFound;
  int sig = 0, par = 0;
  if (!FindName(*dev, name, sig, par)) return SignalNotFound;
  double v = 0;
  if (!write) {
    // Unlike PriRead, a failed read here is reported as False rather than as an empty success.
    if (!ReadAddressed(*dev, sig, par, v)) return qal_err::False;
    reply->append("r", v);
    return nullptr;
  }
  return WriteAddressed(c, *dev, sig, par, pos);
}

qal_err PriDrops(QalSubCall& c) {
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  ZelDevice* dev = nullptr;
  uint8_t byte = 0;
  if (qal_err const err = IndexedRequest(rq, pos, dev, byte)) return err;
  // Only an unmarked byte from 1 to SignalLast is accepted. Status (0) and parameters have no drop
  // count.
  if (byte == 0 || (byte & 0x80) != 0 || byte > dev->SignalLast()) return SignalNotFound;
  // NodeMark is fixed for the life of this process, so every reply of one process carries the same
  // mark.
  c.reply->append("uu", QalZelPriCmd::NodeMark(), dev->Drops(byte));
  return nullptr;
}

qal_err PriReadByNames(QalSubCall& c) { return PriByName(c, false); }
qal_err PriWriteByNames(QalSubCall& c) { return PriByName(c, true); }

// Each sub-command is paired with its handler and with the kind of reply it produces (values or
// status).
constexpr QalSubCmd PriTable[] = {
    {QalZelPriSub::Read, QalReply::Values, &PriRead},
    {QalZelPriSub::Write, QalReply::Status, &PriWrite},
    {QalZelPriSub::WriteByHandle, QalReply::Status, &PriWriteHandle},
    {QalZelPriSub::ReadByNames, QalReply::Values, &PriReadByNames},
    {QalZelPriSub::WriteByNames, QalReply::Status, &PriWriteByNames},
    {QalZelPriSub::Drops, QalReply::Values, &PriDrops},
};

// ---------------------------------------------------------------- command 258

qal_err ListDevices(QalSubCall& c) {
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  QalData& reply = *c.reply;
  const char* start = nullptr;
  rq.read(pos, "s", &start);
  // A start name resumes the listing after that device, because FindNext moves past it. A missing
  // or empty start lists from the beginning.
  ZelDevice* dev = start != nullptr && start[0] != 0 ? ZelDevice::FindExisting(start) : nullptr;
  for (dev = ZelDevice::FindNext(dev); dev != nullptr; dev = ZelDevice::FindNext(dev)) {
    // Agent devices are left out of the listing.
    if (ZelDevMap::IsAgentDevice(dev)) continue;
    // When the next entry may not fit, QalListFits appends the cut mark and the listing stops. The
    // last name received can serve as the start of a follow-up request.
    if (!QalListFits(reply)) break;
    reply.append("bis", dev->IsFixedDevice() ? 1u : 0u, static_cast<int32_t>(dev->Status()),
                 TextOr(dev->Name()));
  }
  return nullptr;
}

qal_err ListSignals(QalSubCall& c) {
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  QalData& reply = *c.reply;
  ZelDevice* dev = RequestDevice(rq, pos);
  if (dev == nullptr) return DeviceNotFound;
  // The status comes first. Then come the signals whose Read succeeds, then the parameters whose
  // GetParam succeeds; the rest are skipped silently.
  reply.append(QalRecord::SignalListStatus, static_cast<int32_t>(dev->Status()));
  for (int n = 1; n <= dev->SignalLast(); ++n) {
    double v = 0;
    if (!dev->Read(n, &v)) continue;
    reply.append(QalRecord::SignalEntry, static_cast<unsigned>(n & 0xFF), static_cast<unsigned>(dev->SignalUnit(n) & 0xFF),
                 TextOr(dev->SignalName(n)), v);
  }
  for (int n = 1; n <= dev->ParamLast(); ++n) {
    double v = 0;
    if (!dev->GetParam(n, &v)) continue;
    double def = 0, lo = 0, hi = 0;
    bool const has = dev->DefParam(n, &def, &lo, &hi);
    // Only the low 6 bits of a parameter number are kept. Bit 6 marks an entry with defaults and
    // bit 7 one without. For example, parameter 3 with defaults gives 0x43, and without gives
    // 0x83.
    reply.append(QalRecord::SignalEntry, static_cast<unsigned>((n & 0x3F) | (has ? 0x40 : 0x80)),
                 static_cast<unsigned>(dev->ParamUnit(n) & 0xFF), TextOr(dev->ParamName(n)), v);
    // The defaults record directly follows the entry it belongs to.
    if (has) reply.append(QalRecord::SignalDefaults, def, lo, hi);
  }
  return nullptr;
}

qal_err ListConnections(QalSubCall& c) {
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  QalData& reply = *c.reply;
  ZelDevice* dev = RequestDevice(rq, pos);
  if (dev == nullptr) return DeviceNotFound;
  int32_t mode = 0;
  // The mode is optional and defaults to 0 when absent.
  if (pos < rq.Length()) rq.read(pos, "i", &mode);
  // Bounded by the probe limit of the device domain and by the reply's room.
  for (int n = mode == 1 ? 1 : 2; n <= ZelDevice::ConnectionProbeLast; ++n) {
    const char* name = nullptr;
    int flags = 0;
    ZelDevice* peer = dev->GetConnection(n, &name, &flags);
    // A missing name ends the list, except at connection 1, which is written with an empty name.
    if (name == nullptr && n != 1) break;
    // The loop stops while ListMargin bytes of room are still free in the reply.
    if (reply.Length() >= reply.Capacity() - ListMargin) break;
    // The peer name is empty when there is no peer, and only the low 7 bits of the flags are sent.
    reply.append(QalRecord::Connection, TextOr(name), peer != nullptr ? TextOr(peer->Name()) : "",
                 static_cast<unsigned>(flags & 0x7F));
  }
  return nullptr;
}

// The text devices give for signal -1, taken once per process from the
// first device asked.
const char* EndName(const ZelDevice& dev) {
  // The text is zero-initialised and strncpy copies at most 63 bytes, so the buffer stays
  // terminated. Every later device is compared against the first device's text.
  static char text[64];
  static std::once_flag once;
  std::call_once(once, [&dev] {
    const char* s = dev.SignalName(-1);
    strncpy(text, TextOr(s), sizeof text - 1);
  });
  return text;
}

qal_err ExtraNames(QalSubCall& c) {
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  QalData& reply = *c.reply;
  ZelDevice* dev = RequestDevice(rq, pos);
  if (dev == nullptr) return DeviceNotFound;
  const char* end = EndName(*dev);
  // Ends at the end text, a missing name, or when the next name would not
  // fit the reply.
  for (int n = 67;; ++n) {
    const char* name = dev->SignalName(n);
    if (name == nullptr || strcmp(name, end) == 0) break;
    // The +1 reserves room for the string's terminator.
    if (reply.Length() + strlen(name) + 1 > reply.Capacity()) break;
    reply.append("s", name);
  }
  return nullptr;
}

// The client a thread is resolving a name for (258/4).
thread_local const QalDataSender* tCreator = nullptr;

void Resolve(const char* name, DevCreatBuf* text, DevCreatData& r) {
  // The remote resolver is tried first. The local device lookup runs only when the record is still
  // unresolved after it.
  DevCreatData::remote_find_or_create(r, name, text);
  if (!r.unresolved()) return;
  // The loading state is sampled before FindOrCreate, which the Loading result below depends on.
  bool const loading = CfgDomain::IsLoading();
  ZelDevice* dev = ZelDevice::FindOrCreate(dstr(name));
  // An agent device is resolved again through the remote resolver under its own name, and only
  // when text is wanted. Its name is appended only if that second result is ok.
  if (dev != nullptr && ZelDevMap::IsAgentDevice(dev)) {
    if (text != nullptr) {
      DevCreatData::remote_find_or_create(r, dev->Name(), nullptr);
      if (r.ok()) text->Append(dev->Name());
    }
  } else if (dev != nullptr) {
    // A device found under a name that differs from the one asked is filled in only when text was
    // requested. Its real name is then appended so the client learns it.
    bool const same = SameName(dev->Name(), name);
    if (same || text != nullptr) {
      // A local result uses its map handle as its proxy too. The signal count and the parameter
      // count, the latter carried in code, are each cut to one byte.
      r.handle = ZelDevMap::find_or_create(dev);
      r.proxy = r.handle;
      r.signals = static_cast<uint8_t>(dev->SignalLast());
      r.code = static_cast<uint8_t>(dev->ParamLast());
      const char* own = TextOr(dev->Name());
      // For a name like "p/7/x", the first 31 characters are copied. The text before the first
      // slash ("p") and the text between the first and second slash ("7") go to the virtual node
      // lookup.
      if (strchr(own, '/') != nullptr) {
        char words[32];
        strncpy(words, own, 31);
        words[31] = 0;
        char* slash = strchr(words, '/');
        *slash = 0;
        char* address = slash + 1;
        if (char* next = strchr(address, '/')) *next = 0;
        r.vnode = DevCreatData::virtual_node_lookup(words, address);
      }
      if (!same) text->Append(own);
    }
  } else if (loading) {
    // A device not found while configuration is loading gets the Loading code. Otherwise the
    // record is left unresolved.
    r.code = DevCreatData::Loading;
  }
  // Text that overflowed the buffer marks the whole result as Failed, even when the device was
  // resolved.
  if (text != nullptr && !text->Fitted()) r.code = DevCreatData::Failed;
}

qal_err FindOrCreate(QalSubCall& c) {
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  const char* name = nullptr;
  if (!rq.read(pos, "s", &name)) return DeviceNotFound;
  int32_t want = 0;
  // Text is returned only when an int follows the name and equals 1.
  bool const wantText = pos < rq.Length() && rq.read(pos, "i", &want) && want == 1;
  DevCreatBuf text;
  DevCreatData r;
  tCreator = &c.sender;
  Resolve(name, wantText ? &text : nullptr, r);
  // A proxy is created only for ok results reached over a path other than Myself. The creator mark
  // stays set until after this, so hooks called from here see it too.
  if (r.ok() && !(r.path == QalPath::Myself))
    r.proxy = DevCreatData::find_or_create_proxy(r.path, r.handle, r.signals);
  tCreator = nullptr;
  // The path bytes are sent as a string, and only the low byte of vnode is sent.
  c.reply->append(QalRecord::DevCreat, reinterpret_cast<const char*>(r.path.Bytes()),
                  static_cast<unsigned>(r.handle), static_cast<unsigned>(r.proxy),
                  static_cast<unsigned>(r.signals), static_cast<unsigned>(r.code),
                  static_cast<unsigned>(r.vnode & 0xFF));
  // The text record is always appended, empty when no text was wanted, so the reader always finds
  // both records.
  c.reply->append(QalRecord::DevCreatText, wantText ? text.c_str() : "");
  return nullptr;
}

qal_err Subscribe(QalSubCall& c) {
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  QalSignalHandle handle = QalNoHandle;
  uint8_t sig = 0;
  if (!rq.read(pos, "wb", &handle, &sig)) return InvalidRequest;
  // Bit 7 of the signal byte is the on/off switch and the low 7 bits are the signal, matching
  // SignalSubscribe's encoding.
  return gSubscribe.load()(c.sender, handle, sig & 0x7F, (sig & 0x80) != 0);
}

constexpr QalSubCmd DevTable[] = {
    {QalZelDevSub::DeviceList, QalReply::Values, &ListDevices},
    {QalZelDevSub::SignalList, QalReply::Values, &ListSignals},
    {QalZelDevSub::ConnectionList, QalReply::Values, &ListConnections},
    {QalZelDevSub::ExtraSignalNames, QalReply::Values, &ExtraNames},
    {QalZelDevSub::FindOrCreate, QalReply::Values, &FindOrCreate},
    {QalZelDevSub::Subscribe, QalReply::Status, &Subscribe},
};

}  // namespace

// ---------------------------------------------------------------- lists in parts

bool QalListFits(QalData& reply, uint32_t entryMax) {
  // An entry fits only when length plus entryMax stays strictly below capacity. A failing call
  // appends the cut mark itself, so a caller must stop at the first false or the mark repeats.
  if (reply.Length() + entryMax < reply.Capacity()) return true;
  reply.append("b", static_cast<unsigned>(QalListCutMark));
  return false;
}

// ---------------------------------------------------------------- DevCreatBuf

DevCreatBuf::DevCreatBuf() {
  memset(m_buf, 0, sizeof m_buf);
  // Byte 79 is the fitted flag. It is set to 1 here and cleared by Append on overflow.
  m_buf[79] = 1;
}

void DevCreatBuf::Append(const char* text) {
  size_t const have = strlen(m_buf);
  size_t const add = strlen(TextOr(text));
  // On overflow the existing text stays as it was and the flag is cleared for good. A later,
  // smaller append still succeeds but cannot restore the flag.
  if (have + add > MaxText) {
    m_buf[79] = 0;
    return;
  }
  // add + 1 copies the terminator. The text ends at index MaxText at most, which leaves byte 79
  // untouched only while MaxText stays below 79.
  memcpy(m_buf + have, TextOr(text), add + 1);
}

// ---------------------------------------------------------------- DevCreatData

void DevCreatData::SetRemoteResolver(RemoteResolver hook) { gRemote.store(hook ? hook : &NoRemote); }
// Passing null restores the default hook.
void DevCreatData::SetVirtualNodeLookup(VirtualNodeLookup hook) {
  gVnode.store(hook ? hook : &NoVirtualNode);
}
void DevCreatData::SetProxyHandle(ProxyHandle hook) { gProxy.store(hook ? hook : &NoProxy); }

void DevCreatData::remote_find_or_create(DevCreatData& result, const char* name, DevCreatBuf* text) {
  gRemote.load()(result, name, text);
}
// The port and address come from splitting the device name in Resolve.
uint32_t DevCreatData::virtual_node_lookup(const char* port, const char* address) {
  return gVnode.load()(port, address);
}
uint16_t DevCreatData::find_or_create_proxy(const QalPath& path, QalSignalHandle handle,
                                            uint8_t signals) {
  return gProxy.load()(path, handle, signals);
}

// ---------------------------------------------------------------- ZelDevMap

namespace {

// The table's line in the pool listing (255/1): its full size and the
// slots in use.
usage HandleMapUsage(const void*) { return usage{ZelDevMap::Slots + 1, ZelDevMap::Used()}; }

// Listed from the first handle given on.
void RegisterHandleMap() {
  // Registered once, on the first find_or_create call, and kept for the rest of the process.
  static FreeListDiag* const diag = new FreeListDiag("qal/devmap:handle-map", 8, &HandleMapUsage);
  (void)diag;
}

}  // namespace

// A device with no handle of its own gets 0. The scan returns an existing slot for the same
// device, so repeated calls give the same handle. Otherwise the first empty slot is used, and a
// full table gives 0.
QalSignalHandle ZelDevMap::find_or_create(ZelDevice* dev) {
  if (dev == nullptr || dev->Handle() == 0) return 0;
  RegisterHandleMap();
  uint32_t const h = dev->Handle();
  std::lock_guard<Mutex> g(MapLock());
  int free = -1;
  for (unsigned i = 0; i < Slots; ++i) {
    if (gSlots[i].kind.load() == 1 && gSlots[i].device.load() == h) return HandleOf(i);
    if (free < 0 && SlotEmpty(gSlots[i])) free = static_cast<int>(i);
  }
  if (free < 0) return 0;
  gSlots[free].device.store(h);
  return HandleOf(static_cast<unsigned>(free));
}

ZelDevice* ZelDevMap::find_existing(QalSignalHandle handle, int* signal) {
  // The signal output is set from the low 5 bits before the slot is checked, so it is written even
  // when null is returned.
  if (signal != nullptr) *signal = handle & 31;
  int const slot = SlotOf(handle);
  if (slot < 0) return nullptr;
  const Slot& s = gSlots[slot];
  // A remote slot is not a device; such handles are read through remote().
  if (s.kind.load() != 1) return nullptr;
  uint32_t const h = s.device.load();
  return h != 0 ? ZelDevice::FromHandle(h) : nullptr;
}

// The record must not be null. The record is stored before kind is switched to 0, under the lock,
// and a full table gives 0.
QalSignalHandle ZelDevMap::put_remote(void* record) {
  if (record == nullptr) return 0;
  std::lock_guard<Mutex> g(MapLock());
  for (unsigned i = 0; i < Slots; ++i) {
    if (!SlotEmpty(gSlots[i])) continue;
    gSlots[i].record.store(record);
    gSlots[i].kind.store(0);
    return HandleOf(i);
  }
  return 0;
}

// Reads without the lock. Only kind 0 slots yield a record.
void* ZelDevMap::remote(QalSignalHandle handle) {
  int const slot = SlotOf(handle);
  if (slot < 0 || gSlots[slot].kind.load() != 0) return nullptr;
  return gSlots[slot].record.load();
}

// Only remote slots are released. No function here clears a local device slot once filled.
void ZelDevMap::free_remote(QalSignalHandle handle) {
  int const slot = SlotOf(handle);
  if (slot < 0) return;
  std::lock_guard<Mutex> g(MapLock());
  if (gSlots[slot].kind.load() != 0) return;
  // Setting kind back to 1 while device is still 0 makes the slot empty again.
  gSlots[slot].kind.store(1);
  gSlots[slot].record.store(nullptr);
}

// Counts both local and remote slots.
unsigned ZelDevMap::Used() {
  std::lock_guard<Mutex> g(MapLock());
  unsigned n = 0;
  for (const Slot& s : gSlots) n += SlotEmpty(s) ? 0 : 1;
  return n;
}

void ZelDevMap::SetAgentTest(AgentTest test) { gAgent.store(test ? test : &NoAgent); }
// A null device is false without calling the hook.
bool ZelDevMap::IsAgentDevice(const ZelDevice* dev) { return dev != nullptr && gAgent.load()(dev); }
void ZelDevMap::SetSubscribe(SubscribeFn fn) { gSubscribe.store(fn ? fn : &NoSubscribe); }

// ---------------------------------------------------------------- commands

qal_err QalZelPriCmd::ExecuteRequest(QalDataSender& sender, const QalData& request) {
  // The sub-command in the request selects a handler from PriTable.
  return QalSubDispatch(PriTable, sender, request);
}

bool QalZelPriCmd::Install() { return QalCmdBaseT<QalFamily::ZelPriCmd>::Install(&QalZelPriCmd::ExecuteRequest, 1); }

qal_err QalZelDevCmd::ExecuteRequest(QalDataSender& sender, const QalData& request) {
  return QalSubDispatch(DevTable, sender, request);
}

bool QalZelDevCmd::Install() { return QalCmdBaseT<QalFamily::ZelDevCmd>::Install(&QalZelDevCmd::ExecuteRequest, 0); }

// Outside a 258/4 resolve, creation is always allowed. During one, it is refused on an endpoint
// with the same network port as the asking client.
bool QalZelDevCmd::CreateAllowed(const QalDataSender& endpoint) {
  const QalDataSender* creator = tCreator;
  if (creator == nullptr) return true;
  return !(creator->NetworkPort() == endpoint.NetworkPort().c_str());
}

// Refused only when both the network port and the peer address match the asking client. A missing
// or empty address allows it.
bool QalZelDevCmd::ResolveAllowed(const QalDataSender& connection) {
  const QalDataSender* creator = tCreator;
  if (creator == nullptr) return true;
  const QalName* asking = creator->PeerAddress();
  const QalName* peer = connection.PeerAddress();
  if (asking == nullptr || peer == nullptr || asking->c_str()[0] == 0) return true;
  return !(creator->NetworkPort() == connection.NetworkPort().c_str() && *asking == peer->c_str());
}

// ---------------------------------------------------------------- proxy hooks

namespace {

// Default agent conversions: no handle and no device.
QalSignalHandle NoAgentHandle(const ZelDevice*) { return 0; }
ZelDevice* NoAgentDevice(QalSignalHandle) { return nullptr; }
std::atomic<ZelDevMap::AgentToHandleFn> gAgentTo{&NoAgentHandle};
std::atomic<ZelDevMap::AgentFromHandleFn> gAgentFrom{&NoAgentDevice};

}  // namespace

void ZelDevMap::SetAgentHandles(AgentToHandleFn to, AgentFromHandleFn from) {
  gAgentTo.store(to != nullptr ? to : &NoAgentHandle);
  gAgentFrom.store(from != nullptr ? from : &NoAgentDevice);
}
// A null device gives 0 without calling the hook.
QalSignalHandle ZelDevMap::AgentDeviceToHandle(const ZelDevice* dev) {
  return dev != nullptr ? gAgentTo.load()(dev) : 0;
}
ZelDevice* ZelDevMap::AgentDeviceFromHandle(QalSignalHandle handle) { return gAgentFrom.load()(handle); }

// ---------------------------------------------------------------- client calls

bool QalZelPriCmd::ReadSignal(const QalPath& path, const char* device, unsigned index, double* value) {
  // Sends the Read sub-command, device name and index byte. An error or a NaN result counts as no
  // value.
  QalNum n;
  qal_err const err = QalCmdBaseT<QalFamily::ZelPriCmd>::Execute(path, &n, "bsb", QalZelPriSub::Read,
                                                                 TextOr(device), index & 0xFFu);
  if (err != nullptr || n.IsNaN()) return false;
  if (value != nullptr) *value = n.as_real();
  return true;
}

qal_err QalZelPriCmd::WriteSignal(const QalPath& path, const char* device, unsigned index, double value,
                                  CompactGlobalTime time) {
  using Cmd = QalCmdBaseT<QalFamily::ZelPriCmd>;
  QalNum n;
  // The time word is sent only when valid; the server otherwise stamps the write with its own
  // clock.
  if (time.IsValid())
    return Cmd::Execute(path, &n, "bsbrw", QalZelPriSub::Write, TextOr(device), index & 0xFFu, value,
                        static_cast<unsigned>(time.Raw()));
  return Cmd::Execute(path, &n, "bsbr", QalZelPriSub::Write, TextOr(device), index & 0xFFu, value);
}

qal_err QalZelPriCmd::WriteSignal(const DevCreatData& record, int signal, double value, CompactGlobalTime time,
                                  bool noReply) {
  using Cmd = QalCmdBaseT<QalFamily::ZelPriCmd>;
  if (record.handle == 0) return "invalid handle";
  // The signal is added into the handle's low bits and masked to 16 bits. For example, handle 96
  // with signal 3 sends 99, which is slot 2, signal 3. With noReply a null result is passed.
  unsigned const h = static_cast<unsigned>((record.handle + signal) & 0xFFFF);
  QalNum n;
  QalNum* want = noReply ? nullptr : &n;
  if (time.IsValid())
    return Cmd::Execute(record.path, want, "bwrw", QalZelPriSub::WriteByHandle, h, value,
                        static_cast<unsigned>(time.Raw()));
  return Cmd::Execute(record.path, want, "bwr", QalZelPriSub::WriteByHandle, h, value);
}

bool QalZelPriCmd::ReadDrops(const QalPath& path, const char* device, unsigned index, uint32_t* mark,
                             uint32_t* drops) {
  QalRes res = QalCmdBaseT<QalFamily::ZelPriCmd>::Execute(path, "bsb", QalZelPriSub::Drops, TextOr(device),
                                                          index & 0xFFu);
  if (!res.valid()) return false;
  // The reply is read from offset 1. Both mark and drops must be non-null.
  uint32_t pos = 1;
  uint32_t m = 0, d = 0;
  if (!res.data().read(pos, "uu", &m, &d)) return false;
  *mark = m;
  *drops = d;
  return true;
}

uint32_t QalZelPriCmd::NodeMark() {
  // Drawn once per process; a random 0 becomes 1.
  static uint32_t const mark = [] {
    std::random_device rd;
    uint32_t m = rd();
    // 0 stands for "not known" on the asking side.
    return m != 0 ? m : 1u;
  }();
  return mark;
}

qal_err QalZelDevCmd::FindOrCreateDevice(const QalPath& path, const char* name, DevCreatData& result,
                                         DevCreatBuf* text) {
  // The result is reset first, so every failure path leaves a default record.
  result = DevCreatData();
  QalRes res = QalCmdBaseT<QalFamily::ZelDevCmd>::Execute(path, "bsi", QalZelDevSub::FindOrCreate,
                                                          TextOr(name), text != nullptr ? 1 : 0);
  if (!res.valid()) return res.error() != nullptr ? res.error() : qal_err("invalid reply");
  const QalData& r = res.data();
  uint32_t pos = 1;
  const char* hops = nullptr;
  uint16_t handle = 0, proxy = 0;
  uint8_t signals = 0, code = 0, vnode = 0;
  if (!r.read(pos, QalRecord::DevCreat, &hops, &handle, &proxy, &signals, &code, &vnode))
    return "invalid reply";
  const char* created = nullptr;
  // The text record is read without a check. If it is missing while text is wanted, the result
  // becomes Failed below.
  r.read(pos, QalRecord::DevCreatText, &created);
  result.path = QalPath(reinterpret_cast<const uint8_t*>(hops), 0);
  result.handle = handle;
  result.proxy = proxy;
  result.signals = signals;
  result.code = code;
  result.vnode = vnode;
  if (text != nullptr) {
    if (created == nullptr) {
      result.code = DevCreatData::Failed;
    } else {
      text->Append(created);
      if (!text->Fitted()) result.code = DevCreatData::Failed;
    }
  }
  return nullptr;
}

QalRes QalZelDevCmd::ListSignals(const QalPath& path, const char* name) {
  return QalCmdBaseT<QalFamily::ZelDevCmd>::Execute(path, "bs", QalZelDevSub::SignalList, TextOr(name));
}

QalRes QalZelDevCmd::ListConnections(const QalPath& path, const char* name, bool all) {
  return QalCmdBaseT<QalFamily::ZelDevCmd>::Execute(path, "bsi", QalZelDevSub::ConnectionList, TextOr(name),
                                                    all ? 1 : 0);
}

qal_err QalZelDevCmd::SignalSubscribe(uint8_t server, QalSignalHandle handle, int signal, bool on) {
  // The signal must fit in 7 bits because bit 7 carries on/off. The path is the single server hop
  // followed by 0.
  if (signal < 0 || signal >= 128) return "invalid signal!";
  uint8_t const hop[2] = {server, 0};
  QalNum n;
  return QalCmdBaseT<QalFamily::ZelDevCmd>::Execute(QalPath(hop, 0), &n, "bwb", QalZelDevSub::Subscribe,
                                                    static_cast<unsigned>(handle),
                                                    static_cast<unsigned>(signal | (on ? 0x80 : 0)));
}

// ---------------------------------------------------------------- requester

namespace {
// The innermost QalRequester on this thread.
thread_local const QalRequester* tRequester = nullptr;
}  // namespace

// The constructor pushes this requester and keeps the outer one. The destructor pops back to it,
// so nested requesters unwind in reverse order.
QalRequester::QalRequester(QalDataSender& sender)
    : m_client(QalClientConnection::LookUp(sender)), m_outer(tRequester) {
  tRequester = this;
}

QalRequester::~QalRequester() { tRequester = m_outer; }

const QalRequester* QalRequester::Current() { return tRequester; }
