// Command 262: calibrators, calibration runs and their reports, and the
// progress multicast.
#include "Zel4/Qal/qalcalibcmd.h"

#include <atomic>
#include <mutex>

#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qalsubcmd.h"
#include "Zel4/Qal/zelmcast.h"

namespace {

std::once_flag gSubscribeOnce;
// Set inside the call_once body only after ProgressSubscribe returns, so Subscribed() turns true
// only once the subscription exists.
std::atomic<bool> gSubscribed{false};

void SubscribeOnce() {
  std::call_once(gSubscribeOnce, [] {
    Calibrator::ProgressSubscribe(&CalibMcast::OnProgress);
    gSubscribed.store(true);
  });
}

const char* const NotFound = "calibration / device not found";

// The device of the request (registered devices only) and the calibrator of
// the id, or the device's default one.
struct Target {
  ZelDevice* device = nullptr;
  Calibrator* calibrator = nullptr;
};

// The read's result is not checked. A missing name leaves device null, and then the calibrator is
// not looked up.
Target ReadTarget(QalSubCall& c) {
  Target t;
  uint32_t id = 0;
  const char* name = nullptr;
  c.request.read(c.pos, "us", &id, &name);
  t.device = name != nullptr ? ZelDevice::FindExisting(name) : nullptr;
  if (t.device == nullptr) return t;
  t.calibrator = QalZelCalibCmd::ById(id);
  // An id that no calibrator has, 0 included because ById returns null for it, takes the device's
  // default calibrator.
  if (t.calibrator == nullptr) t.calibrator = Calibrator::DefaultCalibrator(t.device);
  return t;
}

qal_err CalibList(QalSubCall& c) {
  for (Calibrator* m = Calibrator::FindNext(nullptr); m != nullptr; m = Calibrator::FindNext(m)) {
    const char* d = m->CalDescription();
    // IdOf walks the whole registry for each entry, so this list costs a number of steps that is
    // quadratic in the number of calibrators.
    c.reply->append("us", QalZelCalibCmd::IdOf(m), d != nullptr ? d : "");
  }
  return nullptr;
}

qal_err DeviceList(QalSubCall& c) {
  uint32_t id = 0;
  c.request.read(c.pos, "u", &id);
  Calibrator* m = QalZelCalibCmd::ById(id);
  if (m == nullptr) return "calibration not found";
  for (ZelDevice* dev = ZelDevice::FindNext(nullptr); dev != nullptr; dev = ZelDevice::FindNext(dev))
    if (m->CanCalibrate(dev)) c.reply->append("s", dev->Name());
  // The reply starts with the request's header byte, so a length above 1 means at least one device
  // name was appended.
  if (c.reply->Length() > 1) SubscribeOnce();
  return nullptr;
}

qal_err ArgProbe(QalSubCall& c) {
  Target const t = ReadTarget(c);
  if (t.device == nullptr || t.calibrator == nullptr) return NotFound;
  // The probe appends one "rrrbs" entry to the reply each time the calibrator asks it for an
  // argument.
  CalStartProbe probe(*t.device, *c.reply);
  if (t.calibrator->StartArgProbe(probe) == 0) return "cal arg probe failed";
  return nullptr;
}

qal_err StartCal(QalSubCall& c) {
  Target const t = ReadTarget(c);
  if (t.device == nullptr || t.calibrator == nullptr) return NotFound;
  CalStartArgArray args(*t.device);
  // Every remaining request value is read as one start argument, in order.
  while (c.pos < c.request.Length()) {
    double arg = 0;
    c.request.read(c.pos, "r", &arg);   // any number form; NaN for a value that is no number
    args.push(arg);
  }
  if (t.calibrator->StartCalibrate(args, nullptr) == 0) return "cal start failed";
  return nullptr;
}

qal_err StopCal(QalSubCall& c) {
  const char* name = nullptr;
  c.request.read(c.pos, "s", &name);
  ZelDevice* dev = name != nullptr ? ZelDevice::FindExisting(name) : nullptr;
  // The same message covers both an unknown device and a stop that the calibrator refuses.
  if (dev == nullptr || Calibrator::Stop(dev, nullptr) == 0) return "cal stop failed";
  return nullptr;
}

qal_err ReportCal(QalSubCall& c) {
  Target const t = ReadTarget(c);
  FILE* f = t.device != nullptr && t.calibrator != nullptr ? Calibrator::OpenReport(t.device, t.calibrator)
                                                           : nullptr;
  if (f == nullptr) return "report fail";
  // The report is read from its current position, then closed here. The empty "s" that follows
  // marks the end of the report bytes.
  QalZelCalibCmd::CopyReport(f, *c.reply);
  fclose(f);
  c.reply->append("s", "");
  return nullptr;
}

// Start and stop answer with a status only; the other sub-commands return values.
constexpr QalSubCmd CalibTable[] = {
    {QalZelCalibSub::CalibList, QalReply::Values, &CalibList},
    {QalZelCalibSub::DeviceList, QalReply::Values, &DeviceList},
    {QalZelCalibSub::ArgProbe, QalReply::Values, &ArgProbe},
    {QalZelCalibSub::Start, QalReply::Status, &StartCal},
    {QalZelCalibSub::Stop, QalReply::Status, &StopCal},
    {QalZelCalibSub::Report, QalReply::Values, &ReportCal},
};

}  // namespace

uint32_t QalZelCalibCmd::IdOf(const Calibrator* calibrator) {
  if (calibrator == nullptr) return 0;
  // The registry runs from the newest: the id is the count from the end.
  uint32_t count = 0, place = 0;
  bool found = false;
  for (Calibrator* m = Calibrator::FindNext(nullptr); m != nullptr; m = Calibrator::FindNext(m)) {
    if (m == calibrator) {
      found = true;
      place = count;
    }
    ++count;
  }
  // With the registry walked newest first as C, B, A: A has place 2 and count 3, so its id is 1; C
  // has place 0, so its id is 3.
  return found ? count - place : 0;
}

Calibrator* QalZelCalibCmd::ById(uint32_t id) {
  uint32_t count = 0;
  for (Calibrator* m = Calibrator::FindNext(nullptr); m != nullptr; m = Calibrator::FindNext(m)) ++count;
  if (id == 0 || id > count) return nullptr;
  // The inverse of IdOf: with 3 calibrators, id 1 gives place 2, the last one walked, which is the
  // oldest.
  uint32_t place = count - id;
  for (Calibrator* m = Calibrator::FindNext(nullptr); m != nullptr; m = Calibrator::FindNext(m))
    if (place-- == 0) return m;
  return nullptr;
}

void QalZelCalibCmd::CopyReport(FILE* file, QalData& reply) {
  if (file == nullptr || !reply.IsValid()) return;
  // ReplyMargin bytes are always left free. With capacity 1500 and length 200, room is 1200.
  uint32_t const used = reply.Length() + ReplyMargin;
  if (used >= reply.Capacity()) return;
  uint32_t const room = reply.Capacity() - used;
  uint8_t buf[2048];
  // Only one fread is done, so a call copies at most 2048 bytes even when more room is left.
  size_t const n = fread(buf, 1, room < sizeof buf ? room : sizeof buf, file);
  if (n > 0) reply.put_bytes(buf, static_cast<uint32_t>(n));
}

bool QalZelCalibCmd::Subscribed() { return gSubscribed.load(); }

double CalStartProbe::Get(char const* name, double min, double max, double def, ZelUnit unit) {
  // The unit is masked to a byte. Returning the default lets the calibrator go on through all its
  // arguments during the probe.
  m_reply.append("rrrbs", def, min, max, static_cast<unsigned>(unit) & 0xFFu, name != nullptr ? name : "");
  return def;
}

void CalibMcast::OnProgress(Calibration const* cal) {
  if (cal == nullptr) return;
  // The const is removed only to fit MakeByCallback's void* argument; Make reads through a const
  // reference again.
  ZelMcast::MakeByCallback(ZelMcast::MiscCalibProgress, &CalibMcast::Make, const_cast<Calibration*>(cal));
}

bool CalibMcast::Make(QalData& telegram, void* argument) {
  const Calibration& cal = *static_cast<const Calibration*>(argument);
  // A calibration without a device gives false and appends nothing.
  if (cal.device == nullptr) return false;
  telegram.append("usbr", QalZelCalibCmd::IdOf(cal.calibrator), cal.device->Name(), cal.state & 0xFFu,
                  cal.progress);
  // CopyReport does nothing for a null report, so the telegram still ends with the empty "s".
  QalZelCalibCmd::CopyReport(cal.report, telegram);
  telegram.append("s", "");
  return true;
}

qal_err QalZelCalibCmd::ExecuteRequest(QalDataSender& sender, const QalData& request) {
  return QalSubDispatch(CalibTable, sender, request);
}

bool QalZelCalibCmd::Install() {
  return QalCmdBaseT<QalFamily::ZelCalibCmd>::Install(&QalZelCalibCmd::ExecuteRequest, 0);
}
