// The remote shell commands: "node" runs one command line on another board
// of the DeviceNet network and takes its output and result code; "rlogin"
// opens an interactive session with another board. Both talk to the remote
// board's shell sessions through a command pipe (DnPipe) and read the
// remote framing: the output, the result line "$<result>\n", then the
// prompt (the MAC id, ">" and SUB).
//
// Connections are pooled in NodePipe objects and kept 1000 ms after use, so
// that the next command to the same node uses the same connection.
//
// Threads and locks: the commands run on the shell session threads; the
// pool is guarded by NodePipe::mMutex, which is never held across
// messaging; the close timers run on the "AlarmJobLo" thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "OS/alarm.h"
#include "OS/locks.h"
#include "sysutil/USERCMD/usercmd.h"

class DnPipe;

// One pooled connection to a node.
class NodePipe final : public AlarmJob {
 public:
  static constexpr uint32_t kKeepMs = 1000;

  // A connected pipe to the node, reused when one is idle; null with errno
  // from the pipe service when none could be opened.
  static NodePipe* Open(int network, int macId);
  // Ends the use; the connection stays for kKeepMs (closed at once after a
  // failed command, result 4).
  void Close();
  // Closes idle connections (all, or the first only); the number closed.
  static int CloseFlush(bool one);
  // The close timer's body.
  void StartJob() override;

  DnPipe* Pipe() const { return pipe; }
  int result = 0;   // of the last command run over the pipe

 private:
  NodePipe();
  ~NodePipe() override;

  bool inUse = false;
  int network = -1;
  int macId = -1;
  DnPipe* pipe = nullptr;
  NodePipe* next = nullptr;

  // Waits (bounded) until no pipe of this program is being taken down.
  static void AwaitTakeDowns();
  // Takes closing down; the count of take-downs in progress covers it.
  static void TakeDown(DnPipe* closing);

  static NodePipe* mFirst;
  static Mutex mMutex;
  static int mTakingDown;   // under mMutex
};

// Reader of the remote framing of one command's answer.
class response_buf {
 public:
  static constexpr int kReading = -3;
  static constexpr int kError = -1;
  static constexpr int kPrompt = 0;

  explicit response_buf(FILE* out) : out(out) {}
  void reset_buf();
  // One character of the remote's output (EOF: end of input).
  void add(int ch, bool interactive);
  // Writes out what was collected and clears it.
  void dump_and_reset();
  int Status() const { return status; }

 private:
  void show(int ch, bool write);
  void add_and_check(int ch);
  void write_collection();

  FILE* out;
  int status = kReading;
  char collection[12] = {};
  int collected = -1;   // characters collected; -1 no collection running
};

class NodeCmd : public UserCmd {
 public:
  NodeCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;

  static NodePipe* OpenPipe(int network, int macId, FILE* out);
  static void ClosePipe(NodePipe* pipe);
  static int CloseFlush();
  static int ExecCmd(char const* command, FILE* in, FILE* out, NodePipe* pipe, bool interactive, bool wait);
  static int Do(int network, int macId, char const* command, FILE* out, FILE* in);

  // Reads the address word "[<dn>/]<macid>"; false (after printing the
  // refusal) when it is no valid address.
  static bool ParseAddress(char const* word, int* network, int* macId, FILE* out);
};

class RLoginCmd : public UserCmd {
 public:
  RLoginCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;
};

// Creates "node" and "rlogin" (once).
void NodeCmdInit();
