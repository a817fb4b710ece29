// Commands 263 and 264 byte for byte: brush-table and data directories
// (none, several, an unset one left out, long ones cut), the safety hub and
// the purge supervision present or not, unknown sub-commands.
#include "Zel4Drv/Nalb/Qal/qalnalbcmds.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "Zel4/Dev/Brush/brushdev.h"
#include "Zel4/Dev/zelpath.h"
#include "tests/Zel4/Qal/fake_sender.h"
#include "tests/support/fake_device.h"
#include "tests/support/scratch_dir.h"

namespace {

using zeltest::Bytes;
using zeltest::FakeSender;

struct Answer {
  std::string err;   // "" for success
  std::vector<Bytes> sent;
};

// Runs one request {header, 0xFF, cmd - 255, sub, more...} through the
// family.
Answer Ask(qal_err (*handler)(QalDataSender&, const QalData&), unsigned cmd, uint8_t sub,
           const Bytes& more = {}) {
  FakeSender ep;
  // The header 0x05, the 0xFF escape and then cmd - 255, so command 263 goes out as 8 and 264 as
  // 9, followed by the sub-command and any extra bytes.
  Bytes bytes = {0x05, 0xFF, static_cast<uint8_t>(cmd - 255), sub};
  bytes.insert(bytes.end(), more.begin(), more.end());
  QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
  m.pop_qalcmd();
  qal_err const err = handler(ep, m);
  // A null error text stands for success and becomes "", so every test can compare err with a
  // plain string.
  return {err.text() != nullptr ? err.text() : "", ep.Sent()};
}

// The reply bytes: the header, then each text with its terminating zero.
Bytes Reply(std::initializer_list<std::string> parts) {
  Bytes b = {0x05};
  for (const std::string& p : parts) {
    b.insert(b.end(), p.begin(), p.end());
    // Each text ends with its own zero, so Reply({"ab"}) gives 05 'a' 'b' 00.
    b.push_back(0);
  }
  return b;
}

// Indexed by the ZelPath::Path kind that TestHomes receives; the data-directory test fills slot 0
// and slot 1 and expects them back under the tags 0x08 and 0x09.
std::string homes[2];
dstr TestHomes(ZelPath::Path kind) { return dstr(homes[kind].c_str()); }

class NalbCmds : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // From here on, path lookups read homes; TearDown removes the hook before emptying homes, so a
    // later test finds neither the hook nor a stale directory.
    ZelPath::CreatePathHook(&TestHomes);
  }
  void TearDown() override {
    ZelPath::CreatePathHook(nullptr);
    homes[0] = homes[1] = "";
    ScratchDirTest::TearDown();
  }
};

TEST_F(NalbCmds, BrushDirectoriesInRegistryOrderOrNothing) {
  // No brush device is registered yet, so the reply is the header alone.
  Answer none = Ask(&QalZelExtendedCmd::ExecuteRequest, 263, 0);
  EXPECT_EQ(none.err, "");
  ASSERT_EQ(none.sent.size(), 1u);
  EXPECT_EQ(none.sent[0], Bytes{0x05}) << "no brush device: the header alone";

  std::string const longDir = dir + "/" + std::string(80, 'd');
  ASSERT_EQ(mkdir(longDir.c_str(), 0755), 0);
  // A registered device that is not a brush device, which must not appear in the reply.
  zeltest::FakeDevice notBrush("nbPlain", 3, 0);
  ZelDevice::Held<BrushDevice> second{"nbBrushB", longDir.c_str()};
  // nbBrushB is made before nbBrushA, yet the reply lists nbBrushA first.
  ZelDevice::Held<BrushDevice> first{"nbBrushA", dir.c_str()};
  Answer two = Ask(&QalZelExtendedCmd::ExecuteRequest, 263, 0);
  EXPECT_EQ(two.err, "");
  ASSERT_EQ(two.sent.size(), 1u);
  std::string const firstHome = first->BrushTables().HomePath().c_str();
  std::string const secondHome = second->BrushTables().HomePath().c_str();
  ASSERT_GT(secondHome.size(), 63u);
  // Each directory is cut to its first 63 characters and keeps its terminating zero.
  EXPECT_EQ(two.sent[0], Reply({"nbBrushA", firstHome.substr(0, 63), "nbBrushB", secondHome.substr(0, 63)}));
}

// More brush devices than one reply holds: each reply is cut with the end
// mark 2, and asking again from the last name listed gives the rest, every
// device once and in order.
TEST_F(NalbCmds, ManyBrushDirectoriesComeInPartsFromTheLastName) {
  std::string const longDir = dir + "/" + std::string(80, 'd');
  ASSERT_EQ(mkdir(longDir.c_str(), 0755), 0);
  // A name that sorts after every nbManyNNN but belongs to no brush device, so it must never be
  // listed.
  zeltest::FakeDevice notBrush("nbMany999", 3, 0);
  std::vector<std::unique_ptr<ZelDevice::Held<BrushDevice>>> brushes;
  std::vector<std::string> want;
  for (int i = 0; i < 150; ++i) {
    char name[32];
    snprintf(name, sizeof name, "nbMany%03d", i);
    want.emplace_back(name);
    brushes.push_back(std::make_unique<ZelDevice::Held<BrushDevice>>(name, longDir.c_str()));
  }
  std::string const home = (*brushes[0])->BrushTables().HomePath().c_str();
  ASSERT_GT(home.size(), 63u);

  std::vector<std::string> got;
  int parts = 0, cut = 0;
  std::string after;   // "": the first request carries no name
  // The parts < 150 bound ends the loop even if the end mark 2 kept coming.
  for (bool more = true; more && parts < 150; ++parts) {
    Bytes start;
    if (!after.empty()) {
      start.assign(after.begin(), after.end());
      start.push_back(0);
    }
    Answer a = Ask(&QalZelExtendedCmd::ExecuteRequest, 263, 0, start);
    ASSERT_EQ(a.err, "") << "part " << parts;
    ASSERT_EQ(a.sent.size(), 1u);
    Bytes const& r = a.sent[0];
    // A reply is cut when it holds more than the header and its last byte is 2; that byte is left
    // out when the texts are split.
    more = r.size() > 1 && r.back() == 2;
    if (more) ++cut;
    size_t const end = more ? r.size() - 1 : r.size();
    // Starts with one empty text, and every zero closes the current one and opens the next, so a
    // well-formed body leaves exactly one empty text at the end.
    std::vector<std::string> texts(1);
    for (size_t i = 1; i < end; ++i) {
      if (r[i] != 0) texts.back().push_back(static_cast<char>(r[i]));
      else texts.emplace_back();
    }
    ASSERT_TRUE(texts.back().empty()) << "a text without its end";
    texts.pop_back();
    // Names and directories come in pairs, and every part lists at least one pair.
    ASSERT_EQ(texts.size() % 2, 0u);
    ASSERT_FALSE(texts.empty());
    for (size_t i = 0; i < texts.size(); i += 2) {
      got.push_back(texts[i]);
      EXPECT_EQ(texts[i + 1], home.substr(0, 63));
    }
    // The next request names the last device listed, and the answer goes on after it.
    after = got.back();
  }
  EXPECT_GE(cut, 2) << "150 entries of 75 bytes take several replies";
  EXPECT_EQ(got, want);

  // An unknown name lists from the first, as none does.
  Answer unknown = Ask(&QalZelExtendedCmd::ExecuteRequest, 263, 0, Bytes{'n', 'o', 'n', 'e', 0});
  // Compared with a request that carries no name, which lists from the first device.
  Answer first = Ask(&QalZelExtendedCmd::ExecuteRequest, 263, 0);
  ASSERT_EQ(unknown.sent.size(), 1u);
  EXPECT_EQ(unknown.sent, first.sent);
}

TEST_F(NalbCmds, DataDirectoriesWithoutSeparatorAnUnsetOneLeftOut) {
  struct Case {
    std::string calib, index;
    std::vector<uint8_t> body;   // after the header
  } const cases[] = {
      {"", "", {}},
      {"calib/", "index/", {0x08, 'c', 'a', 'l', 'i', 'b', 0, 0x09, 'i', 'n', 'd', 'e', 'x', 0}},
      {"", "/d/ix/", {0x09, '/', 'd', '/', 'i', 'x', 0}},
      {"c/", "", {0x08, 'c', 0}},
  };
  // Tag 0x08 goes with homes[0] and 0x09 with homes[1], each followed by its directory without the
  // trailing slash; an empty directory is left out entirely.
  for (const Case& c : cases) {
    homes[0] = c.calib;
    homes[1] = c.index;
    Answer a = Ask(&QalZelExtendedCmd::ExecuteRequest, 263, 1);
    EXPECT_EQ(a.err, "");
    ASSERT_EQ(a.sent.size(), 1u);
    Bytes want = {0x05};
    want.insert(want.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(a.sent[0], want) << "'" << c.calib << "' '" << c.index << "'";
  }
  // 100 'p's plus a slash come back as 63 'p's.
  homes[0] = std::string(100, 'p') + "/";
  Answer cut = Ask(&QalZelExtendedCmd::ExecuteRequest, 263, 1);
  ASSERT_EQ(cut.sent.size(), 1u);
  Bytes want = {0x05, 0x08};
  want.insert(want.end(), 63, 'p');
  want.push_back(0);
  EXPECT_EQ(cut.sent[0], want) << "cut to 63 characters";
}

TEST_F(NalbCmds, SafetyAndPurgePresentOrFalse) {
  struct Case {
    uint8_t sub;
    const char* device;
  } const cases[] = {{0, "Safety"}, {1, "PurgeStatus"}};
  for (const Case& c : cases) {
    Answer absent = Ask(&QalSafetyCmd::ExecuteRequest, 264, c.sub);
    // Without the device, the handler fails with "false returned" and sends nothing.
    EXPECT_EQ(absent.err, "false returned") << c.device;
    EXPECT_TRUE(absent.sent.empty());
    zeltest::FakeDevice dev(c.device, 3, 0);
    Answer present = Ask(&QalSafetyCmd::ExecuteRequest, 264, c.sub);
    EXPECT_EQ(present.err, "") << c.device;
    ASSERT_EQ(present.sent.size(), 1u);
    EXPECT_EQ(present.sent[0], Bytes{0x05}) << c.device;
  }
  zeltest::FakeDevice purge("PurgeStatus", 3, 0);
  // Only PurgeStatus exists here, so sub 0 still fails, because it looks for Safety.
  EXPECT_EQ(Ask(&QalSafetyCmd::ExecuteRequest, 264, 0).err, "false returned") << "each sub asks its own device";
}

TEST_F(NalbCmds, OtherSubCommandsAreNotFound) {
  // The only known sub-commands are 0 and 1, so 2, 7 and 255 are unknown to both handlers.
  for (uint8_t sub : {2, 7, 255}) {
    EXPECT_EQ(Ask(&QalZelExtendedCmd::ExecuteRequest, 263, sub).err, "cmd not found");
    EXPECT_EQ(Ask(&QalSafetyCmd::ExecuteRequest, 264, sub).err, "cmd not found");
  }
}

}  // namespace
