/*
 * Routes calibration writes for a device that is a component of an applicator through that
 * applicator, answering -1 for any other device so the next handler is asked.
 */
#include "Zel4/Calib/applhandler.h"

#include "Zel4/Dev/Applicator/applicator.h"

Applicator* ApplicatorHandler::Owning(ZelDevice* device, int* conn) {
  Applicator* appl = Applicator::SafeCast(CalOwner(device));
  if (appl == nullptr) return nullptr;
  *conn = appl->ConnectionOf(device);
  // A connection of 0 means the device is not one of the applicator's components.
  return *conn != 0 ? appl : nullptr;
}

int ApplicatorHandler::ApplyValue(ZelDevice* device, double value, long time) {
  int conn = 0;
  Applicator* appl = Owning(device, &conn);
  if (appl == nullptr) return -1;
  // For example, connection 2 writes signal 3. The time is cut to 32 bits.
  return appl->Write(conn + 1, value, static_cast<uint32_t>(time)) ? 1 : 0;
}

int ApplicatorHandler::ApplyPaint(ZelDevice* device, double value, long time) {
  int conn = 0;
  Applicator* appl = Owning(device, &conn);
  if (appl == nullptr) return -1;
  return appl->Write(Applicator::kSigPaint, value, static_cast<uint32_t>(time)) ? 1 : 0;
}
