// Fuzzer of what a telnet client sends on its way to its session.
//
// Input: byte 0 chooses where the rest is cut into reads (each bit set:
// a cut after that many bytes, modulo the length, of a read of up to 81
// bytes as the relay reads); the rest is what the client sends.
//
// 1. Each read gives at most as many bytes to the terminal as it had and
//    answers within TelnetInput::ReplyRoom of its length.
// 2. The answers are whole: refusals (IAC WONT x, IAC DONT x), IAC WILL
//    TIMING-MARK and the answer to AYT, nothing else.
// 3. The same bytes in one read and cut into reads give the same terminal
//    bytes and the same answers.
// 4. Any output escaped by TelnetEscapeOutput and sent back through a fresh
//    filter arrives as the line ends alone would leave it, unanswered.
// 5. With the session's terminal turning its echo on and off between the
//    reads (the bits of byte 0), the same bytes give the same terminal
//    bytes; the server says WILL ECHO only while the terminal does not
//    echo, and says no more about ECHO than once per DO or DONT ECHO
//    received and per change of the terminal's echo.
// 6. Against a client that keeps to the option's rules (it agrees to every
//    offer, or refuses every one, by bit 0 of byte 0) and with the rest of
//    the bytes choosing the steps (the terminal's echo changes, a command
//    reaches the client, an answer reaches the server), every exchange
//    ends: once nothing is under way both sides hold the same state of the
//    server's echo, and with a client that agrees it is on exactly while
//    the terminal does not echo.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "sysutil/USERCMD/telnet.h"

namespace {

void Require(bool ok) {
  if (!ok) abort();
}

struct Result {
  std::string terminal;
  std::string reply;
};

// Feeds data through a fresh filter in reads that end at the cuts.
Result Feed(uint8_t const* data, size_t size, std::vector<size_t> const& cuts) {
  TelnetInput input;
  Result r;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(size);
  for (size_t end : ends) {
    if (end < from) continue;
    size_t n = end - from;
    std::vector<uint8_t> bytes(data + from, data + end);
    std::vector<uint8_t> reply(TelnetInput::ReplyRoom(n) + 1);
    size_t replyLen = 0;
    size_t kept = input.Take(bytes.data(), n, reply.data(), &replyLen);
    Require(kept <= n);
    Require(replyLen <= TelnetInput::ReplyRoom(n));
    r.terminal.append(reinterpret_cast<char const*>(bytes.data()), kept);
    r.reply.append(reinterpret_cast<char const*>(reply.data()), replyLen);
    from = end;
  }
  return r;
}

// The server's commands about ECHO in what it sent, and whether it said
// WILL ECHO (offered its echo) while the terminal echoed.
struct EchoTalk {
  int commands = 0;
  bool offeredWhileEchoing = false;
  // sent: whole answers (see AnswersWhole).
  void Count(std::string const& sent, bool terminalEchoes) {
    std::string const ayt = TelnetInput::kAytAnswer;
    for (size_t i = 0; i + 2 < sent.size();) {
      if (sent.compare(i, ayt.size(), ayt) == 0) {
        i += ayt.size();
        continue;
      }
      uint8_t const verb = static_cast<uint8_t>(sent[i + 1]);
      if (sent[i + 2] == TelnetInput::kEcho && (verb == TelnetInput::kWill || verb == TelnetInput::kWont)) {
        ++commands;
        if (verb == TelnetInput::kWill && terminalEchoes) offeredWhileEchoing = true;
      }
      i += 3;
    }
  }
};

// At least as many as the DO ECHO and DONT ECHO in what the client sent:
// every byte DO or DONT followed by ECHO.
int EchoAsksAtMost(uint8_t const* data, size_t size) {
  int n = 0;
  for (size_t i = 0; i + 1 < size; ++i)
    if ((data[i] == TelnetInput::kDo || data[i] == TelnetInput::kDont) && data[i + 1] == TelnetInput::kEcho) ++n;
  return n;
}

// Feeds data in reads that end at the cuts, the terminal's echo before read
// k off when bit k % 8 of echoBits is set.
Result FeedWithEcho(uint8_t const* data, size_t size, std::vector<size_t> const& cuts, uint8_t echoBits,
                    EchoTalk* talk, int* changes) {
  TelnetInput input;
  Result r;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(size);
  bool echoes = true;
  for (size_t k = 0; k < ends.size(); ++k) {
    size_t const end = ends[k];
    if (end < from) continue;
    bool const now = (echoBits & (1u << (k % 8))) == 0;
    if (now != echoes) ++*changes;
    echoes = now;
    uint8_t said[TelnetInput::kCommandSize];
    size_t const saidLen = input.TerminalEcho(echoes, said);
    Require(saidLen == 0 || saidLen == TelnetInput::kCommandSize);
    std::string const told(reinterpret_cast<char const*>(said), saidLen);
    talk->Count(told, echoes);
    r.reply += told;
    size_t n = end - from;
    std::vector<uint8_t> bytes(data + from, data + end);
    std::vector<uint8_t> reply(TelnetInput::ReplyRoom(n) + 1);
    size_t replyLen = 0;
    size_t kept = input.Take(bytes.data(), n, reply.data(), &replyLen);
    Require(kept <= n);
    Require(replyLen <= TelnetInput::ReplyRoom(n));
    r.terminal.append(reinterpret_cast<char const*>(bytes.data()), kept);
    std::string const answered(reinterpret_cast<char const*>(reply.data()), replyLen);
    talk->Count(answered, echoes);
    r.reply += answered;
    from = end;
  }
  return r;
}

// The server's echo negotiated with a client that keeps to the option's
// rules and never asks on its own: it agrees to every offer (or refuses
// every one) and acknowledges every withdrawal. The steps come from data.
void Negotiate(uint8_t const* data, size_t size, bool agree) {
  TelnetInput server;
  bool echoes = true;    // the session's terminal
  bool clientSays = false;   // the client's view: the server echoes
  std::deque<uint8_t> toClient, toServer;   // WILL/WONT, DO/DONT of ECHO

  auto told = [&](uint8_t const* bytes, size_t n) {
    Require(n % TelnetInput::kCommandSize == 0);
    for (size_t i = 0; i < n; i += TelnetInput::kCommandSize) {
      Require(bytes[i] == TelnetInput::kIac && bytes[i + 2] == TelnetInput::kEcho);
      Require(bytes[i + 1] == TelnetInput::kWill || bytes[i + 1] == TelnetInput::kWont);
      Require(bytes[i + 1] == TelnetInput::kWont || !echoes);
      toClient.push_back(bytes[i + 1]);
    }
  };
  auto terminal = [&](bool now) {
    echoes = now;
    uint8_t said[TelnetInput::kCommandSize];
    told(said, server.TerminalEcho(echoes, said));
  };
  auto toTheClient = [&] {
    if (toClient.empty()) return;
    uint8_t const verb = toClient.front();
    toClient.pop_front();
    if (verb == TelnetInput::kWill && !clientSays) {
      clientSays = agree;
      toServer.push_back(agree ? TelnetInput::kDo : TelnetInput::kDont);
    } else if (verb == TelnetInput::kWont && clientSays) {
      clientSays = false;
      toServer.push_back(TelnetInput::kDont);
    }
  };
  auto toTheServer = [&] {
    if (toServer.empty()) return;
    uint8_t bytes[] = {TelnetInput::kIac, toServer.front(), TelnetInput::kEcho};
    toServer.pop_front();
    uint8_t reply[TelnetInput::ReplyRoom(sizeof bytes)];
    size_t replyLen = 0;
    Require(server.Take(bytes, sizeof bytes, reply, &replyLen) == 0);
    told(reply, replyLen);
  };

  for (size_t i = 0; i < size; ++i) {
    switch (data[i] % 4) {
      case 0: terminal(!echoes); break;
      case 1: toTheClient(); break;
      case 2: toTheServer(); break;
      default: terminal(echoes); break;
    }
  }
  // Every exchange ends, within a few commands.
  for (int step = 0; step < 16 && !(toClient.empty() && toServer.empty()); ++step) {
    toTheClient();
    toTheServer();
  }
  Require(toClient.empty() && toServer.empty());
  Require(server.Echoing() == clientSays);
  if (agree) Require(clientSays == !echoes);
}

bool AnswersWhole(std::string const& reply) {
  std::string const ayt = TelnetInput::kAytAnswer;
  size_t i = 0;
  while (i < reply.size()) {
    if (reply.compare(i, ayt.size(), ayt) == 0) {
      i += ayt.size();
      continue;
    }
    if (i + 3 > reply.size() || static_cast<uint8_t>(reply[i]) != TelnetInput::kIac) return false;
    uint8_t const verb = static_cast<uint8_t>(reply[i + 1]);
    uint8_t const option = static_cast<uint8_t>(reply[i + 2]);
    bool const ok = verb == TelnetInput::kWont || verb == TelnetInput::kDont ||
                    (verb == TelnetInput::kWill &&
                     (option == TelnetInput::kTimingMark || option == TelnetInput::kEcho));
    if (!ok) return false;
    i += 3;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1) return 0;
  uint8_t const cutBits = data[0];
  ++data;
  --size;

  std::vector<size_t> cuts;
  for (size_t at = 0; at < size;) {
    size_t step = 81;
    for (int b = 0; b < 8; ++b)
      if (cutBits & (1u << b)) {
        size_t c = (static_cast<size_t>(b) * 7 + 1 + at) % 81;
        if (c > 0 && c < step) step = c;
      }
    at += step;
    if (at < size) cuts.push_back(at);
  }
  Result whole = Feed(data, size, {});
  Result pieces = Feed(data, size, cuts);
  Require(AnswersWhole(whole.reply));
  Require(whole.terminal == pieces.terminal);
  Require(whole.reply == pieces.reply);

  std::vector<uint8_t> escaped(2 * size + 1);
  size_t n = TelnetEscapeOutput(data, size, escaped.data());
  Require(n <= 2 * size);
  Result back = Feed(escaped.data(), n, cuts);
  std::vector<uint8_t> plain(data, data + size);
  TelnetLineEnds ends;
  size_t kept = ends.Take(plain.data(), plain.size());
  Require(back.reply.empty());
  Require(back.terminal == std::string(reinterpret_cast<char const*>(plain.data()), kept));

  EchoTalk talk;
  int changes = 0;
  Result echoing = FeedWithEcho(data, size, cuts, cutBits, &talk, &changes);
  Require(echoing.terminal == whole.terminal);
  Require(AnswersWhole(echoing.reply));
  Require(!talk.offeredWhileEchoing);
  Require(talk.commands <= EchoAsksAtMost(data, size) + changes);

  Negotiate(data, size, (cutBits & 1) == 0);
  return 0;
}
