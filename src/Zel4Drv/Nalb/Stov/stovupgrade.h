// The safety micro-controller's image file and its information file: the
// image's name, size and modification minute (UTC) kept in "<name>.inf" in
// the program's directory once the image was programmed, so that a start
// with the same image does not program it again.
//
// Threads: the start-up thread only.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

// Opens the image through the file search (working directory, then the
// program's directory; the places tried printed on standard output). On
// success the program's directory goes to pathOut (size bytes), the open
// stream to *stream, and the stream's descriptor is returned; -1 when the
// file is in neither place, -1 after a check report when it is there but
// cannot be opened.
int StovUpgrade_FindAndOpenFile(const char* name, char* pathOut, size_t size, FILE** stream);
// Writes "<name> <size> <yyyy>-<mm>-<dd> <hh>:<mi>\n" (UTC) to the
// program's directory's "<name>.inf"; 0, or -1 when it cannot be written.
int StovUpgrade_SaveFileInfo(const char* name, long size, time_t mtime);
// True when "<name>.inf" (found by the file search) holds exactly the line
// of these values.
bool StovUpgrade_IsSameImage(const char* name, long size, time_t mtime);
// The information line of these values ("" when it does not fit).
void StovUpgrade_InfoLine(const char* name, long size, time_t mtime, char* line, size_t lineSize);
