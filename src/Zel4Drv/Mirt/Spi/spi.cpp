/*
 * Runs one SPI loop of the FPGA through a register window: the constructor tries to start it at
 * once, and afterwards a state machine in the job (Disconnected, Init, InitOK, Connected) restarts
 * it whenever LoopReset puts it back to Disconnected. Node entries are read from the node table
 * whose address is cached in table. Each ZelSpi device follows one node: its periodic check looks
 * the node up by type and occurrence, sets its enable bit and online state, and resets the loop
 * when the node fails. SpiNodeManager turns configuration lines into such devices, resetting and
 * retrying the loop through the timeout handler. SpiCmd shows or resets loops from the shell.
 */
#include "Zel4Drv/Mirt/Spi/spi.h"

#include <cstdlib>
#include <cstring>

#include "OS/clock.h"
#include "OS/log.h"
#include "Zel4/Dev/zeldomain.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4Drv/Bsp/bsp.h"
#include "lib/core/lang/lang_str.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {

// The index of each name is its SpiType value, which GetType returns and GetTypeName uses as an
// index; kStateNames is indexed by SpiState in the same way.
const char* const kTypeNames[] = {"Undef", "Horv", "Gosk", "Wolb", "Fenk", "Kasp", "Rulp", "Luzk"};
const char* const kStateNames[] = {"Disconnected", "Init", "InitFailed", "InitOK", "Connected"};
constexpr unsigned kTypeCount = sizeof kTypeNames / sizeof kTypeNames[0];

// Largest node count taken from the count register: a table longer than
// the loop's 16 enable bits cannot be.
constexpr unsigned kMaxNodes = 16;

// The LED pattern of a loop that is starting or was reset.
constexpr uint16_t kPulseMs = 1000;

// Copies at most kNameMax characters plus the terminator, so to must hold kNameMax + 1 bytes; a
// null source gives an empty name.
void CopyName(char* to, const char* from) {
  std::snprintf(to, Spi::kNameMax + 1, "%s", from != nullptr ? from : "");
}

// 0 when the board support gives no MAC id function.
int MacId() { return bsp.devnet_macid != nullptr ? bsp.devnet_macid() : 0; }

}  // namespace

// ---------------------------------------------------------------- registers

uint16_t SpiLoop::Read(unsigned reg) const {
  // Registers are 16-bit words at off + 2 * reg bytes: reg 3 is at off + 6. With no window or a
  // failed read the result is 0, which reads as a stopped loop with no nodes and no table.
  uint16_t v = 0;
  if (win == nullptr || !win->Read16(off + 2 * reg, &v)) return 0;
  return v;
}

void SpiLoop::Write(unsigned reg, uint16_t value) const {
  if (win != nullptr) win->Write16(off + 2 * reg, value);
}

void SpiLoop::Modify(unsigned reg, uint16_t clear, uint16_t set) const {
  if (win != nullptr) win->Modify16(off + 2 * reg, clear, set);
}

// Offset 0 marks the empty node that FindNode returns, so each of its words reads 0.
uint16_t SpiNode::Word(unsigned n) const {
  uint16_t v = 0;
  if (win == nullptr || off == 0 || !win->Read16(off + 2 * n, &v)) return 0;
  return v;
}

// ---------------------------------------------------------------- Spi

Spi::Spi(const char* n, zelplat::RegWindow* w, uint32_t loopBlockByteOffset, unsigned inOffset,
         LED& status, LED& run, bool retryFlag)
    : AlarmJob(AlarmJobPriLo, "Spi"),
      inputOffset(inOffset),
      retry(retryFlag),
      win(w),
      regs(w, loopBlockByteOffset),
      statusLed(status),
      runLed(run) {
  // CheckSpi blocks for up to kCheckMs before the constructor returns.
  CopyName(name, n);
  CheckSpi();
}

// Cancels a pending step of the job.
Spi::~Spi() { Cancel(0); }

// Negative values and values past SpiConnected give "Unknown" instead of reading outside the
// table.
const char* Spi::GetStateName(SpiState s) {
  return s >= 0 && s <= SpiConnected ? kStateNames[s] : "Unknown";
}

// The match ignores case; a null or unknown name gives SpiUndef, 0.
SpiType Spi::GetType(const char* typeName) {
  if (typeName == nullptr) return SpiUndef;
  for (unsigned t = 0; t < kTypeCount; ++t)
    if (_stricmp(typeName, kTypeNames[t]) == 0) return static_cast<SpiType>(t);
  return SpiUndef;
}

// A type past the table reads as "Undef".
const char* Spi::GetTypeName(SpiType type) { return type < kTypeCount ? kTypeNames[type] : kTypeNames[0]; }

void Spi::CacheTable() {
  // Bit 0 of the register is cleared: 0x0243 is kept as 0x0242. The atomic store lets other
  // threads' TableAddress see the new value.
  uint32_t t = regs.Read(spireg::kTable) & ~1u;
  table.store(t, std::memory_order_release);
}

// The run request for at most one second: a loop without nodes never
// reports running, and the caller (the bring-up) must go on.
void Spi::CheckSpi() {
  uint32_t const start = linuxHlpClockMs();
  bool running = false;
  for (;;) {
    // The run request is written only when the control register does not already show it.
    uint16_t c = regs.Read(spireg::kControl);
    if ((c & spireg::kRunRequest) == 0) {
      regs.Write(spireg::kControl, spireg::kRunRequest);
      c = regs.Read(spireg::kControl);
    }
    if (c & spireg::kRunning) {
      running = true;
      break;
    }
    // The unsigned difference stays right when the millisecond clock wraps between the two reads.
    if (linuxHlpClockMs() - start >= kCheckMs) break;
    linuxHlpSleep(kCheckStepMs);
  }
  // On success the loop goes straight to Connected, skipping Init and InitOK. On failure it is
  // left InitFailed with the control register cleared; the job does nothing there, so only a
  // LoopReset starts it again.
  if (running) {
    std::printf("%s OK (%ums)\n", name, static_cast<unsigned>(linuxHlpClockMs() - start));
    state.store(SpiConnected, std::memory_order_release);
    statusLed.set(false);
    runLed.pulse(kPulseMs, kPulseMs);
    CacheTable();
  } else {
    std::printf("%s no nodes found\n", name);
    state.store(SpiInitFailed, std::memory_order_release);
    regs.Write(spireg::kControl, 0);
  }
}

// Each step moves the state on only from the state it found: a LoopReset
// from another thread in between (a node check, the shell) wins, and its
// own arming of the job starts the sequence again.
void Spi::StartJob() {
  // s is the state this step started from; each compare_exchange below moves on only if it is
  // still that state.
  SpiState s = GetState();
  switch (s) {
    case SpiDisconnected: {
      bool taken = false;
      // Up to kRunTries writes, 1 ms apart, until the control register reads back the request.
      for (int i = 0; i < kRunTries; ++i) {
        regs.Write(spireg::kControl, spireg::kRunRequest);
        if (regs.Read(spireg::kControl) & spireg::kRunRequest) {
          taken = true;
          break;
        }
        linuxHlpSleep(1);
      }
      // The next step finds the loop not running and resets it again.
      if (!taken) Log::Msg(Log::Error, "SPI", "%s: run request not taken by the FPGA", name);
      // The next step is armed only if no reset came in between; such a reset arms its own step.
      if (state.compare_exchange_strong(s, SpiInit, std::memory_order_acq_rel)) Set(linuxHlpClockMs() + kStepMs);
      break;
    }
    case SpiInit:
      // Still not running after kStepMs: the loop is marked failed with the status LED on and the
      // node count cleared, and LoopReset, which acts on InitFailed, puts it back to Disconnected,
      // so a loop without nodes keeps cycling through the steps.
      if ((regs.Read(spireg::kControl) & spireg::kRunning) == 0) {
        if (!state.compare_exchange_strong(s, SpiInitFailed, std::memory_order_acq_rel)) break;
        statusLed.set(true);
        regs.Write(spireg::kCount, 0);
        LoopReset(nullptr);
      } else {
        if (!state.compare_exchange_strong(s, SpiInitOK, std::memory_order_acq_rel)) break;
        statusLed.pulse(kPulseMs, kPulseMs);
        // A table address already cached is kept.
        if (TableAddress() == 0) CacheTable();
        Set(linuxHlpClockMs() + kStepMs);
      }
      break;
    // The last step posts the start event with the loop name and MAC id.
    case SpiInitOK:
      if (!state.compare_exchange_strong(s, SpiConnected, std::memory_order_acq_rel)) break;
      statusLed.set(false);
      runLed.pulse(kPulseMs, kPulseMs);
      ZelElog::Send(ZelElog::Info, ZelElog::SpiLoopStarted, "si", name, MacId());
      break;
    // The job has nothing to do in these states; leaving them takes a LoopReset.
    case SpiInitFailed:
    case SpiConnected:
      break;
  }
}

void Spi::LoopReset(const char* reason) {
  SpiState const s = GetState();
  // Disconnected and Init mean a restart is already under way, so the call does nothing.
  if (s == SpiDisconnected || s == SpiInit) return;
  // The event is posted only when a running loop is reset for a named reason, the device name
  // passed by ZelSpi::CheckState; resets with nullptr post nothing.
  if (s == SpiConnected && reason != nullptr) {
    ZelElog::Send(ZelElog::Error, ZelElog::SpiLoopReset, "sis", reason, MacId(), " ");
    statusLed.pulse(kPulseMs, kPulseMs);
  }
  runLed.set(false);
  regs.Write(spireg::kControl, 0);
  regs.Write(spireg::kTable, 0);
  state.store(SpiDisconnected, std::memory_order_release);
  Set(linuxHlpClockMs() + kStepMs);
}

SpiNode Spi::FindNode(const char* typeName, unsigned n) const {
  uint32_t const t = TableAddress();
  // A node is looked up only while the loop runs, the table register is non-zero and an address is
  // cached.
  if ((regs.Read(spireg::kControl) & spireg::kRunning) != 0 && regs.Read(spireg::kTable) != 0 && t != 0) {
    SpiType const type = GetType(typeName);
    unsigned count = regs.Read(spireg::kCount);
    // The count register is clamped to 16 entries.
    if (count > kMaxNodes) count = kMaxNodes;
    unsigned seen = 0;
    // n counts matches of the type from 1: with nodes of the type at entries 0 and 2, n = 2
    // returns entry 2 and n = 0 matches none. Entries are 2 * kEntryWords bytes apart.
    for (unsigned i = 0; i < count; ++i) {
      SpiNode node(win, t + i * 2 * spireg::kEntryWords);
      if (node.TypeCode() == type && ++seen == n) return node;
    }
  }
  Log::Msg(Log::Debug, "SPI", "Spi::FindNode() !found");
  return SpiNode();
}

void Spi::NodeEnable(const SpiNode& node) {
  if (!node) return;
  unsigned const a = node.Address();
  // Address a sets enable bit a - 1: address 3 sets 0x0004. Addresses outside 1-16 leave the mask
  // as it is, while the LEDs change all the same.
  if (a >= 1 && a <= 16) regs.Modify(spireg::kEnable, 0, static_cast<uint16_t>(1u << (a - 1)));
  statusLed.set(false);
  runLed.set(true);
}

void Spi::NodeDisable(const SpiNode& node) {
  if (!node) return;
  unsigned const a = node.Address();
  // Clears the same bit NodeEnable sets; an empty node changes nothing.
  if (a >= 1 && a <= 16) regs.Modify(spireg::kEnable, static_cast<uint16_t>(1u << (a - 1)), 0);
}

void Spi::ShowState(FILE* out) const {
  std::fprintf(out, "%s state: '%s'\n", name, GetStateName(GetState()));
  unsigned count = regs.Read(spireg::kCount);
  uint32_t const t = TableAddress();
  if (count != 0 && t != 0) {
    // At most 16 entries are printed, as in FindNode.
    if (count > kMaxNodes) count = kMaxNodes;
    uint16_t const mask = regs.Read(spireg::kEnable);
    std::fprintf(out, "Nodes connected to %s:\n", name);
    for (unsigned i = 0; i < count; ++i) {
      SpiNode node(win, t + i * 2 * spireg::kEntryWords);
      std::fprintf(out, "Node address: %d  Type: %s  Ver: %d.%d  Enabled: %d\n", static_cast<int>(node.Address()),
                   GetTypeName(static_cast<SpiType>(node.TypeCode())), static_cast<int>(node.VersionMajor()),
                   static_cast<int>(node.VersionMinor()), (mask >> i) & 1);
    }
  } else {
    std::fprintf(out, "No nodes found on %s\n", name);
  }
}

// ---------------------------------------------------------------- ZelSpi

namespace {

// A getter of one field of the node's entry (F takes the node); nothing
// while the node has no entry.
template <auto F>
bool SpiNodeField(const ZelDevice& d, double* v) {
  // F picks one field of the node; the result goes out as unsigned.
  SpiNode const n = static_cast<const ZelSpi&>(d).Node();
  if (!n) return false;
  ZelDevice::PutValue(v, static_cast<unsigned>(F(n)));
  return true;
}


}  // namespace

ZelSpi::ZelSpi(const dstr& n, int signalLast, int paramLast, unsigned idx, Spi* l, const char* type,
               const SpiNode& node)
    : ZelDevice(n, true, signalLast, paramLast),
      loop(l),
      index(idx),
      entry(node.Offset()),
      data(node.DataOffset()) {
  CopyName(typeName, type);
}

ZelSpi::~ZelSpi() {
  Unlist();
}

void ZelSpi::OnWhole() {
  // The periodic check starts only once the device is whole, and before the base's OnWhole runs.
  Show();
  SetPeriod(kCheckPeriodMs);
  ZelDevice::OnWhole();
}

const ZelDeviceTables& ZelSpi::ClassTables() {
  using N = const SpiNode&;
  // Signal 1 has no accessors in this row.
  static constexpr ZelSignalSpec signals[] = {
      {1, "Enable", kUnitBoolean, ZelAccess::ReadWrite},
      {2, "Connect", kUnitBoolean, ZelAccess::Read, {ZelCall<&ZelSpi::Online>::Get}},
      {3, "NodeAddr", kUnitInteger, ZelAccess::Read, {SpiNodeField<[](N n) { return n.Address(); }>}},
      {4, "NodeId", kUnitInteger, ZelAccess::Read, {SpiNodeField<[](N n) { return n.TypeCode(); }>}},
      {5, "TxWord", kUnitInteger, ZelAccess::Read, {SpiNodeField<[](N n) { return n.TxWord(); }>}},
      {6, "RxWord", kUnitInteger, ZelAccess::Read, {SpiNodeField<[](N n) { return n.RxWord(); }>}},
      {7, "DataPointer", kUnitHexWord, ZelAccess::Read, {SpiNodeField<[](N n) { return n.Word(2); }>}},
      {8, "ComCounter", kUnitInteger, ZelAccess::Read, {SpiNodeField<[](N n) { return n.ComCounter(); }>}},
      {9, "ComStatus", kUnitInteger, ZelAccess::Read, {SpiNodeField<[](N n) { return n.ComStatus(); }>}},
      {10, "ErrCounter", kUnitInteger, ZelAccess::Read, {SpiNodeField<[](N n) { return n.ErrCounter(); }>}},
      {11, "MasterErrCounter", kUnitInteger, ZelAccess::Read,
       {SpiNodeField<[](N n) { return n.MasterErrCounter(); }>}},
      {12, "NodeErrCounter", kUnitInteger, ZelAccess::Read, {SpiNodeField<[](N n) { return n.NodeErrCounter(); }>}},
  };
  static const ZelDeviceTables tables{signals, {}, &ZelDevice::ClassTables()};
  return tables;
}

const char* ZelSpi::PortType() const { return "Serial Peripheral Interface (SPI)"; }
const char* ZelSpi::PortName() const { return loop->GetName(); }
const char* ZelSpi::VendorName() const { return "ZEL I/O modules"; }

ZelVirtualNode::Version ZelSpi::DeviceVersion() const {
  // Entry word 6 is reported as the major version; the other parts are 0.
  return {{Node().Word(6), 0, 0, 0}};
}


void ZelSpi::CheckState(int32_t) {
  bool const online = Online();
  SpiState const st = loop->GetState();
  // Only InitOK and Connected can carry an online node.
  bool candidate = st > SpiInitFailed;
  if (!online && candidate) {
    // The device's index + 1 is the occurrence of its type to look for. After the first check a
    // found node's offset is stored into entry, and in Connected UpdateNodeInfo decides whether
    // the node can go online.
    SpiNode found = loop->FindNode(typeName, index + 1);
    if (!found) {
      candidate = false;
    } else if (!firstCheck) {
      found = loop->FindNode(typeName, index + 1);
      entry.store(found.Offset(), std::memory_order_release);
      if (st == SpiConnected) candidate = UpdateNodeInfo();
    }
  }
  // While the loop is still in InitOK no device goes online; one whose node is missing resets the
  // loop with its name.
  if (st == SpiInitOK) {
    if (!candidate) loop->LoopReset(Name());
    candidate = false;
  } else if (candidate) {
    SpiNode const n = Node();
    // Either error counter above kMaxErrors keeps or takes the node offline.
    candidate = n && n.MasterErrCounter() <= kMaxErrors && n.NodeErrCounter() <= kMaxErrors;
  }
  // The first check always applies one of the branches. Going offline clears the node's enable bit
  // and resets the whole loop, so one failing node restarts every node of the loop.
  if (candidate != online || firstCheck) {
    if (!candidate) {
      flags.fetch_or(kFlagOffline, std::memory_order_acq_rel);
      loop->NodeDisable(Node());
      SetOnline(false);
      loop->LoopReset(Name());
    } else {
      flags.fetch_and(~kFlagOffline, std::memory_order_acq_rel);
      loop->NodeEnable(Node());
      SetOnline(true);
    }
  }
  firstCheck = false;
}

// ---------------------------------------------------------------- SpiNodeManager

namespace {

dstr ManagerName(Spi* loop, const char* typeName) {
  char buf[64];
  // "<loop>/<type>", cut to 63 characters.
  std::snprintf(buf, sizeof buf, "%s/%s", loop->GetName(), typeName);
  return dstr(buf);
}

}  // namespace

SpiNodeManager::SpiNodeManager(const char* type, Spi* l) : ZelFxDevManager(nullptr), loop(l) {
  CopyName(typeName, type);
  CtorFinalize(ManagerName(l, type).c_str(), false);
}

SpiNodeManager::~SpiNodeManager() = default;

dstr SpiNodeManager::InstanceName(unsigned index) const {
  char buf[40];
  // The manager's name followed by index + 1: index 0 gives the name with 1 appended.
  std::snprintf(buf, sizeof buf, "%s%u", Name(), index + 1);
  return dstr(buf);
}

ZelSpi* SpiNodeManager::FindInstance(unsigned index) const {
  dstr const want = InstanceName(index);
  // Case-insensitive search of the manager's list of nodes.
  for (ZelSpi* d = head.load(std::memory_order_acquire); d != nullptr; d = d->NextOfManager())
    if (_stricmp(d->Name(), want.c_str()) == 0) return d;
  return nullptr;
}

void SpiNodeManager::AddNode(ZelSpi* node) {
  // The new node goes in front of the list.
  node->SetNextOfManager(head.load(std::memory_order_acquire));
  head.store(node, std::memory_order_release);
}

ZelSpi* SpiNodeManager::AllocateNode(unsigned index, unsigned count) {
  // Only a lookup of an existing instance; with a non-zero count the result is nullptr.
  return count == 0 ? FindInstance(index) : nullptr;
}

ZelDevice* SpiNodeManager::TryCreate(unsigned index, const char* rest, const dstr& line) {
  // Without text after the number the line names the node itself, which must already exist.
  if (rest == nullptr) return AllocateNode(index, 0);
  bool allocated = false;
  ZelSpi* node = FindInstance(index);
  if (node == nullptr) {
    AllocateNode(index, 0);
    node = FindInstance(index);
    allocated = node != nullptr;
  }
  if (node == nullptr) return nullptr;
  // The node device gets the whole line to make the device it names.
  ZelDevice* dev = node->Create(line);
  if (dev == nullptr && allocated) {
    // The line may name a device that another manager makes on the new node.
    dev = ZelFxDevManager::Find(line);
  }
  return dev;
}

ZelDevice* SpiNodeManager::Create(const dstr& line) {
  const char* p = line.c_str();
  // The line must start with the manager's name and go on with a node number of 1 or more; when
  // CutLong reports 1, the number must be followed by '/' and the text after it is passed on, else
  // rest stays null. Node number 2 is index 1 in TryCreate.
  if (p == nullptr || CutMask(p, Name()) != 1) return nullptr;
  unsigned n = 0;
  int const got = CutLong(p, n);
  if (got == 0 || n == 0) return nullptr;
  const char* rest = nullptr;
  if (got == 1) {
    if (*p != '/') return nullptr;
    rest = p + 1;
  }
  // Kept, cut to its buffer, for the messages of the timeout handler.
  std::snprintf(lastLine, sizeof lastLine, "%s", line.c_str());
  char text[80];
  int retries = 0;
  for (;;) {
    ZelDevice* dev = nullptr;
    // A failed loop is reset so that its job starts it again.
    if (loop->GetState() == SpiInitFailed) loop->LoopReset(nullptr);
    // Devices are made only while the loop is in InitOK or Connected.
    if (loop->GetState() >= SpiInitOK) dev = TryCreate(n - 1, rest, line);
    if (dev != nullptr) {
      // After at least one retry the handler is told with code 0 that the node was found.
      if (retries > 0) {
        TimeoutHandlerFn const h = TimeoutHandler();
        std::snprintf(text, sizeof text, "[spi '%s'] %s", lastLine, "established");
        if (h != nullptr) h(0, text);
      }
      return dev;
    }
    // Loops made without retry give up after the first failed try; with retry each try resets the
    // loop, and the handler, called with -1, decides whether to wait on; no handler ends the
    // search.
    if (!loop->Retry()) return nullptr;
    loop->LoopReset(nullptr);
    TimeoutHandlerFn const h = TimeoutHandler();
    std::snprintf(text, sizeof text, "[spi '%s'] %s", lastLine, "searching");
    if (h == nullptr || !h(-1, text)) return nullptr;
    ++retries;
  }
}

// ---------------------------------------------------------------- SpiCmd

SpiCmd::SpiCmd(int n, Spi* const* list) : UserCmd("spi", "state [<spinumber>]") {
  // Null entries are skipped and the rest packed from index 0, so shell loop numbers count only
  // loops that exist; at most kMaxLoops are kept.
  for (int i = 0; i < n && i < kMaxLoops && list != nullptr; ++i)
    if (list[i] != nullptr) loops[count++] = list[i];
}

void SpiCmd::ExtendedHelp(FILE* out) {
  std::fputs("ex. of usage:\n", out);
  std::fputs("spi state - Displays SPI state and nodes on all buses\n", out);
}

namespace {

// Loop number 1..count from a word; 0 when it is none.
int LoopNumber(const char* word, int count) {
  int64_t n = 0;
  // Accepts only whole numbers from 1 to count: "2" with one loop gives 0.
  return ParseWhole(word, 1, count, &n) == NumWord::Ok ? static_cast<int>(n) : 0;
}

}  // namespace

int SpiCmd::Execute(TokenList& words, FILE*, FILE* out) {
  // words[1] is the service, words[2] the optional loop number.
  const char* sub = words[1];
  if (sub == nullptr) {
    ExtendedHelp(out);
    return CMD_MISSING_PARAM;
  }
  const char* num = words[2];
  if (_stricmp(sub, "state") == 0) {
    if (num == nullptr) {
      for (int i = 0; i < count; ++i) {
        loops[i]->ShowState(out);
        std::fputs("\n", out);
      }
      return CMD_OK;
    }
    int const n = LoopNumber(num, count);
    if (n == 0) {
      std::fprintf(out, "Illegal parameter '%s'\n", escaped_str(num).c_str());
      return CMD_ILLEGAL_PARAM;
    }
    loops[n - 1]->ShowState(out);
    return CMD_OK;
  }
  if (_stricmp(sub, "reset") == 0) {
    if (num == nullptr) {
      std::fputs("Missing parameter\n", out);
      return CMD_MISSING_PARAM;
    }
    int const n = LoopNumber(num, count);
    if (n == 0) {
      std::fprintf(out, "Illegal parameter '%s'\n", escaped_str(num).c_str());
      return CMD_ILLEGAL_PARAM;
    }
    // A reset from the shell posts no event, as reason is nullptr.
    loops[n - 1]->LoopReset(nullptr);
    return CMD_OK;
  }
  std::fprintf(out, "Unknown service '%s'\n", escaped_str(sub).c_str());
  return CMD_ILLEGAL_PARAM;
}
