// The shell command "zel" and the registry of its sub-commands.
//
// Every sub-command is a ZelCmd with a word and a usage text. Sub-commands
// are made during start-up (and, rarely, later by a device that brings its
// own), put at the head of one list and never destroyed; the list is only
// read afterwards. The first ZelCmd made also makes the shell command "zel"
// (ZelHelpCmd), which dispatches to them.
//
// Token positions: a sub-command gets the whole line; word 0 is "zel" as
// typed (a leading "!" asks for the quiet form where a sub-command has one).
// Device sub-commands are written "zel <device> <word> <arguments>" (device
// in word 1, arguments from word 3), domain-wide ones "zel <word> <args>".
//
// Results of Execute: 0 success; 1 failure reported with a message; 2 the
// named device (or curve) does not exist, reported by no message; 3 a word
// the sub-command needs is missing, reported with a message. "zel" turns 3
// into 2 (a parameter is missing) and every other non-zero result into 4.
//
// Threads: sub-commands run in the thread of the shell session that typed
// them and call the devices directly.
#pragma once

#include <atomic>
#include <cstdio>

#include "sysutil/USERCMD/usercmd.h"

class ZelCmd {
 public:
  // word and usage must outlive the sub-command (literals); usage may be
  // null (not listed by the help). Joins the list at its head.
  ZelCmd(char const* word, char const* usage);
  virtual ~ZelCmd();
  ZelCmd(ZelCmd const&) = delete;
  ZelCmd& operator=(ZelCmd const&) = delete;

  virtual int Execute(TokenList& words, FILE* in, FILE* out) = 0;

  char const* Word() const { return word; }
  char const* Usage() const { return usage; }

  // The first sub-command whose word equals `word` ignoring case, or null.
  static ZelCmd* Find(char const* word);
  // "zel usage:\n", then "   zel %s\n" with each usage in list order.
  static void ShowHelp(FILE* out);
  // Walks the list: null gives the first (the newest).
  static ZelCmd* Next(ZelCmd const* cmd);

  // printf to out; a null out (quiet forms, silent callers) writes nothing.
  static void Print(FILE* out, char const* format, ...) __attribute__((format(printf, 2, 3)));

  // True when word 0 of the line asks for the quiet form (begins with "!").
  static bool Quiet(TokenList const& words);

 private:
  char const* word;
  char const* usage;
  ZelCmd* next = nullptr;
  static std::atomic<ZelCmd*> theFirst;
};

// The shell command "zel" with the help text "(help on zel commands)".
// Exactly one exists, made by the first ZelCmd.
class ZelHelpCmd : public UserCmd {
 public:
  ZelHelpCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
