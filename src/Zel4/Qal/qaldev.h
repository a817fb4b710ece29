// Proxies of devices of other nodes. A proxy's name is the network port of
// one of this node's server connections, "/", the peer's address on it,
// "/", and the device's name there ("ip/127.0.0.1/Tank"); one further port
// and address pair per further hop. A proxy keeps a table of the remote
// device's status, signals and parameters: values younger than 201 ms (to
// the regulator cycle's time) are served from it, others are read with
// command 0; writes go by handle (signals) or by name and index
// (parameters) through command 0; subscriptions through command 258/5.
//
// Timed writes: a write to a signal that the other node queues by its
// time (QalDev::HeldThere), whose time the compact stamp cannot carry to the
// other node (due more than 12 s ahead, or due later at all while this
// node's clock is not synchronised) waits on this node (qalheld.h) and is
// sent by the job "QalDevHeld" (level 2) 12 s before its time with its
// stamp, or, without a synchronised clock, at its time as now. While writes
// to a signal wait, a later write to it due no later than the last waiting
// one takes that one's place and keeps its time (event 3200 when the times
// differ), as on a timed output; a DirectWrite drops those of the set
// point, and the other node's disables drop them by its rule (below). A waiting write that cannot be
// delivered (the proxy is offline at its time, or the other node refuses
// it or does not answer) is dropped with event 3201 on the proxy and a log
// line. A write is refused at once while the proxy is offline, and when
// 64 writes already wait for the signal. A write to any other signal
// (Enable among them) goes at once with its stamp, as the other node
// applies it at once.
//
// The other node's rule drops what waits here: a waiting write carries the
// other node's mark of its signal as it was made (its run and the count of
// drops of the device's waiting values, command 0 sub 5), asked for again
// as a write is made, after a disable sent from here, and before it is
// sent: a count that moved drops the writes of that signal here (event
// 3202: a disable or direct write on that node, from any path, dropped
// them there), a run that changed loses them (event 3201: that node
// restarted). A device that keeps its waiting values on a disable (a
// position servo) keeps its count, and they stay. A write sent ahead is
// asked after once its time has passed; one that the other node's
// restart lost is said (event 3201). Writes that wait here as this node
// ends are said too (LoseAllAtEnd).
//
// QalAgentClient, the device manager "QalAgent", makes proxies of names
// with "/" (and of plain names found on the peers, through the find
// handler); each proxy is then a device of its own (QalAgentDevice) that
// configurations read, write and own; ownership is taken on the remote
// node through command 1.
//
// QalDevSink follows the server connections: lost, every proxy of it goes
// offline (status bit 0), the domain event 3250 is written and its owner
// told; the job "QalDevSink" (every 2000 ms while any proxy is offline)
// resolves them again, puts them online and subscribes again what was
// subscribed.
//
// Proxies made for names that clients or other devices ask for (258/4 of a
// client, the find handler) are capped by the setting ZEL_QAL_PROXY_MAX
// (default 256; read once on first use; reaching it is logged once);
// names of the configuration are never refused.
//
// Threads: proxies are searched on the thread that resolves a name (the
// configuration's, the low delegate worker); one creation mutex makes sure
// a name gets one proxy. Multicast updates arrive on the delegate workers,
// the job runs on the level-2 alarm thread. A proxy is never deleted.
#pragma once

#include <atomic>
#include <cstdint>

#include "OS/alarm.h"
#include "OS/locks.h"
#include "OS/rtc.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Qal/qaldevcmd.h"
#include "Zel4/Qal/qalendpoint.h"
#include "Zel4/Qal/qalheld.h"
#include "Zel4/Qal/qallogmcast.h"
#include "Zel4/Qal/zelmcast.h"

class QalDev;

// One entry of a proxy's table: entry 0 the status ("Status", number 201,
// status / 4096), entry n signal n, entry signals + p parameter p.
struct SignalInfo {
  char name[32] = {};
  uint8_t number = 0;
  uint8_t unit = 0;
  bool listed = false;   // in the remote signal list
  bool hasDefaults = false;
  double def = 0.0, min = 0.0, max = 0.0;
  std::atomic<double> value{0.0};
  std::atomic<uint16_t> stamp{0};       // CompactGlobalTime of the value
  std::atomic<bool> subscribed{false};
};

// The compact stamp that a write to another node carries for the local
// time `localTime`. The stamp reaches about 16 s either side of the
// receiver's now: a write without a time (0), or one whose time lies further
// back than the stamp reaches (with room for the way there), would be taken
// as a moment up to 16 s away and arrive late or never. It goes as now: the
// invalid stamp. Command 1 sends it as the time word 0, which the receiver
// reads as its own now whatever its clock; command 0 leaves the time word
// out, a write without a time there too.
CompactGlobalTime RemoteWriteStamp(uint32_t localTime, uint32_t now);
// True when RemoteWriteStamp sends the time as now.
bool RemoteWriteIsNow(uint32_t localTime, uint32_t now);
// True while this node's clock makes stamps (it is synchronised).
bool RemoteWriteStamped();

// A view of one entry of a proxy.
class QalSig {
 public:
  QalSig(SignalInfo& entry, unsigned index, const QalDev& proxy) : m_entry(entry), m_index(index), m_dev(proxy) {}
  // Subscribes or unsubscribes a signal (not a parameter) on a change of
  // its flag; true when done or nothing to do.
  bool subscribe(bool on) const;
  // Sends the subscription again when it is on (the proxy came back).
  void resubscribe() const;
  // Writes through command 0: a parameter at once, a signal the other node
  // queues by its time (QalDev::HeldThere) by the rule of timed writes
  // (QalDev::WriteTimed), any other signal at once with its stamp; true
  // when sent and done, or waiting.
  bool set(double value, uint32_t localTime) const;
  // Sends a signal write with the stamp (invalid: as now); true when done.
  bool send(double value, CompactGlobalTime stamp, bool noReply) const;
  // Reads the value with command 0 unless the entry is younger than 201 ms
  // to monitorTime (a raw CompactGlobalTime).
  void refresh(uint16_t monitorTime) const;
  // The value as the entry holds it.
  double value() const { return m_entry.value.load(); }

 private:
  SignalInfo& m_entry;
  unsigned m_index;
  const QalDev& m_dev;
};

class QalDev {
 public:
  // Age (ms) below which a value is served from the table.
  static constexpr unsigned FreshMs = 201;

  virtual ~QalDev();
  QalDev(const QalDev&) = delete;
  QalDev& operator=(const QalDev&) = delete;

  // Asked whether to go on waiting for a server connection (name null:
  // the connection is to come online) or for the device (its name).
  typedef bool (*WaitFn)(const QalServerConnection* connection, const char* name);
  // The proxy of a full name, made when needed; null when the name is no
  // remote device's, the device is not there, or wait said stop. forClient:
  // the name comes from a client or another device, not the configuration
  // (counted against the cap).
  static QalDev* FindOrCreateDevice(const char* name, WaitFn wait, bool forClient = false);
  // The proxy of a full name (ignoring case), else null.
  static QalDev* Find(const char* name);
  // The proxy on a server connection whose handle range holds handle.
  static QalDev* FindByHandle(uint8_t server, QalSignalHandle handle, bool exact);
  // Walks the proxies (null: the first).
  static QalDev* Next(const QalDev* previous);
  // Resolves a name of a remote device into result (the resolver hook of
  // 258/4): the remote node's answer with this node's server index in
  // front of its path, code 253 for a name that is not a remote one.
  static void Resolve(DevCreatData& result, const char* name, DevCreatBuf* text);

  // The proxy factory and the connection-lost handler (hooks).
  typedef QalDev* (*Factory)(const DevCreatData& record, const char* name, const QalData& signals);
  typedef void (*LostFn)(const QalServerConnection& connection);
  static void SetFactory(Factory factory);      // null: a plain QalDev
  static void SetConnectionLost(LostFn lost);   // null: nothing

  const char* FullName() const { return m_name; }
  const char* DeviceName() const { return m_devName; }
  // The record under the proxy's lock (handle 0: offline).
  DevCreatData Record() const;
  bool Online() const;
  // This node's handle of the proxy (proxy hook), 0 when none.
  QalSignalHandle LocalHandle() const { return m_localHandle.load(); }
  unsigned Signals() const { return m_signals; }
  unsigned Params() const { return m_params; }
  unsigned Entries() const { return m_signals + m_params + 1; }
  // Entry index (0 status, n signal n, signals + p parameter p); the dummy
  // "- invalid -" entry (0.0) for an index outside the table.
  SignalInfo& Entry(unsigned index) const;
  QalSig Sig(unsigned index) const { return QalSig(Entry(index), index, *this); }
  // The device this proxy is, when it is one (QalAgentDevice).
  virtual ZelDevice* AsDevice() { return nullptr; }

  // New handles (online; record ok) or none (offline: an empty record).
  virtual void UpdateHandles(const DevCreatData& record, const QalServerConnection* connection);
  // How a signal's subscription reaches the remote node.
  virtual qal_err SubscribeSignal(unsigned char signal, bool on) const;
  // A value for an entry from a multicast.
  virtual void InternalUpdate(unsigned index, double value, const CompactGlobalTime& time) const;

  // True when the other node queues writes to signal index by their time
  // (the set point; an applicator's components and a brush device's
  // parameters, known by their names): only these wait here. Every other
  // signal the other node applies at once, so a write to it goes at once.
  bool HeldThere(unsigned index) const;
  // A timed write to signal index (see the file comment): sent at once when
  // the stamp carries it and nothing waits for the signal, else kept to
  // wait. True when sent and done, or waiting; false when refused.
  bool WriteTimed(unsigned index, HeldWrites::Kind kind, double value, uint32_t localTime) const;
  // Sends the waiting writes whose sending time has come at now (given up
  // with event 3201 when they cannot go); true with *next the time to look
  // again while any still waits.
  bool SendHeld(uint32_t now, bool stamped, uint32_t* next) const;
  // Drops the waiting writes of signal index; returns how many.
  unsigned DropHeld(unsigned index) const { return m_held.Drop(index); }
  // Drops the waiting set points (*dropped: how many) and sends value as
  // the device's direct write (command 1 without a time), always after a
  // waiting set point that is on its way already: it waits for that one,
  // except on the regulator cycle, which never waits for a peer and sends
  // value at once and has the job send it once more behind it (unless a
  // set point went meanwhile). True when done.
  bool SendRest(double value, unsigned* dropped) const;
  unsigned HeldPending() const { return m_held.Pending(); }
  // As this node ends: says how many writes wait here and are lost with it
  // (a log line and event 3201 on the proxy); returns how many.
  unsigned LoseAllAtEnd() const;

  // Makes a plain proxy (the default factory).
  static QalDev* CreateQalDev(const DevCreatData& record, const char* name, const QalData& signals);
  // Proxies made for names clients asked for, and the cap.
  static unsigned ClientMade();
  static unsigned ClientCap();
  // The signal or parameter count of a signal list (258/1 reply) and the
  // record's counts.
  static unsigned CountEntries(const DevCreatData& record, const QalData& signals, bool params);

 protected:
  QalDev(const DevCreatData& record, const char* name, const QalData& signals);
  template <class T, class... A>
  friend T* whole::Make(A&&... args);

 public:
  // Joins the proxy list once the proxy is whole (whole::Make). A proxy is
  // never retired: it lives as long as the program.
  void Publish();

 protected:
  mutable Mutex m_lock;

 private:
  friend class QalSig;
  friend class QalDevSink;
  DevCreatData m_record;            // under m_lock
  std::atomic<bool> m_online{false};
  std::atomic<QalSignalHandle> m_localHandle{0};
  char* m_name = nullptr;
  const char* m_devName = nullptr;
  unsigned m_signals = 0;
  unsigned m_params = 0;
  SignalInfo* m_table = nullptr;
  std::atomic<QalDev*> m_next{nullptr};
  mutable HeldWrites m_held;
  // Held by SendHeld from Due to Done of each write and by SendRest, so
  // that a direct write never overtakes a waiting write on its way. The job
  // never waits for it.
  mutable Mutex m_sendLock;
  // A direct write of the regulator cycle that a waiting write on its way
  // may have overtaken: sent again behind that one.
  mutable std::atomic<bool> m_restAgain{false};
  mutable std::atomic<double> m_restValue{0.0};

  // Sends one write the way its kind goes; true when done.
  bool Send(HeldWrites::Kind kind, unsigned index, double value, CompactGlobalTime stamp, bool noReply) const;
  // What a write that the other node took changes here: after Enable 0 the
  // waiting writes are checked against the other node's marks.
  void Sent(HeldWrites::Kind kind, unsigned index, double value) const;
  // The other node's mark of a signal (index 1 to Signals()); false when
  // offline or not answered.
  bool FetchMark(unsigned index, HeldWrites::Mark* mark) const;
  // Drops the waiting writes of a signal that the mark says the other node
  // dropped (event 3202 on the proxy) or lost in a restart (event 3201 and
  // a log line); returns how many.
  unsigned DropStale(unsigned index, const HeldWrites::Mark& mark) const;
  // Asks after the writes sent ahead whose time has passed: one that the
  // other node's restart lost is said (event 3201 and a log line).
  void Confirm(uint32_t now) const;
  // A waiting write given up: event 3201 and a log line.
  void Lost(unsigned index, double value, const char* why) const;
};

// The proxy side's receiver of multicasts and connection events, and the
// job that brings proxies back.
class QalDevSink : public SigEvent, public ZelMcastSink, public AlarmJob {
 public:
  static constexpr uint32_t RetryMs = 2000;

  void OnSignalChanged(const SigEvent::Info& info) override;
  void OnParamChanged(const QalPath& path, const char* name, unsigned number, double value,
                      unsigned short time) override;
  void StartJob() override;
  // Connection events of this node's server connections.
  void ReceiveEvt(const QalPath& path, int event);
  // The one sink, made and joined on first use.
  static QalDevSink& Instance();

 private:
  QalDevSink();
  class Receiver;
  Receiver* m_receiver = nullptr;
};

// A proxy that is a device of this node.
class QalAgentDevice : public ZelDevice, public QalDev {
 public:
  ~QalAgentDevice() override;

  ZelDevice* AsDevice() override { return this; }
  // Made as a device (ZelDevice::Make): it joins the proxy list before the
  // domain announces it, so observers of new devices (the event multicast)
  // see it as a proxy.
  using ZelDevice::Publish;
  void OnWhole() override { QalDev::Publish(); }

  const char* Name() const override { return FullName(); }
  uint32_t Status() const override;
  bool Read(int sig, double* value) const override;
  const char* SignalName(int sig) const override;
  int SignalUnit(int sig) const override;
  bool GetParam(int par, double* value) const override;
  bool DefParam(int par, double* def, double* min, double* max) const override;
  const char* ParamName(int par) const override;
  int ParamUnit(int par) const override;
  bool Write(int sig, double value, uint32_t time) override;
  bool SetParam(int par, double value) override;
  // A direct write the remote device took drops there what waits for its
  // time: when a set point this proxy sent ahead is not due yet, a disable
  // under way in this thread learns of it (ZelInOutDevice::NoteDropped).
  void DirectWrite(double value) override;
  bool TrigWrite(double value, uint32_t time) override;
  // Clamped to the remote "MinVal" and "MaxVal" parameters when it has
  // them, else unchanged.
  double RangeTrunc(double value) override;
  void Notify(bool state, int conn) override;
  int Negotiate(int first, const char* name) override;
  ZelDevice* GetConnection(int conn, const char** name, int* flags) override;
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;

  void UpdateHandles(const DevCreatData& record, const QalServerConnection* connection) override;
  qal_err SubscribeSignal(unsigned char signal, bool on) const override;
  void InternalUpdate(unsigned index, double value, const CompactGlobalTime& time) const override;

  // The factory and the connection-lost handler of the agent client.
  static QalDev* CreateAgentDevice(const DevCreatData& record, const char* name, const QalData& signals);
  static void ConnectionLostHandler(const QalServerConnection& connection);

 private:
  template <class T, class... A>
  friend T* whole::Make(A&&... args);
  QalAgentDevice(const DevCreatData& record, const char* name, const QalData& signals);
  // Sends the ownership (or its release) and keeps owner and code.
  bool SendOwner(ZelDevice* owner, int code);
  void NotifyOwner() const;
  // Keeps time as the due time of a set point sent ahead when it lies
  // beyond now and beyond the one kept.
  void NoteAhead(uint32_t time);
  struct Conn;
  Conn* Connections();

  mutable Mutex m_ownerLock;
  Mutex m_connLock;   // the fetch of the remote connection list
  ZelDevice* m_owner = nullptr;   // under m_ownerLock
  int m_ownerCode = 0;
  bool m_negotiated = false;
  std::atomic<Conn*> m_conns{nullptr};
  std::atomic<int> m_connCount{0};
  // The latest due time of a set point sent ahead (bit 32 set), or 0.
  std::atomic<uint64_t> m_ahead{0};
};

// The device manager "QalAgent": proxies as devices of this node.
class QalAgentClient : public ZelFxDevManager {
 public:
  ZelDevice* Create(const dstr& name) override;
  // Makes the manager once and installs the proxy side's hooks (the
  // resolver of 258/4, the factory, the proxy handle look-ups, the agent
  // test, the remote subscription, the find handler, the agent sink).
  static void Install();
  // The find handler: a plain name on each allowed server connection.
  static ZelDevice* FindEx(const dstr& name);

 private:
  QalAgentClient();
};
