// Command pipes: data streams whose buffers are the master side of a
// pseudo-terminal, so that a shell session on the slave side talks to
// another node as if on a terminal.
//
// Server pipes ("CommandServer") are made at start-up, each with a shell
// session on its In/Out streams. Client pipes ("CommandClient") are made on
// demand by DnPipe::Open, which connects one to the "CommandServer" of
// another node; the caller writes command lines to Out() and reads the
// remote shell's output from In().
//
// Who may use a server pipe: with the cabinet secret (dnadmit.h) only a
// board that proved itself on the explicit connection of its claim, and
// only that board binds to the claimed pipe. Without the secret: a board of
// this system (its Identity object shows the system's vendor id and device
// type 102, read over an explicit connection) or a node whose MAC id is
// listed in the setting ZEL_DN_SHELL_ALLOW (comma-separated MAC ids, e.g.
// "3,7"; not used with the secret). The identity check runs
// on the thread "DnShellGate" (it needs explicit messaging, which must not
// run on the connection threads that deliver the claim); meanwhile the pipe
// holds the peer's data back. Verdicts are kept for kVerdictMs. A refused
// peer's claim is answered with dnstream::kPeerRefused, its binding is
// dropped, and each refusal is logged.
//
// Threads: Open and Close run on the callers' threads (shell sessions); the
// list of pipes is guarded by one mutex, never held across messaging.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "DEVNET/dnstream.h"

class DnPipe {
 public:
  using OpenHook = int (*)(int mac, DnPipe** pipe, int network);
  using ResolveHook = int (*)(FILE* stream);

  virtual ~DnPipe() = default;
  virtual void Close() = 0;
  // The stream the shell reads (null when none) / writes.
  virtual FILE* In() = 0;
  virtual FILE* Out() = 0;

  // Installs PipeOpen and PipeResolve as the hooks and makes a server pipe
  // on the network, named "CommandServer" when name is null. Null when the
  // network has no DeviceNet stack.
  static DnPipe* Create(int network, char const* name);

  // Connects a client pipe to the "CommandServer" of node mac: 0 with
  // *pipe, 1 no pipe could be made, 2 the connection failed (errno: EACCES
  // the remote is busy or refused us, EINVAL the node did not answer).
  // Before the first Create: prints "dnpipe not initialized", gives -1.
  static int Open(int mac, DnPipe** pipe, int network) { return openHook.load()(mac, pipe, network); }
  // For a pipe's In stream its consumed connection id, for its Out stream
  // its produced one; 2032 for any other stream (-1 before the first
  // Create).
  static int Resolve(FILE* stream) { return resolveHook.load()(stream); }

  // Replaces the hooks (tests).
  static void SetHooks(OpenHook open, ResolveHook resolve);

 private:
  static std::atomic<OpenHook> openHook;
  static std::atomic<ResolveHook> resolveHook;
};

class DnPipe2;

// A buffer on the master side of a pipe's pseudo-terminal.
class DnPipeBuf2 : public DeviceNetStreamBuf {
 public:
  DnPipeBuf2(FILE* slave, DnPipe2* owner, int master) : slave(slave), owner(owner), master(master) {}

 protected:
  // Reads and drops what the descriptor holds, in blocks of 40.
  static void Drain(int fd);

  FILE* slave;
  DnPipe2* owner;
  int master;
};

// Data from the peer for the shell.
class InboundPipe final : public DnPipeBuf2 {
 public:
  using DnPipeBuf2::DnPipeBuf2;
  static constexpr int kFreeSpace = 1000;
  static constexpr uint8_t kEndOfSession = 0x1A;
  int Read(uint8_t* buffer, int length, int timeoutMs) override;
  int Write(uint8_t const* data, int length, int timeoutMs) override;
  int FreeSpace() override { return kFreeSpace; }
  int UsedSpace() override;
  // flush: drop what the shell has not read; else the shell gets SUB.
  void Reset(bool flush) override;
};

// The shell's output for the peer.
class OutboundPipe final : public DnPipeBuf2 {
 public:
  using DnPipeBuf2::DnPipeBuf2;
  int Read(uint8_t* buffer, int length, int timeoutMs) override;
  int Write(uint8_t const* data, int length, int timeoutMs) override;
  int FreeSpace() override;
  int UsedSpace() override;
  void Reset(bool flush) override;
};

class DnPipe2 final : public DnPipe, public DeviceNetDataStream {
 public:
  static constexpr char const* kServerName = "CommandServer";
  static constexpr char const* kClientName = "CommandClient";
  static constexpr uint16_t kPipeSize = 56;
  static constexpr uint16_t kPipeRateMs = 600;
  static constexpr uint16_t kPipeInhibitMs = 10;
  static constexpr uint32_t kVerdictMs = 30000;
  // Priority of the shell sessions on the server pipes: the console's, no
  // higher (a peer can keep them busy, and the real-time budget is the
  // cycle's).
  static constexpr int kSessionPriority = 0;

  // Opens the pseudo-terminal (any failing step ends the program, naming
  // the call). Joins the object tree and the list of pipes by Publish().
  DnPipe2(int network, char const* name);
  ~DnPipe2() override;
  void Publish();

  void Close() override;
  FILE* In() override { return in; }
  FILE* Out() override { return out; }

  static int PipeOpen(int mac, DnPipe** pipe, int network);
  static int PipeResolve(FILE* stream);

  // The MAC ids a setting text allows ("3,7"); entries that are no MAC id
  // are skipped. A bit per MAC id.
  static uint64_t ParseAllowList(char const* text);

  // The next pipe of the list (under its mutex).
  DnPipe2* NextInList() const { return next; }

 private:
  struct Pty {
    int master = -1;
    int slave = -1;
    FILE* in = nullptr;
    FILE* out = nullptr;
  };
  static Pty OpenPty();

  Pty pty;
  FILE* in;
  FILE* out;
  InboundPipe inBuf;
  OutboundPipe outBuf;
  bool taken = false;     // a client pipe given to a caller (under the list mutex)
  DnPipe2* next = nullptr;
};
