// The interlocker, which lets only one of up to ten output devices be active
// at a time, and the strobe device, which latches a value on a rising edge.
//
// InterLocker: owns each member (their owner connection carries the
// member's slot number 4 to 13), so every set-point write of a member asks
// the interlocker's access test first. A member switching on while another
// holds access forces the holder off and is refused once (event 3223);
// the next switch-on is granted, delayed by "SafetyZone" ms. An interlocker
// may be a member of another interlocker (chained): it then passes its
// group's activity up and the owner arbitrates between groups; the members
// of one group may be on together.
//
// Signals: 1 "Enable"; 3 "Active" (read only: the holder's value, or the
// number of members on); 4 to 13 the members' signal 3, named by the
// member. Parameter 7 "SafetyZone" (ms, 0 to 200) only.
//
// Threads and locks: members are written from any thread (shell, protocol,
// timed jobs, regulator). Every interlocker shares one recursive lock: the
// access test, enable writes, direct writes, member reports, connections
// and the arbitration reads hold it, and a member's write path holds it from
// the access test until the value is on the member (GuardMemberWrite). One
// lock for every chain means an access test passed up to the owner and a
// holder forced off down a chain never wait for each other. Under the lock
// the interlocker calls its members (Read, DirectWrite, SetConnection) and
// its owner (AccessTest); a member must not hold a lock of its own while it
// calls its owner.
//
// StrobeDevice: signal 3 "Value" reads the latched value, a write goes to
// the pending value; 6 "RawVal" reads the pending value; 7 "Toggle": a
// rising edge latches the pending value and writes it directly to the
// mirror, when there is one. Any thread; the values share a short lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "Zel4/Dev/zeloutput.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "OS/locks.h"

class InterLocker : public ZelInOutDevice {
 public:
  static constexpr int kSigActive = 3;
  static constexpr int kFirstMember = 4;
  static constexpr int kMembers = 10;
  static constexpr int kLastMember = kFirstMember + kMembers - 1;
  static constexpr int kSignalLast = kLastMember;
  static constexpr int kParSafetyZone = 7;
  static constexpr int kParamLast = 7;
  static constexpr int32_t kMaxSafetyZone = 200;

  // Registers the device; no members, nobody holds access.
  explicit InterLocker(const dstr& name);
  // Releases every member; the caller has unregistered the device and
  // nothing writes its members any more.
  ~InterLocker() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // 4 to 13: the member's name and the unit of its signal 3.
  const char* SignalName(int sig) const override;
  int SignalUnit(int sig) const override;
  bool Read(int sig, double* value) const override;
  // 1: the base write under the lock, then, when enabled, DirectWrite(0).
  // 3: refused. 4 to 13: written to the member's signal 3.
  bool Write(int sig, double value, uint32_t time) override;

  // 1: only another interlocker (or a release); 4 to 13 with peer 3: the
  // device must take this interlocker as its owner with the slot number;
  // the slot's previous member is released. Null empties the slot.
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  // 1 the owner; 4 to 13 the member (named by itself, signal 3); 2, 3, an
  // empty member slot and any number below 1: "dummy", no device. No name
  // after 13: the list ends there.
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;

  // The member's write check: true when the write may go on; time is
  // increased by "SafetyZone" when a switch-on is granted to a new holder
  // or refused.
  bool AccessTest(ZelDevice* requester, double value, uint32_t& time) override;
  // Flags 4 to 13: a report of the holder forces every member off.
  void Notify(bool set, int flag) override;
  // While enabled: every member off, nobody holds access (value unused).
  void DirectWrite(double value) override;
  // "Active" is not written, on any path (ZelClampNote says so): the
  // members are.
  bool AdmitSetPoint(double value, double* v) override;
  void GuardMemberWrite(bool enter) override;

  // The member holding access, null when none.
  ZelDevice* Holder() const;
  ZelDevice* Member(int conn) const;
  // True when dev's parameter 7 is "SafetyZone".
  static bool IsInterLocker(ZelDevice* dev);

 private:
  int SlotOf(const ZelDevice* dev) const;  // 0 when not a member
  // Members other than except that are on or have a switch-on pending.
  int OthersActive(const ZelDevice* except) const;
  static bool IsActive(ZelDevice* dev);
  // DirectWrite(0) to the holder and every active member but except.
  void ForceOff(const ZelDevice* except);

  ZelDevice* holder = nullptr;  // under the lock
  std::array<std::atomic<ZelDevice*>, kMembers> members{};
  std::atomic<int32_t> safetyZone{0};
};

class StrobeDevice : public ZelInputDevice {
 public:
  static constexpr int kSigRawVal = 6;
  static constexpr int kSigToggle = 7;
  static constexpr int kSignalLast = 7;
  static constexpr int kParamLast = 2;

  explicit StrobeDevice(const dstr& name);
  ~StrobeDevice() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // The value becomes the pending value.
  void DirectWrite(double value) override;

 private:
  // A field read under the lock.
  template <class T>
  T Locked(T StrobeDevice::*field) const {
    std::lock_guard<Mutex> g(mx);
    return this->*field;
  }
  // A rising edge latches the pending value and writes it to the mirror.
  void SetToggle(bool level);

  mutable Mutex mx;
  bool toggle = false;
  double pending = 0.0;
  double latched = 0.0;
};

// "INTERLOCKER": name, then "supervise" once per member (device names,
// members 4, 5, ... on signal 3). The interlocker is made first; fewer than
// two members or a name that finds no device: "dev not found"; a member
// that refuses the interlocker: "connection failed" (the interlocker stays
// registered, not counted). Write-back: the members' names in slot order.
template <> const char* const CfgType<InterLocker>::TypeName;
template <> InterLocker* CfgType<InterLocker>::Create() const;
template <> bool CfgType<InterLocker>::Recall(InterLocker* obj) const;

// "STROBEDEVICE": name only ("dupl name"). Write-back: the name.
template <> const char* const CfgType<StrobeDevice>::TypeName;
template <> StrobeDevice* CfgType<StrobeDevice>::Create() const;
template <> bool CfgType<StrobeDevice>::Recall(StrobeDevice* obj) const;
