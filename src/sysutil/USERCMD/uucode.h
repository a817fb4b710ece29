// uuencode and uudecode: one binary file over a text stream, as "ft getbin"
// writes it and "ft putbin" reads it.
//
// The form on the stream: "begin 666 <name>", then one line per block of up
// to 45 bytes (a count character, then four characters for every three
// bytes; each character is a 6-bit value + 32, the value 0 written as "`"),
// then "end". There is no zero-length line before "end": a line whose count
// is 0 is an illegal encoding. Only "begin 666 " starts a file.
#pragma once

#include <cstdio>

// Sends the file at path uuencoded to out: "\nbegin 666 <name>\n", lines
// of up to 45 bytes ended by CR LF, then "end\n" (an empty file gives the
// begin line and "end" only). The name (at most 64 characters) is the given
// one when not empty, else the file name part of path.
// 0, or -1 when the file cannot be opened ("Unable to open" to err) or
// cannot be read, or the output fails.
int uuencode(const char* path, FILE* out, FILE* err, const char* name);

// Receives one uuencoded file from in into directory ("" = the working
// directory, shorter than 64 characters). Lines before "begin 666 " are
// skipped; lines are read with CR dropped, at most 64 characters each, and
// empty lines carry nothing. The encoded name is cut to 16 characters and
// only its file-name part is used, so the file is always written inside
// directory; names that are empty, "." or ".." are refused. A line whose
// count character gives 0 (or that is cut or malformed) ends decoding with
// "illegal encoding"; the lines up to "end" are still read. 0, or -1 with
// the reason printed to out (a partly received file is kept).
int uudecode(FILE* in, const char* directory, FILE* out);
