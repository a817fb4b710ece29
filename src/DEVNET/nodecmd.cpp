// "node" and "rlogin": the shell of another board over a command pipe.
#include "DEVNET/nodecmd.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DEVNET/asc.h"
#include "DEVNET/dnpipe.h"
#include "OS/clock.h"
#include "OS/platform/platform.h"
#include "lib/core/sys/file.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/lang/numword.h"
#include "sysutil/USERCMD/shellline.h"

namespace {

// SUB ends the remote prompt; typed locally, it ends a line just as LF or CR do.
constexpr char kSub = 26;
// The pause between polls of the remote output and the typed input in ExecCmd.
constexpr unsigned kPollMs = 30;
constexpr int kMaxInputLine = 119;
// In rlogin, a pipe id from DnPipe::Resolve outside 0..kMaxPipeId turns a received prompt into a
// receive error.
constexpr int kMaxPipeId = 2031;
// AwaitTakeDowns checks every 10 ms and gives up after 15 s, after which the open goes ahead
// anyway.
constexpr uint32_t kTakeDownWaitMs = 15000;
constexpr uint32_t kTakeDownPollMs = 10;

// The text from its first letter or digit on begins with word (case
// ignored).
bool StartsWithWord(char const* text, char const* word) {
  while (*text != '\0' && !isalnum(static_cast<unsigned char>(*text))) ++text;
  // Only strlen(word) characters are compared, so "exits" also starts with "exit". Text made only
  // of punctuation leaves an empty string, which matches only an empty word.
  return strncasecmp(text, word, strlen(word)) == 0;
}

// Reads one typed line of at most kMaxInputLine characters and its end
// (LF, CR or SUB; the end of input counts as SUB) into line (at least
// kMaxInputLine + 2 bytes). A longer line is read up to its end and
// dropped: false, nothing of it is sent.
bool ReadTypedLine(FILE* in, char* line, size_t size) {
  // Ctrl-C goes to the remote shell at once: it drops the line there.
  auto isEnd = [](int ch) {
    return ch == '\n' || ch == '\r' || ch == kSub || ch == ShellLineReader::kInterrupt;
  };
  size_t n = 0;
  for (;;) {
    int ch = fgetc(in);
    // The end of input becomes SUB, so a closed input still ends the line instead of reading EOF
    // over and over.
    if (ch == EOF) ch = kSub;
    // With size 121, up to 119 ordinary characters fit. At n = 119 a further non-end character
    // starts the drop, which keeps room for the end character and the NUL.
    if (n + 2 >= size && !isEnd(ch)) {
      // The rest of the long line is drained, so its tail is not read as the next line.
      while (!isEnd(ch)) {
        ch = fgetc(in);
        if (ch == EOF) ch = kSub;
      }
      line[0] = '\0';
      return false;
    }
    // The end character stays in the line, so the remote shell gets the same terminator (or
    // Ctrl-C) that was typed.
    line[n++] = static_cast<char>(ch);
    if (isEnd(ch)) break;
  }
  line[n] = '\0';
  return true;
}

}  // namespace

// ------------------------------------------------------------------ NodePipe

NodePipe* NodePipe::mFirst = nullptr;
Mutex NodePipe::mMutex;
int NodePipe::mTakingDown = 0;

// The close runs outside mMutex because it talks to the node. Only the decrement of the counter
// needs the lock.
void NodePipe::TakeDown(DnPipe* closing) {
  closing->Close();
  std::lock_guard<Mutex> g(mMutex);
  --mTakingDown;
}

void NodePipe::AwaitTakeDowns() {
  // A pipe being taken down still talks to its node: an open beside it
  // would be refused by the remote end (its stream not yet idle) or lose
  // its replies. The take-down ends within its explicit requests' time-outs.
  uint32_t const start = linuxHlpClockMs();
  for (;;) {
    {
      std::lock_guard<Mutex> g(mMutex);
      if (mTakingDown == 0) return;
    }
    // After kTakeDownWaitMs the caller goes on even though take-downs are still running.
    if (linuxHlpClockMs() - start >= kTakeDownWaitMs) return;
    linuxHlpSleep(kTakeDownPollMs);
  }
}

NodePipe::NodePipe() : AlarmJob(AlarmJobPriLo, "NodePipe") {}

NodePipe::~NodePipe() { Cancel(0); }

NodePipe* NodePipe::Open(int network, int macId) {
  {
    std::lock_guard<Mutex> g(mMutex);
    // An idle entry that still holds a pipe to the same node is tried first. Marking it in use
    // also makes a pending keep timer's StartJob return without closing it.
    for (NodePipe* p = mFirst; p != nullptr; p = p->next)
      if (!p->inUse && p->pipe != nullptr && p->network == network && p->macId == macId) {
        p->inUse = true;
        return p;
      }
  }
  for (;;) {
    AwaitTakeDowns();
    DnPipe* pipe = nullptr;
    // DnPipe::Open runs without mMutex held, since opening messages the node.
    int const r = DnPipe::Open(macId, &pipe, network);
    if (r == 0) {
      std::lock_guard<Mutex> g(mMutex);
      NodePipe* p = mFirst;
      while (p != nullptr && (p->inUse || p->pipe != nullptr)) p = p->next;
      if (p == nullptr) {
        // Pool entries live as long as the program.
        p = new NodePipe;
        p->next = mFirst;
        mFirst = p;
      }
      p->network = network;
      p->macId = macId;
      p->pipe = pipe;
      p->inUse = true;
      return p;
    }
    // Any result other than 0 (opened) or 1 (no free client stream) ends the attempt. errno is
    // left for OpenPipe's message.
    if (r != 1) return nullptr;
    // No free client stream: an idle connection makes room.
    if (CloseFlush(true) == 0) return nullptr;
  }
}

void NodePipe::Close() {
  Cancel(0);
  bool now = false;
  {
    std::lock_guard<Mutex> g(mMutex);
    inUse = false;
    // After a failed command the connection is taken down at once. Otherwise the keep timer takes
    // it down after kKeepMs, unless Open reuses it first.
    now = result == CMD_FAILED;
  }
  if (now)
    StartJob();
  else
    Set(linuxHlpClockMs() + kKeepMs);
}

void NodePipe::StartJob() {
  DnPipe* closing = nullptr;
  {
    std::lock_guard<Mutex> g(mMutex);
    // Reused meanwhile (inUse) or already taken down by CloseFlush: nothing is left to close.
    if (inUse || pipe == nullptr) return;
    closing = pipe;
    pipe = nullptr;
    network = -1;
    macId = -1;
    // The take-down is counted before the lock is released, so a concurrent Open waits in
    // AwaitTakeDowns instead of opening beside it.
    ++mTakingDown;
  }
  TakeDown(closing);
}

// one = true is Open's case: freeing a single client stream is enough.
int NodePipe::CloseFlush(bool one) {
  std::vector<DnPipe*> closing;
  {
    std::lock_guard<Mutex> g(mMutex);
    for (NodePipe* p = mFirst; p != nullptr; p = p->next) {
      if (p->inUse || p->pipe == nullptr) continue;
      p->Cancel(1);
      closing.push_back(p->pipe);
      p->pipe = nullptr;
      p->network = -1;
      p->macId = -1;
      ++mTakingDown;
      if (one) break;
    }
  }
  for (DnPipe* d : closing) TakeDown(d);
  // Zero tells Open that nothing idle could be closed, so it returns null.
  return static_cast<int>(closing.size());
}

// ------------------------------------------------------------------ response_buf

void response_buf::reset_buf() {
  status = kReading;
  // -1 means no '$' has been seen yet, so every character is shown as it arrives.
  collected = -1;
  collection[0] = '\0';
}

// The other node's output is shown with its control bytes, DEL and bytes
// above 7E escaped: only the framing's own bytes (line ends, TAB, the
// prompt's SUB) pass, so no node can steer the terminal of the one that
// asked it.
void response_buf::write_collection() {
  if (collected > 0 && !put_escaped(out, collection, static_cast<size_t>(collected), EscapeKeep::kLines))
    status = kError;
  collected = -1;
  collection[0] = '\0';
}

// status is set to kError first, so EOF or a failed write leaves it there. SUB flushes and gives
// kPrompt, and any other character returns to kReading. With write false the character only moves
// the state and is not printed.
void response_buf::show(int ch, bool write) {
  status = kError;
  if (ch == EOF) return;
  if (ch == kSub) {
    if (fflush(out) == 0) status = kPrompt;
    return;
  }
  char const c = static_cast<char>(ch);
  if (write && !put_escaped(out, &c, 1, EscapeKeep::kLines)) return;
  status = kReading;
}

void response_buf::add(int ch, bool interactive) {
  if (interactive)
    show(ch, true);
  else
    add_and_check(ch);
}

void response_buf::add_and_check(int ch) {
  // A '$' may start the result line. From it on, up to 11 characters are held back instead of
  // shown. A further '$' writes out the held text and starts a new collection.
  if (ch == '$') {
    write_collection();
    collection[0] = '$';
    collection[1] = '\0';
    collected = 1;
  } else if (collected >= 0 && ch != EOF) {
    // Held text longer than 11 characters is no result line: it is written out, collected becomes
    // -1, and the current character is shown normally below.
    if (collected > 10) {
      write_collection();
    } else {
      collection[collected++] = static_cast<char>(ch);
      collection[collected] = '\0';
    }
  }
  // Held characters go through show with write false, so a SUB still ends the reading.
  if (status == kReading) show(ch, collected < 0);
  if (status == kPrompt && collected > 0) {
    unsigned code = 0;
    char end = 0;
    // Example: the held "$0\n5>" followed by SUB parses as code 0, MAC 5 and end SUB. The code
    // becomes the status and the held line is dropped unshown. Text that does not parse stays held
    // for dump_and_reset, with status kPrompt.
    if (sscanf(collection, "$%u %*u>%c", &code, &end) == 2 && end == kSub) {
      status = static_cast<int>(code);
      collected = -1;
      collection[0] = '\0';
    }
  }
}

void response_buf::dump_and_reset() {
  int const before = status;
  // Writing the leftover may fail and set kError. Otherwise the earlier status is restored, so a
  // parsed result code survives the write.
  write_collection();
  if (status != kError) status = before;
}

// ------------------------------------------------------------------ NodeCmd

NodeCmd::NodeCmd() : UserCmd("node", "[<dn>/]<macid> <command>") {}

void NodeCmd::ExtendedHelp(FILE* out) {
  PrintUsage(out);
  fprintf(out, "ex. of usage:\n");
  fprintf(out, "'node 5 ver'\tExecutes command 'ver' on node 5 on DeviceNet 1 (default).\n");
  fprintf(out, "'node 2/8 help'\tExecutes command 'help' on node 8 on DeviceNet 2.\n");
}

bool NodeCmd::ParseAddress(char const* word, int* network, int* macId, FILE* out) {
  // "<network>/<mac id>" or "<mac id>", each a whole number as typed.
  std::string text = word;
  // Example: "2/8" gives network 2 and MAC 8, while "8" alone gives network 1 and MAC 8.
  size_t const slash = text.find('/');
  std::string const netText = slash == std::string::npos ? "1" : text.substr(0, slash);
  std::string const macText = slash == std::string::npos ? text : text.substr(slash + 1);
  int64_t net = 0, mac = 0;
  // Both parts are first read as 32-bit whole numbers, so the range checks below see int values.
  bool ok = ParseWhole(netText.c_str(), INT32_MIN, INT32_MAX, &net) == NumWord::Ok &&
            ParseWhole(macText.c_str(), INT32_MIN, INT32_MAX, &mac) == NumWord::Ok;
  if (ok) {
    *network = static_cast<int>(net);
    *macId = static_cast<int>(mac);
  }
  // The network must be 1..0xFFFF and found by PTRLST::find. The MAC must be 0..63 and differ from
  // this board's own MAC id.
  ok = ok && *network > 0 && *network <= 0xFFFF &&
       PTRLST::find(1, static_cast<uint16_t>(*network)) != nullptr && *macId != zelplat::Identity().macid &&
       *macId >= 0 && *macId <= 63;
  if (!ok) fprintf(out, "Illegal DeviceNet number or Mac Id: '%s'\n", escaped_str(word).c_str());
  return ok;
}

NodePipe* NodeCmd::OpenPipe(int network, int macId, FILE* out) {
  NodePipe* p = NodePipe::Open(network, macId);
  if (p != nullptr) {
    // Cleared so that a CMD_FAILED from the pipe's previous use does not make this use's Close
    // take it down at once.
    p->result = 0;
    return p;
  }
  if (out != nullptr) {
    if (errno == EACCES)
      fprintf(out, "node %d is busy\n", macId);
    else if (errno == EINVAL)
      fprintf(out, "node %d not found\n", macId);
    else
      fprintf(out, "error open com to %d\n", macId);
  }
  return nullptr;
}

void NodeCmd::ClosePipe(NodePipe* pipe) {
  if (pipe != nullptr) pipe->Close();
}

int NodeCmd::CloseFlush() { return NodePipe::CloseFlush(false); }

int NodeCmd::ExecCmd(char const* command, FILE* in, FILE* out, NodePipe* pipe, bool interactive, bool wait) {
  FILE* remoteIn = pipe->Pipe()->In();
  FILE* remoteOut = pipe->Pipe()->Out();
  auto finish = [pipe](int r) {
    pipe->result = r;
    return r;
  };
  // Clears an EOF or error flag left from the pipe's previous use before polling starts.
  clearerr(remoteIn);
  std::string text = command;
  bool first = true;
  for (;;) {
    // "rlogin" is refused. As the given command it fails; typed inside a session it becomes an
    // empty line, so the remote shows a new prompt.
    if (StartsWithWord(text.c_str(), "rlogin")) {
      fprintf(out, "multiple logins not allowed\n");
      if (first) return finish(CMD_FAILED);
      text = "\n";
    }
    first = false;
    if (fputs(text.c_str(), remoteOut) == EOF || fflush(remoteOut) != 0) {
      fprintf(out, "pipe send err\n");
      return finish(CMD_FAILED);
    }
    // With wait false the line is sent and the answer is left unread on the pipe.
    if (!wait) return finish(0);
    for (;;) {
      linuxHlpSleep(kPollMs);
      // A negative value is a failure; zero means nothing has arrived yet, so the typed input is
      // checked instead.
      int const waiting = fpeek(remoteIn);
      if (waiting < 0) {
        fprintf(out, "pipe receive err\n");
        return finish(CMD_FAILED);
      }
      if (waiting > 0) {
        response_buf rb(out);
        rb.reset_buf();
        while (rb.Status() == response_buf::kReading) rb.add(fgetc(remoteIn), interactive);
        rb.dump_and_reset();
        int status = rb.Status();
        if (interactive && status >= 0) {
          int const id = DnPipe::Resolve(remoteIn);
          if (id < 0 || id > kMaxPipeId) status = response_buf::kError;
        }
        if (status == response_buf::kError) {
          fprintf(out, "pipe receive err\n");
          return finish(CMD_FAILED);
        }
        // node returns the remote result code once the prompt arrives. rlogin goes on polling for
        // typed lines.
        if (!interactive && status >= 0) return finish(status);
      }
      // Without a typed input, only the remote output is polled.
      if (in == nullptr) continue;
      int const typed = fpeek(in);
      if (typed < 0) {
        fprintf(out, "command input err\n");
        return finish(CMD_FAILED);
      }
      if (typed == 0) continue;
      char line[kMaxInputLine + 2];
      if (!ReadTypedLine(in, line, sizeof line)) {
        // Refused whole: the remote shell gets an empty line (a new prompt).
        fputs(ShellLineReader::kTooLongText, out);
        text = "\n";
        break;
      }
      // Typed "exit" ends the session locally and is never sent to the node.
      if (StartsWithWord(line, "exit")) {
        fprintf(out, "logging off\n");
        return finish(0);
      }
      // The typed line, with its end character, is sent on the next pass of the outer loop.
      text = line;
      break;
    }
  }
}

int NodeCmd::Do(int network, int macId, char const* command, FILE* out, FILE* in) {
  // Opens the connection, runs one line, waits for its result, then hands the pipe back to the
  // pool. The result is the remote code or CMD_FAILED.
  NodePipe* pipe = OpenPipe(network, macId, out);
  if (pipe == nullptr) return CMD_FAILED;
  int const r = ExecCmd(command, in, out, pipe, false, true);
  ClosePipe(pipe);
  return r;
}

int NodeCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  if (words.Count() < 3) {
    fprintf(out, "Missing argument\n");
    return CMD_MISSING_PARAM;
  }
  int network = 0, macId = 0;
  if (!ParseAddress(words[1], &network, &macId, out)) return CMD_ILLEGAL_PARAM;
  // line and text are taken before DeTokenize. text then runs to the end of the typed command, and
  // line lets Tokenize split the words again after Do.
  char* line = words[0];
  char* text = words[2];
  bool const ended = words.DeTokenize();
  std::string command = text;
  // A line without room for its newline still ends as a line remotely.
  if (!ended) command += '\n';
  int const r = Do(network, macId, command.c_str(), out, in);
  words.Tokenize(line);
  return r;
}

// ------------------------------------------------------------------ rlogin

RLoginCmd::RLoginCmd() : UserCmd("rlogin", "[<dn>/]<macid>") {}

void RLoginCmd::ExtendedHelp(FILE* out) {
  PrintUsage(out);
  fprintf(out, "ex. of usage:\n");
  fprintf(out, "'rlogin 5'\tRemote login to node 5 on DeviceNet 1 (default).\n");
  fprintf(out, "'rlogin 2/8'\tRemote login to node 8 on DeviceNet 2.\n");
}

int RLoginCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  if (words.Count() < 2) {
    fprintf(out, "Missing argument\n");
    return CMD_MISSING_PARAM;
  }
  int network = 0, macId = 0;
  if (!NodeCmd::ParseAddress(words[1], &network, &macId, out)) return CMD_ILLEGAL_PARAM;
  NodePipe* pipe = NodeCmd::OpenPipe(network, macId, out);
  if (pipe == nullptr) return CMD_FAILED;
  fprintf(out, "logged on, exit to leave\n");
  fflush(out);
  // A bare newline fetches the remote's first prompt.
  int const r = NodeCmd::ExecCmd("\n", in, out, pipe, true, true);
  NodeCmd::ClosePipe(pipe);
  return r;
}

void NodeCmdInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Both commands are made once and kept for the life of the program.
    new NodeCmd;
    new RLoginCmd;
  });
}
