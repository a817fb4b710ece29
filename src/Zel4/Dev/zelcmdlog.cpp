/*
 * Formats the change into a fixed buffer and logs it with the originating shell session appended.
 */
#include "Zel4/Dev/zelcmdlog.h"

#include <cstdarg>
#include <cstdio>

#include "OS/log.h"
#include "sysutil/USERCMD/usercmd.h"

void ZelCmdLogChange(const char* format, ...) {
  char what[112];
  va_list args;
  va_start(args, format);
  vsnprintf(what, sizeof what, format, args);
  va_end(args);
  Log::Msg(Log::Info, "zel", "%s (session %s)", what, UserCmd::SessionOrigin());
}
