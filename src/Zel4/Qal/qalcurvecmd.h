// Command 261 (QalZelCurveCmd): remote tools read and tune the linear curves
// of sensors and actuators and read the curve stores of devices; changes of
// those curves are then pushed to the clients as multicasts.
//
// Requests (every reply starts with the request's header byte):
//   261/0                 -> per sensor or actuator whose curve is a named
//                            linear curve of the domain "ZEL" "srrs": curve
//                            name (cut to 31 characters), offset, factor,
//                            device name; "cfg domain not found"
//   261/1 s curve, i parameter, r value
//                         -> LinearCurve::ParamSet, whose refusal is the
//                            error; "curve not found"
//   261/2                 -> per curve store "bbs": curves it holds, mask of
//                            those among the numbers 0..7, device name
//   261/3 s device, b curve
//                         -> "rr" minimum and maximum x, one "r" per point;
//                            "xy-curve not found"
// After 261/0 or 261/2 with anything to list the node subscribes, once for
// the process, to curve changes: a curve of a store sends the misc
// multicast MiscCurveFull (reloaded) or MiscCurvePoints (learned) with the
// CurveMcast payload; a named linear curve sends its changed parameter as
// a linear-curve entry of the event multicast (ZelMcast::SendLinearCurve).
// While the firewall is on, untrusted peers may not run 261/1 (qalcmd.h).
//
// Threads: the handler runs on the low delegate worker. Curve changes are
// told on the thread that made them (the regulator learns): a store's curve
// is only noted there and its multicast built on the low delegate worker.
#pragma once

#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"

class CurveMan;
class ZelCurve;

class QalZelCurveCmd {
 public:
  static qal_err ExecuteRequest(QalDataSender& sender, const QalData& request);
  static bool Install();   // priority 0
  // The curve-change subscriber (subscribed by the handler).
  static void OnCurveChanged(const ZelCurve& curve, void* context, int kind);
  // True once the node has subscribed to curve changes.
  static bool Subscribed();
};

// Payload of the curve multicasts: "sb" device name of the store, curve
// number; with full "rr" minimum and maximum x; then one "r" per point.
struct CurveMcast {
  const CurveMan* store;
  unsigned number;
  bool full;
  // The ZelMcast::MakeByCallback callback; argument is a CurveMcast. False
  // (nothing sent) when the store no longer holds the curve.
  static bool Make(QalData& telegram, void* argument);
};
