// Data and event multicasts of the device layer.
//
// Sending: changed values of subscribed signals are queued by Append and
// leave once per regulator cycle through Monitor as data telegrams (kind 0,
// or kind 5 with one time stamp for all entries); device creations and
// parameter, curve-point and coefficient changes leave as event telegrams
// (kind 3), batched 200 ms; MakeByCallback sends the misc telegrams of the
// other services (kind 4 below code 256, kind 6 from 256 on).
//
// Receiving: telegrams that arrive on this node's server connections are
// decoded on the delegate workers and handed to the local subscribers:
// values to every SigEvent, events and misc telegrams to every ZelMcastSink.
//
// Telegram bodies (letters of qaldata.h), first byte = kind:
//   0  repeated "wwr": signal handle, CompactGlobalTime, value
//   5  "w" one time, then repeated "wr": signal handle, value
//   3  "s" path, then entries: "b" 0 "s" name "b" fixed "i" status (created)
//      or "b" 1 "s" name "b" number|param_type "r" value "w" time (changed)
//   4  "s" path, "b" code, payload
//   6  "b" code >> 8, payload
//
// A data telegram holds at most 1440 bytes: one that is full is closed and
// sent with the cycle's others, and the further values go into a new one.
// Parameter numbers from 64 on are not sent (bits 6 and 7 carry the type).
//
// Threads: Append from any thread (signal links, the connection task);
// Monitor from the regulator task; subscribers are called on the delegate
// workers. Subscribers join their list through Join* once they are whole
// and never leave it before their destructor runs.
#pragma once

#include <cstdint>

#include "OS/rtc.h"
#include "Zel4/Qal/qaldata.h"
#include "Zel4/Qal/qaldevcmd.h"

class ZelMcast {
 public:
  // Below 256: a kind-4 code; from 256 on: a kind-6 code whose high byte is
  // sent.
  enum misc_mcast_code : unsigned {
    MiscCurveFull = 0,       // a curve of a curve manager, with its x range
    MiscCurvePoints = 1,     // its points only
    MiscCalibProgress = 2,   // progress of a calibration
    MiscAgentSink = 256,     // a value or paint state for the owner to apply
  };
  // Or-ed into the number of a kind-3 change entry.
  enum param_type : uint8_t { ParamDevice = 0, ParamLinearCurve = 64, ParamCoeffFactor = 128 };

  struct SigInfo {
    QalSignalHandle handle = 0;   // device handle (signal 0)
    uint16_t signal = 0;          // signal index
    double value = 0.0;
  };

  virtual ~ZelMcast() = default;

  // Queues one changed value for the data telegrams of this cycle.
  static void Append(const SigInfo& info, bool oneStamp, CompactGlobalTime time);
  // Sends the pending data telegrams; once per regulator cycle.
  static void Monitor();
  // Queues a change entry of a linear curve's parameter (type 64).
  static void SendLinearCurve(const char* name, unsigned number, double value);
  // Makes a misc telegram of the code, lets the callback append its payload
  // and sends it to every network when the callback answers true. False
  // when nothing was sent.
  typedef bool (*Callback)(QalData& telegram, void* argument);
  static bool MakeByCallback(unsigned code, Callback callback, void* argument);
  // Starts the receiving side (once; later calls do nothing).
  static void ClientInit();
  // Decodes one received data, event or misc telegram of the server
  // connection (its index and port) and hands it to the subscribers; events
  // and kind-4 telegrams are forwarded to the other networks first. The
  // receiver's work on the delegate workers; any other kind is ignored.
  static void Decode(const QalData& telegram, uint8_t connection, const char* port);

  // The signal links' value record (SignalLink::SetMcastAppend): id is the
  // signal handle (device handle | signal); a value of a pass of its own
  // (changed) shares the pass's one time stamp.
  static void LinkAppend(uint16_t id, double value, bool changed, uint16_t stamp);
  // Makes the event sender and lets it observe device creations, parameter
  // and coefficient changes (once; start-up).
  static void StartEvents();
  // Sends a pending event telegram now (the event job's work).
  static void FlushEvents();

  // Largest entry of a data telegram ("wwr" with a double).
  static constexpr uint32_t MaxDataEntry = 13;
  // An event telegram longer than this leaves before the next entry.
  static constexpr uint32_t EventBatchBytes = 100;
  static constexpr uint32_t EventDelayMs = 200;
};

// Subscriber of signal values received from other nodes.
class SigEvent {
 public:
  struct Info {
    uint8_t server = 0;          // server-connection index
    uint8_t oneStamp = 0;        // 1: one time for the whole telegram (kind 5)
    QalSignalHandle handle = 0;  // handle of the sending node
    CompactGlobalTime time;
    double value = 0.0;
  };

  SigEvent() = default;
  virtual ~SigEvent();
  SigEvent(const SigEvent&) = delete;
  SigEvent& operator=(const SigEvent&) = delete;

  virtual void OnSignalChanged(const Info& info) = 0;

  // Joins the subscribers (once); call when the object is whole.
  void JoinSigEvents();
  // Every subscriber in list order.
  static void Distribute(const Info& info);

 private:
  SigEvent* next = nullptr;
  bool joined = false;
};

// Subscriber of event and misc telegrams received from other nodes.
class ZelMcastSink {
 public:
  ZelMcastSink() = default;
  virtual ~ZelMcastSink();
  ZelMcastSink(const ZelMcastSink&) = delete;
  ZelMcastSink& operator=(const ZelMcastSink&) = delete;

  virtual void OnDeviceCreated(const QalPath& path, const char* name, bool fixed, unsigned status);
  virtual void OnParamChanged(const QalPath& path, const char* name, unsigned number, double value,
                              unsigned short time) = 0;
  // position: the first byte of the payload behind the code.
  virtual void OnMiscMcastReceive(const QalPath& path, unsigned code, const QalData& telegram,
                                  unsigned position);

  // Joins the sinks (once); call when the object is whole.
  void JoinSinks();
  // Every sink in list order.
  static void DistributeDeviceCreated(const QalPath& path, const char* name, bool fixed,
                                      unsigned status);
  static void DistributeParamChanged(const QalPath& path, const char* name, unsigned number,
                                     double value, unsigned short time);
  static void DistributeMisc(const QalPath& path, unsigned code, const QalData& telegram,
                             unsigned position);

 private:
  ZelMcastSink* next = nullptr;
  bool joined = false;
};
