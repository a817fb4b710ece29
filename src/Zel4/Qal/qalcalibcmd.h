// Command 262 (QalZelCalibCmd): remote tools list the calibrators of this
// node and the devices they can calibrate, ask for a calibration's start
// arguments, start and stop calibrations and read their reports; the
// progress of every calibration is then pushed to the clients as a
// multicast.
//
// Calibrator ids: a calibrator is named by its place in the registry counted
// from the oldest, from 1 (methods are made once at start-up and never go,
// so the id holds while the process runs and is the same in every run of
// the same program). An id that no calibrator has (0 for one) takes the
// device's default calibrator where a device is given.
//
// Requests (every reply starts with the request's header byte):
//   262/0                  -> per calibrator "us": id, description
//   262/1 u id             -> one "s" per device it can calibrate;
//                             "calibration not found"
//   262/2 u id, s device   -> per start argument "rrrbs": default, minimum,
//                             maximum, unit, name; "calibration / device not
//                             found", "cal arg probe failed"
//   262/3 u id, s device, r values while bytes remain
//                          -> starts the calibration; "calibration / device
//                             not found", "cal start failed"
//   262/4 s device         -> stops it; "cal stop failed"
//   262/5 u id, s device   -> the report's bytes as far as the reply has room
//                             (CopyReport), then an empty "s"; "report fail"
// Devices are looked up in the device registry; a report is opened by the
// calibrator's own path rule for a registered device (Calibrator::
// OpenReport), never by a path made of request text.
// After 262/1 with anything to list the node subscribes, once for the
// process, to calibration progress: CalibMcast sends the misc multicast
// MiscCalibProgress.
// While the firewall is on, untrusted peers may not run 262/3 and 262/4
// (qalcmd.h).
//
// Threads: the handler runs on the low delegate worker (a start runs the
// method's CalInit there); progress is sent from the calibration job under
// the calibration mutex.
#pragma once

#include <cstdint>
#include <cstdio>

#include "Zel4/Calib/calibrator.h"
#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"

class QalZelCalibCmd {
 public:
  // Reply room a report copy leaves free.
  static constexpr uint32_t ReplyMargin = 100;

  static qal_err ExecuteRequest(QalDataSender& sender, const QalData& request);
  static bool Install();   // priority 0

  // The id of a calibrator (0 for null or one not registered) and the
  // calibrator of an id (null when none).
  static uint32_t IdOf(const Calibrator* calibrator);
  static Calibrator* ById(uint32_t id);
  // Appends the bytes of file from its current position up to ReplyMargin
  // bytes before the reply's capacity; what does not fit is left out.
  static void CopyReport(FILE* file, QalData& reply);
  // True once the node has subscribed to calibration progress.
  static bool Subscribed();
};

// Start-argument collector: per argument the calibrator asks for, one
// "rrrbs" entry (default, minimum, maximum, unit, name); hands out the
// default.
class CalStartProbe : public CalStartArg {
 public:
  CalStartProbe(ZelDevice& dev, QalData& reply) : CalStartArg(&dev), m_reply(reply) {}
  double Get(char const* name, double min, double max, double def, ZelUnit unit) override;

 private:
  QalData& m_reply;
};

// Progress multicast of a calibration: "usbr" calibrator id, device name,
// state byte, progress; the report's bytes from its current position as
// far as the telegram has room; an empty "s".
struct CalibMcast {
  // The calibration progress subscriber.
  static void OnProgress(Calibration const* cal);
  // The ZelMcast::MakeByCallback callback; argument is the Calibration.
  static bool Make(QalData& telegram, void* argument);
};
