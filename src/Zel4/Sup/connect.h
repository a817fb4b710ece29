// Signal connections: a connection copies one signal of a source device into
// signals of target devices whenever it changes, through a transfer curve or
// inverted. The same source records feed the data multicast with the changes
// of subscribed signals.
//
// A source signal has one record, a SignalLink, of one of three kinds:
//  - status link (source signal 0): the value is Status() / 4096; it feeds
//    only the multicast ("FastPoll"), in the status pass of the regulator;
//  - polled link (any readable signal): read by the polled pass of the
//    connection task ("SlowPoll");
//  - sink (SignalSink): the source device took it as its mirror of the signal
//    and pushes every new value into it ("Mirror").
// Each link has a list of targets (SignalPush). A target written with Write
// has a positive signal; a target whose signal 3 the link owns (owner mode)
// has signal -3 and gets DirectSet/TrigWrite (the checks of every set-point
// write but the owner's own access test: a value the target refuses
// changes nothing), unless it reports itself blocked through the owner
// notification.
//
// Lifetime: links and targets are never removed. Source and target devices
// are held by their handles, so a device destroyed later is passed over.
//
// Threads: creation (configuration, protocol, deviation alarms) takes the
// connections mutex around the look-up or creation of a link and the
// insertion of a target. The passes (regulator thread, "Zel Connections"
// task) and the device threads that write into sinks walk the lists without
// it: records are published complete and never unlinked.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Sup/zelcurve.h"
#include "OS/locks.h"

class SignalLink;

// The inverting curve of connections without a curve: 1 for 0, 0 for any
// other value, both ways. One instance is shared by all connections.
class InvCurve : public ZelCurve {
 public:
  double LookUp(double x) const override { return x == 0.0 ? 1.0 : 0.0; }
  double Invers(double y) const override { return y == 0.0 ? 1.0 : 0.0; }
  static InvCurve& Shared();
};

// An inverted curved connection: the held curve with LookUp and Invers
// swapped. The held curve must live as long as this one (curves are never
// freed while the program runs).
class CurveInvert : public ZelCurve {
 public:
  explicit CurveInvert(const ZelCurve& curve) : curve(curve) {}
  double LookUp(double x) const override { return curve.Invers(x); }
  double Invers(double y) const override { return curve.LookUp(y); }

 private:
  const ZelCurve& curve;
};

// One target of a link.
class SignalPush {
 public:
  // Owner mode: the link owns the target's signal 3 and writes it directly.
  static constexpr int32_t kOwnerMode = -3;

  // Adds a target at the head of the link's list, unless the link already
  // has one with the same device and the same absolute signal (null then).
  // A target signal 3 of a device without an owner (GetConnection(1) gives
  // none) asks the device to take the link as its owner, with the device's
  // handle as the peer number it hands back in its notifications; when the
  // device accepts, the target is in owner mode. Takes the connections mutex
  // for the insertion only.
  static SignalPush* AddTarget(SignalLink& link, const ZelCurve& curve, ZelDevice* target,
                               int32_t signal);

  // Writes LookUp(v): owner mode DirectSet (when enabled), else
  // Write(signal, y, now in ms).
  void UpdateTarget(double v);
  // Writes LookUp(v) for a timed value: owner mode TrigWrite(y, time) (when
  // enabled), else Write(signal, y, time).
  void UpdateTimed(double v, uint32_t time);

  ZelDevice* Target() const { return ZelDevice::FromHandle(target); }
  uint32_t TargetHandle() const { return target; }
  int32_t Signal() const { return signal.load(std::memory_order_acquire); }
  bool IsEnabled() const { return enabled.load(std::memory_order_acquire); }
  const ZelCurve& Curve() const { return curve; }
  const SignalPush* Next() const { return next; }

 private:
  friend class SignalLink;
  SignalPush(const ZelCurve& curve, uint32_t target, int32_t signal, SignalPush* next)
      : curve(curve), target(target), signal(signal), next(next) {}

  const ZelCurve& curve;  // never null: the identity curve for none
  uint32_t target;        // device handle
  std::atomic<int32_t> signal;
  std::atomic<bool> enabled{true};
  SignalPush* const next;
};

// Record of one source signal. Never registered: it is a device only so that
// an owned output can talk to it as its owner. Operations that the inspection
// of an owner may reach but a link does not serve report an internal error
// (no process end) and answer as the plain device.
class SignalLink : public ZelDevice {
 public:
  enum Kind : uint8_t { StatusLink, PolledLink, MirrorLink };

  // A record of a value of a subscribed signal for the data multicast:
  // identifier, value, whether it is a change, compact time stamp. The
  // protocol layer installs it; without one nothing is sent.
  using McastAppend = void (*)(uint16_t id, double value, bool changed, uint16_t stamp);
  static void SetMcastAppend(McastAppend append);

  SignalLink(ZelDevice* source, int signal, Kind kind);
  ~SignalLink() override;

  // ---- as a device
  const char* Name() const override;  // the source device's name ("-" once gone)
  int SignalUnit(int sig) const override;
  const char* SignalName(int sig) const override;  // the source device's
  bool Read(int sig, double* value) const override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  const char* ParamName(int par) const override;
  bool GetParam(int par, double* value) const override;
  // Blocking notification of an owned target: peer is the target's handle.
  // A newly blocked target in owner mode is driven to 0, a newly released one
  // gets the link's present value (TrigWrite at now).
  void Notify(bool blocked, int peer) override;

  // ---- the record
  ZelDevice* Source() const { return ZelDevice::FromHandle(source.load(std::memory_order_acquire)); }
  uint32_t SourceHandle() const { return source.load(std::memory_order_acquire); }
  int SourceSignal() const { return signal.load(std::memory_order_acquire); }
  Kind GetKind() const { return kind; }
  const char* KindName() const;  // "FastPoll", "SlowPoll", "Mirror"
  double Value() const;
  uint16_t McastId() const { return mcastId.load(std::memory_order_acquire); }
  const SignalPush* Targets() const { return targets.load(std::memory_order_acquire); }
  const SignalLink* NextLink() const { return nextAll; }

  // Subscribes the signal to the multicast under id (0 ends it); a non-zero
  // id sends the present value at once (not a change, stamp now).
  void McastSubscribe(uint16_t id);

  // Writes the value to every enabled target: with a time as UpdateTimed,
  // without one (null) as UpdateTarget.
  void UpdateAll(double v, const uint32_t* time);

  // Finds or makes the link of (source, signal); null when none can be made
  // (signal 0 always can; another signal needs a device that takes a sink as
  // its mirror or that can Read it).
  static SignalLink* FindOrCreate(ZelDevice* source, int signal);
  // Head of the list of all links, newest first.
  static const SignalLink* First();

 protected:
  // Stores v; true when it differs from the stored value.
  bool Store(double v);
  void Set(double v);
  void Append(double v, bool changed, uint16_t stamp) const;

  std::atomic<uint32_t> source;  // device handle
  std::atomic<int> signal;

 private:
  friend class SignalPush;
  friend struct ConnectionLists;
  friend class Connection;

  // The passes behind Connection::MonitorPolled and MonitorStatus.
  static void MonitorPolled();
  static void MonitorStatus();
  void ReportNotServed(const char* operation) const;

  Kind kind;
  std::atomic<uint16_t> mcastId{0};
  mutable Mutex valueMx;
  double value = 0.0;  // under valueMx
  std::atomic<SignalPush*> targets{nullptr};
  const SignalLink* nextAll = nullptr;   // set before publication
  const SignalLink* nextKind = nullptr;  // set before publication
};

// A link into which the source device writes the signal itself, as its
// mirror device.
class SignalSink : public SignalLink {
 public:
  SignalSink();
  ~SignalSink() override;

  // Makes the (spare) sink the record of (source, signal) with value 0.
  void Prepare(ZelDevice* source, int signal);

  // Write(3, v, time) as TrigWrite; other signals are refused.
  bool Write(int sig, double value, uint32_t time) override;
  // Accepts connection 1 only from its own source device with the mirror
  // hand-shake peer (3 with bit 31 set); others as the plain device.
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  // A new value: stored, multicast when subscribed (a change when called on
  // the regulator thread), and written to the targets without a time.
  void DirectWrite(double value) override;
  bool TrigWrite(double value, uint32_t time) override;  // TrigWriteEx(v, time, time)
  // A timed value: stored, multicast (not a change, stamp from the local ms
  // time stamp) and written to the targets at time.
  bool TrigWriteEx(double value, uint32_t time, uint32_t stamp) override;
};

// The static interface of connections (configuration keyword, deviation
// alarms, protocol subscriptions, the "map" listing, the domain tasks).
class Connection {
 public:
  // Connects source signal s to target signal t. The curve is, without a
  // given curve, the shared InvCurve when inverting, else the identity; with
  // one, a new CurveInvert of it when inverting, else the curve itself.
  // When the source signal has (or gets) a link, the result is whether the
  // target was added (a target already connected from the same source signal
  // is refused), and an added target is updated from the link's value at
  // once. Without a link, an identity connection is handed to the source
  // device (its SetConnection(s, target, t)); any other fails.
  static bool Create(ZelDevice* source, int s, ZelDevice* target, int t, bool invert,
                     const ZelCurve* curve);
  // Finds or makes the link of the signal and subscribes it under id; false
  // when no link can be made.
  static bool McastSubscribe(ZelDevice* device, int signal, uint16_t id);

  // ---- passes run by the domain tasks
  // Each pass takes no lock and is run by one thread only (the two passes
  // walk different lists and may run at the same time).
  // Polled pass, every 16 ms on the "Zel Connections" task: reads each polled
  // source and, on a change, stores it, multicasts it and updates the targets.
  static void MonitorPolled() { SignalLink::MonitorPolled(); }
  // Status pass, every regulator cycle after the supervision: multicasts each
  // subscribed status link whose Status() / 4096 changed, with the cycle's
  // time stamp.
  static void MonitorStatus() { SignalLink::MonitorStatus(); }

  struct NoneTag {};
  static constexpr NoneTag None{};

  // A target entry of the listing.
  class Target {
   public:
    Target() = default;
    Target(NoneTag) {}
    explicit Target(const SignalPush* rec) : rec(rec) {}
    bool operator==(NoneTag) const { return rec == nullptr; }
    ZelDevice* Device() const { return rec == nullptr ? nullptr : rec->Target(); }
    int32_t Signal() const;       // absolute target signal
    const char* Mode() const;     // "Write", "Direct", "Blocked"
    const char* SignalName() const;  // the device's name of the signal, "Status" for 0
    const SignalPush* Record() const { return rec; }

   private:
    const SignalPush* rec = nullptr;
  };

  // A source entry of the listing.
  class Source {
   public:
    Source() = default;
    Source(NoneTag) {}
    explicit Source(const SignalLink* link) : link(link) {}
    bool operator==(NoneTag) const { return link == nullptr; }
    ZelDevice* Device() const { return link == nullptr ? nullptr : link->Source(); }
    int Signal() const { return link == nullptr ? 0 : link->SourceSignal(); }
    const char* Kind() const { return link == nullptr ? "" : link->KindName(); }
    uint16_t McastId() const { return link == nullptr ? 0 : link->McastId(); }
    // The target after t; None gives the first, the last gives None.
    Target Next(const Target& t) const;
    const SignalLink* Link() const { return link; }

   private:
    const SignalLink* link = nullptr;
  };

  // The link after s in the list of all links; None gives the first.
  static Source Next(const Source& s);
};
