// Reports of broken invariants. The Assert family is fatal (exit-handler
// chain); the Check family and internal errors report and continue.
#pragma once

void _AssertFailed(char const* file, int line, char const* expr);
void _AssertNotImplemented(char const* file, int line, char const* what);
void _AssertErrnoFailed(char const* file, int line, char const* expr);
void _ReentrancyAssertionFailed(char const* file, int line, unsigned long thread);
void _ReentrancyCheckFailed(char const* file, int line, unsigned long thread);
void _InternalError(char const* file, int line, char const* text);
void _CheckFailed(char const* file, int line, char const* expr);
void _CheckErrnoFailed(char const* file, int line, char const* expr);
void _ToDo(char const* file, int line, char const* text);

// null switches the log file off (true); otherwise true when it could be opened.
bool AssertSetLogFile(char const* path);

#define Assert(e) ((e) ? (void)0 : _AssertFailed(__FILE__, __LINE__, #e))
#define AssertErrno(e) ((e) ? (void)0 : _AssertErrnoFailed(__FILE__, __LINE__, #e))
#define Check(e) ((e) ? (void)0 : _CheckFailed(__FILE__, __LINE__, #e))
#define CheckErrno(e) ((e) ? (void)0 : _CheckErrnoFailed(__FILE__, __LINE__, #e))
#define InternalError(text) _InternalError(__FILE__, __LINE__, text)
#define ToDo(text) _ToDo(__FILE__, __LINE__, text)
