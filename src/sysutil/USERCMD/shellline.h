// Reading shell lines from sessions and batch files. A line that does not
// fit the reader's buffer is refused whole: nothing of it runs, and the rest
// of it is read and dropped up to its line end, also when that end arrives
// only with a later read. A piece of a line never runs as a command.
// A session's reader takes Ctrl-C as a terminal's interrupt: it drops the
// line typed so far, and what follows it starts a new line.
#pragma once

#include <cstddef>
#include <cstdio>

class ShellLineReader {
 public:
  enum class Got {
    Line,      // a line that fits, with its LF when it had one
    TooLong,   // a line longer than the buffer holds: refused
    Failed,    // end of input or a read error before a line
    Interrupted,   // a Ctrl-C (sessions only): the line so far is dropped
  };

  static constexpr int kInterrupt = 3;   // Ctrl-C

  // A reader with interrupts takes Ctrl-C as above (sessions); without
  // them (batch files) Ctrl-C is a character like any other.
  explicit ShellLineReader(bool interrupts = false) : interrupts(interrupts) {}

  // The text printed for a refused line.
  static constexpr char const* kTooLongText = "line too long\n";

  // Reads one line into buf (size bytes, NUL-terminated). A line of up to
  // size - 1 characters, not counting its line end (LF, or CR and LF), is
  // returned with as much of its line end as there is room for; the last
  // line of the input may end without one. A longer line gives TooLong and
  // leaves buf empty. With interrupts, a Ctrl-C gives Interrupted with buf
  // empty; it also ends the dropping of a refused line.
  Got Read(FILE* in, char* buf, size_t size);

  // True while the rest of a refused line is still to be dropped.
  bool Skipping() const { return skipping; }

 private:
  // Drops input up to and including the next LF (or Ctrl-C); false when the input
  // ended or failed first (the dropping goes on at the next read).
  bool SkipRest(FILE* in);

  bool interrupts;
  bool skipping = false;
};
