// A shell command's sub-commands as a table: each row names the word that
// selects it and the member of the command that runs it with the line's
// words and the output stream, giving the command's result.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "sysutil/USERCMD/usercmd.h"

template <class Cmd>
struct SubCmd {
  char const* word;
  int (Cmd::*run)(TokenList& words, FILE* out);
};

// Runs the row of table whose word is words[1] on cmd, its result in
// *result; false when no row has that word (or there is no second word).
template <class Cmd, std::size_t N>
bool RunSubCmd(Cmd& cmd, SubCmd<Cmd> const (&table)[N], TokenList& words, FILE* out, int* result) {
  char const* sub = words[1];
  if (sub == nullptr) return false;
  for (SubCmd<Cmd> const& row : table)
    if (std::strcmp(sub, row.word) == 0) {
      *result = (cmd.*row.run)(words, out);
      return true;
    }
  return false;
}
