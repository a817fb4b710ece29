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
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
                    (verb == TelnetInput::kWill && option == TelnetInput::kTimingMark);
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
  return 0;
}
