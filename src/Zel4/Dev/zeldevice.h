// Root of every process object: a named device with numbered signals,
// parameters and connections, kept in one global registry sorted by name
// (ignoring case), plus the observers of device creation and parameter
// changes and the 32-bit handle table through which devices travel in wire
// layouts and events.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "Zel4/Dev/zelcodes.h"
#include "Zel4/Dev/zeldevtable.h"
#include "filters/filter.h"
#include "lib/core/lang/dstr.h"
#include "lib/core/sys/whole.h"

class DigitalFilter;
class ZelDevice;

// Observer of device creation and parameter changes. Observers join a global
// list at its head once their most-derived constructor has finished (the
// newest is told first; a half-built observer is never told) and leave it
// when destroyed; the destructor waits until no notification runs. A device
// joins when it is published (ZelDevice::Make); any other observer calls
// JoinObservers last in its most-derived constructor.
// Notifications run under the observer mutex in the thread that created the
// device or changed the parameter: an observer may create devices itself, but
// must not wait for another thread that does.
class ZelDevEvent {
 public:
  ZelDevEvent() = default;
  virtual ~ZelDevEvent();
  ZelDevEvent(ZelDevEvent const&) = delete;
  ZelDevEvent& operator=(ZelDevEvent const&) = delete;

  virtual void OnDevCreated(const ZelDevice* dev);
  virtual void OnParamChanged(const ZelDevice* dev, int par, double value);

  // Call every observer in list order.
  static void NotifyDevCreated(const ZelDevice* dev);
  static void NotifyParamChanged(const ZelDevice* dev, int par, double value);

  // Joins the list (once; later calls do nothing).
  void JoinObservers();

 private:
  ZelDevEvent* next = nullptr;
  bool joined = false;  // under the observer mutex
};

class ZelDevice {
 public:
  // Longest device name the registry takes: look-ups compare at most this
  // many characters, so a longer name could never be found and is refused.
  static constexpr unsigned NameMax = 63;
  // Highest connection number probed by ConnectionNumber and by every walk
  // of a device's connections.
  static constexpr int ConnectionProbeLast = 64;
  // Longest chain of devices followed through connections: reads through
  // inputs, the resource tree ("sr") and the problem description ("why").
  // A configuration that connects devices in a circle must not run a thread
  // out of stack or for ever.
  static constexpr int ChainMax = 32;
  // Connection number markers.
  static constexpr uint32_t ConnSide = 0x80000000u;    // mirror or refresh peer
  static constexpr uint32_t ConnOwnerReq = 0x40000000u;  // take the caller as owner

  // No constructor publishes: a device is registered, joins its lists and
  // is told to the observers only when Make has built the whole object
  // (Publish). A trailing "~" is not part of the name. An empty name gives
  // "-" (never registered).
  ZelDevice(const dstr& name, bool fixed, int signalLast, int paramLast);
  // Name "-", no signals, fixed, never registered.
  explicit ZelDevice(int paramLast);
  // Does not unlink the device: Retire (Destroy) must have done that.
  virtual ~ZelDevice();
  ZelDevice(ZelDevice const&) = delete;
  ZelDevice& operator=(ZelDevice const&) = delete;

  // ---- signal and parameter tables (zeldevtable.h)
  // The class's tables, chained to its bases' tables. The base's: signals
  // 1 "Enable", 2 "Connect" (boolean), 3 "Value"; parameters 1 "MinVal",
  // 2 "MaxVal" in the unit of signal 3, without a definition.
  virtual const ZelDeviceTables& Tables() const;
  static const ZelDeviceTables& ClassTables();
  // The access the tables give a signal (None for a number they lack).
  ZelAccess SignalAccess(int sig) const;
  // The one range rule of a parameter write on every path (shell, QAL,
  // configuration, connections): DefParam gives par a range and value lies
  // in it as a float holds it (the configuration reads and a dump writes a
  // parameter as a float), so every value taken is one a dump writes back.
  // Not a number never lies in it, nor a value other than 0 that a float
  // holds as 0.
  bool ParamInRange(int par, double value) const;
  // The range ParamInRange takes: DefParam's, narrowed to a float's; false
  // when DefParam gives none.
  bool ParamRange(int par, double* min, double* max) const;

  // ---- virtual interface (base behaviour in the comments)
  // The four name and unit queries and DefParam answer from Tables(): a
  // class overrides them only for its entries marked kNameByRule,
  // kUnitByRule or ZelRange::ByRule, and passes every other number on. A
  // derived class that gives a number its base answers by rule a fixed
  // entry must override the query too. Read, Write, GetParam and SetParam
  // answer from the rows' getters, setters and access rules
  // (zeldevtable.h); a class overrides them only for numbers with real
  // logic and passes every other number to its base.
  virtual const char* Name() const;                          // the name
  virtual uint32_t Status() const;                           // 0
  virtual int SignalUnit(int sig) const;                     // table; kNoUnit for unknown
  virtual const char* SignalName(int sig) const;             // table; "- undef -" for unknown
  virtual bool Write(int sig, double value, uint32_t time);  // row setter; else false
  virtual bool Read(int sig, double* value) const;           // row getter; 100 reads 3; else false
  virtual bool SetConnection(int conn, ZelDevice* dev, int peerConn);  // true for null dev
  virtual ZelDevice* GetConnection(int conn, const char** name, int* peerConn);  // null
  virtual int ParamUnit(int par) const;                      // table; kUnitInteger for unknown
  virtual const char* ParamName(int par) const;              // table; "- undef -" for unknown
  virtual bool GetParam(int par, double* value) const;       // row getter; else 0.0, false
  virtual bool DefParam(int par, double* def, double* min, double* max) const;  // table (Fixed); else false
  virtual bool SetFilter(int sig, DigitalFilter* filter);
  virtual bool GetFilter(int sig, DigitalFilter** filter);
  virtual int Negotiate(int first, const char* name);        // -1
  virtual void Notify(bool state, int conn);
  virtual void DirectWrite(double value);                    // nothing; a refusal for ZelClampNote
  virtual bool TrigWrite(double value, uint32_t time);       // false
  // A set point put on at once through the checks a timed write of the
  // device passes (TrigWrite): true when it landed, false when it was
  // refused (and nothing changed). The protocol's direct writes and the
  // connections that own a device write with it; DirectWrite itself stays
  // the owner's unchecked drive. Base: DirectWrite, false when the device
  // said on a ZelClampNote that it did not take the value.
  virtual bool DirectSet(double value);
  virtual bool TrigWriteEx(double value, uint32_t time, uint32_t extra);  // TrigWrite
  virtual bool AccessTest(ZelDevice* requester, double value, uint32_t& time);  // event 3201, false
  virtual double RangeTrunc(double value);                   // 0.0
  virtual bool SetParam(int par, double value);              // row setter; else false
  // A parameter whose written value is a secret (a service code): the value
  // written is never logged, and a configuration dump leaves it out.
  virtual bool ParamSecret(int par) const;                   // false
  // How often the values that wait for their time on signal sig were
  // dropped by the device's rule (a disable that puts it at rest, a direct
  // write), counted also when none waited: a node that holds writes for
  // this device compares it to learn of drops it did not see. 0 for a
  // device that drops none.
  virtual uint32_t Drops(int sig) const;

  // ---- publication and retirement (lib/core/sys/whole.h)
  // Make builds the whole device and publishes it; Destroy retires it and
  // deletes it; Owner<T> does the same when it goes. Every device is made
  // and destroyed through these, so no thread meets a half-built or
  // half-destroyed device.
  template <class T, class... A>
  static T* Make(A&&... args) {
    return whole::Make<T>(std::forward<A>(args)...);
  }
  static void Destroy(ZelDevice* dev) { whole::Destroy(dev); }
  template <class T>
  using Owner = whole::Owner<T>;
  template <class T>
  using Held = whole::Held<T>;

  // Publication, once: OnWhole, then the observers' list when the device is
  // an observer (ZelDevEvent), then the registry and the creation notice.
  // False (nothing registered) for a name longer than NameMax, for the "-"
  // name and for a device already registered or published.
  bool Publish();
  // Retirement, once, while the whole object stands: OnRetire, then out of
  // the handle table (Withdraw) and the registry.
  void Retire();
  // True until Publish has run.
  bool BeingBuilt() const { return building; }
  // Publish's hook, run first, when the whole object is there: joins the
  // lists the class's passes walk. An override calls its base's.
  virtual void OnWhole() {}
  // Publish's last step, once the device is registered (or refused by the
  // registry) and the observers were told: for a class whose publication
  // makes further devices that must find it by name.
  virtual void OnRegistered() {}
  // Retire's hook, run first: leaves those lists and stops the class's
  // timers. An override does its own work, then calls its base's.
  virtual void OnRetire() {}

  // ---- registry
  // Devices are kept twice: in one list sorted by name ignoring case (the
  // order FindNext gives) and in a name index, a hash table keyed by the
  // upper-case name whose chains run through the devices themselves. Adding
  // and removing take the registry mutex (writers only); walks and look-ups
  // take no lock. Any thread may call.
  //
  // Inserts before the first device whose name is equal or greater
  // (ignoring case), and into the index. Safe against concurrent look-ups
  // and walks. The insertion point is found in an ordered tree of the listed
  // devices (same order as the list), so the cost grows with the logarithm
  // of the registry's size; when the index holds more devices than chains,
  // it is rebuilt with twice as many chains (a walk of the whole list, so
  // rarely that it adds a constant per device). False (nothing inserted)
  // for a null device, one already registered or a name longer than NameMax.
  static bool ListAddSorted(ZelDevice* dev);
  // Unlinks the device from the list and the index (its place is found in
  // the ordered tree). Meant for tear-down: the device's own links are kept,
  // so a walk or look-up standing on it goes on; it may be destroyed only
  // when no look-up can still be running.
  static void ListRemove(ZelDevice* dev);
  // The registered device whose name equals name ignoring case; among
  // several such devices, the one FindNext reaches first (the one added to
  // the registry last). Null for a null or empty name, an unknown one and a name longer
  // than NameMax. Cost: upper-casing and hashing the name and a walk of one
  // index chain (the index keeps at least as many chains as devices, so
  // about one device is compared), independent of the registry's size. No
  // lock is taken and no device is called, except while another thread
  // rebuilds the index: then the look-up waits for the registry mutex (held
  // for one walk of the list) and searches under it. A device added or
  // removed during the look-up may or may not be found.
  static ZelDevice* FindExisting(const char* name);
  static ZelDevice* FindExisting(const dstr& name);
  // Walks the sorted list without a lock: null gives the first device.
  static ZelDevice* FindNext(const ZelDevice* dev);
  static ZelDevice* FindOrCreate(const dstr& name);
  static ZelDevice* FindExistingLean(const char* name);
  bool IsRegistered() const { return listed.load(std::memory_order_acquire); }

  // Stores the parts of a parameter definition that DefParam's caller
  // asked for (each pointer may be null); true, for DefParam to return.
  static bool PutParamDef(double* def, double* min, double* max, double d, double lo, double hi) {
    PutValue(def, d);
    PutValue(min, lo);
    PutValue(max, hi);
    return true;
  }
  static void PutValue(double* to, double v) {
    if (to != nullptr) *to = v;
  }

  // ---- reading through inputs
  // Reads signal sig of input, one step deeper in this thread's chain of
  // reads through inputs. False (input not read) for a null input and when
  // the thread is ChainMax reads deep already: a circle of inputs answers an
  // error instead of overflowing the stack. Every Read that reads another
  // device's signal goes through here.
  static bool ReadInput(const ZelDevice* input, int sig, double* value);
  // True when taking input as an input would close a circle: input is this
  // device, or this device is in input's resource tree (the devices its
  // connections 2 onwards give, and theirs, as "sr" shows them). Devices
  // that read through their inputs refuse such an input in SetConnection.
  bool ClosesCircle(ZelDevice* input) const;

  // Range-tested parameter write (shell, protocol, configuration, calibrators).
  static bool SetParam(ZelDevice* dev, int par, double value);
  void NotifyParamChange(int par, double value) const;

  // ---- numbers by name (ignoring case); 0 when there is none
  int SignalNumber(const char* name) const;
  int ParamNumber(const char* name) const;
  int ConnectionNumber(const char* name);

  int SignalLast() const { return signalLast; }
  int ParamLast() const { return paramLast; }
  bool IsFixedDevice() const { return fixed; }

  // ---- handle table: a 32-bit reference for wire layouts and events.
  // Every device gets a handle when constructed; handles are never reused
  // and 0 is never valid. FromHandle gives null for 0, an unknown handle or
  // a destroyed device. FromHandle takes no lock (atomic loads of slots that
  // are never freed) and may be called from any thread; the device it gives
  // stays valid only as long as its owner keeps it.
  uint32_t Handle() const { return handle; }
  static ZelDevice* FromHandle(uint32_t handle);
  // The device's name, or "name/signal" when withSignal, into buf (cut to
  // size), resolved and read under the handle table's mutex: a device that
  // Withdraw has taken out of the table is never called. False (buf
  // untouched) when the handle gives no device. For readers in other
  // threads (the event log, filter slot paths).
  static bool DescribeHandle(uint32_t handle, bool withSignal, int sig, char* buf, size_t size);
  // Copies name into a device's own name buffer (cut to size) under the
  // handle table's mutex: a published device that takes a new name (a
  // reused record) never changes it while DescribeHandle reads it.
  static void Rename(char* buffer, size_t size, const char* name);
  // Takes the device out of the handle table, waiting for a DescribeHandle
  // that is reading it. Retire calls it while the whole object still
  // stands; the base destructor calls it too. Idempotent.
  void Withdraw();

  // ---- class-wide
  static ZelDevice DummyDevice;
  // Raw CompactGlobalTime stamp of the current regulator cycle (0 until the
  // first cycle).
  static std::atomic<uint16_t> MonitorTime;
  // True when called on the regulator thread; false until a test is set.
  static bool IsMonitorThread();
  static void SetMonitorThreadTest(bool (*test)());

 private:
  friend class ZelDeviceIndex;  // the name index (zeldevice.cpp)

  std::atomic<ZelDevice*> next{nullptr};
  // Order of registration (under the registry mutex): among devices with
  // equal names the one registered last comes first in the list.
  uint64_t listSeq = 0;
  // Next device of the same index chain.
  std::atomic<ZelDevice*> indexNext{nullptr};
  // Hash of the upper-case name, fixed at construction.
  uint32_t nameHash = 0;
  // The first 16 characters of the name, upper case, packed big-endian and
  // NUL-padded: comparing these words orders names as the case-insensitive
  // text comparison does, so the insertion walk mostly reads just this node.
  uint64_t key[2] = {0, 0};
  char* name = nullptr;
  int32_t signalLast = 0;
  int32_t paramLast = 0;
  bool fixed = false;
  bool unnamed = false;  // built without a name ("-"): never registered
  bool building = true;   // Publish not yet run
  bool retired = false;
  std::atomic<bool> listed{false};
  uint32_t handle = 0;
};

// Filter slot of one device signal, found under the path "device/Signal".
// The device is held by its handle, so a slot outliving its device answers
// safely.
class ZelFilter : public FilterUser {
 public:
  ZelFilter(ZelDevice* dev, int sig, int32_t sampleRate);
  ~ZelFilter() override;

  dstr Path() const override;        // device name, "/", signal name
  int32_t SampleRate() const override;
  void SetSampleRate(int32_t sampleRate);

  // The device of a device-signal slot while that device is registered
  // (else null); its signal number goes to *sig when given.
  static ZelDevice* GetDevice(FilterUser* user, int* sig);

 private:
  uint32_t device;
  int signal;
  std::atomic<int32_t> rate;
};
