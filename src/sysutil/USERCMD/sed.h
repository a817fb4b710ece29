// Copy of a file with text substitution ("ft cpy", "ft xcpy").
#pragma once

#include <cstdio>

// Copies the file from to the file to, replacing every occurrence of find
// by replace (removing it when replace is null) within each piece of a line
// of up to 255 bytes. Bytes pass unchanged otherwise (binary files too).
// 0, or -1 with the reason printed to out (when not null). Copying a file
// onto itself is refused.
int sed(const char* from, const char* to, const char* find, const char* replace, FILE* out);
