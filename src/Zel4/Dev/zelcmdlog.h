// The text-log entry of a change that a "zel" sub-command made from a shell
// session: what was changed (printf format, cut to 111 characters), then
// the session it came from, at Info with source "zel".
//
// Threads: any shell session's thread; the session is that thread's.
#pragma once

void ZelCmdLogChange(const char* format, ...) __attribute__((format(printf, 1, 2)));
