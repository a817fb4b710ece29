// Dispatch of a family's sub-commands by its table.
#include "Zel4/Qal/qalsubcmd.h"

#include <cmath>

// Reads the sub-command byte at the request's read position and runs the first table row with that
// byte. A None row gets the position and no reply object. Any other row gets a reply with the
// request's header byte, which goes to SendAndFreeResponse with the handler's result.
qal_err QalSubDispatch(std::span<const QalSubCmd> table, QalDataSender& sender,
                       const QalData& request) {
  uint32_t pos = request.ReadPos();
  uint8_t sub = 0;
  request.read(pos, "b", &sub);   // 255 when missing: no row
  const QalSubCmd* row = nullptr;
  for (const QalSubCmd& r : table)
    if (r.sub == sub) {
      row = &r;
      break;
    }
  if (row == nullptr) return qal_err::CmdNotFound;
  if (row->reply == QalReply::None) {
    QalSubCall call{sender, request, pos, nullptr};
    return row->handler(call);
  }
  QalData* reply = QalData::Create(request.Header());
  // Only a Values row hands its reply to the handler. A Status row's reply stays the header byte
  // alone and is sent on success or freed on failure like any other.
  QalSubCall call{sender, request, pos, row->reply == QalReply::Values ? reply : nullptr};
  qal_err const err = row->handler(call);
  return QalCmd::SendAndFreeResponse(err, sender, reply);
}

bool QalReadValue(const QalData& request, uint32_t& pos, double& value) {
  if (request.TaggedSize(pos) == 0) return false;
  if (!request.read(pos, "r", &value) || !std::isfinite(value)) return false;
  // The comparison holds for both zeros, so -0.0 becomes +0.0 and the sign is dropped.
  if (value == 0.0) value = 0.0;
  return true;
}
