// The request handler of a command family as a table: per sub-command byte
// (qalfamilies.h) a handler and how the request is answered. One
// dispatcher reads the sub-command byte, makes the reply the row asks for,
// runs the handler and sends or frees the reply, so no handler makes,
// sends or frees a reply of its own unless its row says it answers by
// itself.
//
// A family's ExecuteRequest is then
//   constexpr QalSubCmd Table[] = {{QalSrvrManagerSub::GetStartupComplete,
//                                   QalReply::Values, &StartupState}, ...};
//   return QalSubDispatch(Table, sender, request);
//
// Threads: the dispatcher runs in the caller's thread (the thread the
// command table gives the family); the tables are constant.
#pragma once

#include <cstdint>
#include <span>

#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"

// How a sub-command is answered.
enum class QalReply : uint8_t {
  // A reply of the request's header byte alone, sent on success; the
  // handler only says success or fails.
  Status,
  // The handler appends its values to a reply of the request's header
  // byte, sent on success.
  Values,
  // No reply is made: the handler answers by itself (later, on another
  // thread, or with a message of its own) or not at all.
  None,
};

// What a handler is given.
struct QalSubCall {
  QalDataSender& sender;
  const QalData& request;
  uint32_t pos;      // read position behind the sub-command byte
  QalData* reply;    // QalReply::Values only, else null
};

typedef qal_err (*QalSubHandler)(QalSubCall& call);

// One row of a family's table.
struct QalSubCmd {
  uint8_t sub;
  QalReply reply;
  QalSubHandler handler;
};

// Runs the row of the request's sub-command (read at its read position):
// "cmd not found" when the table has none. On success a reply of the row's
// policy is sent (none when its header is exactly 0x80, see
// QalCmd::SendAndFreeResponse); on failure it is freed unsent and the error
// goes back to the command dispatch, which sends the error reply.
qal_err QalSubDispatch(std::span<const QalSubCmd> table, QalDataSender& sender,
                       const QalData& request);

// Reads the number a request writes, in any number form, at pos: false when
// it is missing, cut short (a cut integer form would read as -1) or not a
// finite number (NaN and +-inf are no value here, as on the shell and in
// the configuration). Zero has no sign, as on the shell.
bool QalReadValue(const QalData& request, uint32_t& pos, double& value);
