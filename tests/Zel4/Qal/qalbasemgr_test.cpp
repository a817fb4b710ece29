// Module records of the node's software that command 255 reports: the
// os-release text, dotted versions, the boot loader's version text in the
// flash bytes, an unreadable boot loader, and the records made once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "OS/platform/bootver.h"
#include "Zel4/Qal/qalbasemgr.h"
#include "lib/core/sys/moduleinfo.h"
#include "tests/Zel4/Qal/fake_sender.h"
#include "tests/support/scratch_dir.h"

namespace {

using zeltest::Bytes;
using zeltest::FakeSender;

// Four 16-bit version parts, compared byte by byte with memcmp so that EXPECT_EQ can compare a
// whole version at once; the operator below prints a failing one as dotted text.
struct Version {
  uint16_t v[4];
  bool operator==(const Version& o) const { return memcmp(v, o.v, sizeof v) == 0; }
};

std::ostream& operator<<(std::ostream& os, const Version& x) {
  return os << x.v[0] << "." << x.v[1] << "." << x.v[2] << "." << x.v[3];
}

// As the cases expect, a quoted NAME keeps its spaces, an unquoted one stops at the first space,
// single quotes are stripped, a long name is cut to NameMax characters, and an empty or absent
// NAME gives "os-release"; VERSION is not read in place of VERSION_ID, and parts beyond the fourth
// are dropped.
TEST(QalModules, OsReleaseNameAndVersion) {
  struct Case {
    const char* text;
    const char* name;
    Version version;
  } const cases[] = {
      {"PRETTY_NAME=\"Zel Linux 3\"\nNAME=\"Zel Linux\"\nVERSION_ID=\"3.18.4\"\n", "Zel Linux", {{3, 18, 4, 0}}},
      {"NAME=Buildroot\nVERSION_ID=2023.02.9\n", "Buildroot", {{2023, 2, 9, 0}}},
      {"NAME=two words\nVERSION_ID='12'\n", "two", {{12, 0, 0, 0}}},
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Debian GNU/Linux", {{12, 0, 0, 0}}},
      {"NAME=\"A very long system name, longer than any name that a system gives itself\"\n",
       "A very long system name, longer than any name that a system giv", {{0, 0, 0, 0}}},
      {"NAME=\"\"\nVERSION_ID=1.2.3.4.5\n", "os-release", {{1, 2, 3, 4}}},
      {"ID=x\nVERSION=\"1.0\"\n", "os-release", {{0, 0, 0, 0}}},
      {"", "os-release", {{0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // NameMax + 1 leaves room for the terminator after a name cut to full length.
    char name[QalCommonModules::NameMax + 1];
    Version v{};
    QalCommonModules::ParseOsRelease(c.text, name, v.v);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(v, c.version);
  }
}

TEST(QalModules, DottedVersions) {
  struct Case {
    const char* text;
    Version version;
  } const cases[] = {
      {"6.1.0-13-amd64", {{6, 1, 0, 0}}},
      {"2.36", {{2, 36, 0, 0}}},
      {"5.10.120.2", {{5, 10, 120, 2}}},
      {"99999.1", {{65535, 1, 0, 0}}},
      {"x1.2", {{0, 0, 0, 0}}},
      {"", {{0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Version v{{9, 9, 9, 9}};
    QalCommonModules::ParseDotted(c.text, v.v);
    EXPECT_EQ(v, c.version);
  }
}

// "U-Boot SPL 1" and "U-Boot env" are not taken as versions, so the first case's bytes yield the
// later "U-Boot 1.2"; the bytes may hold NULs, so the size is passed explicitly.
TEST(QalModules, BootLoaderVersionInFlashBytes) {
  struct Case {
    std::string bytes;
    bool found;
    Version version;
  } const cases[] = {
      {std::string("\x00\x01junk U-Boot 2018.03.1.7 (Jan 01 2020)\x00", 40), true, {{2018, 3, 1, 7}}},
      {std::string("U-Boot SPL 1\0U-Boot 1.2 (x)", 27), true, {{1, 2, 0, 0}}},
      {"U-Boot env", false, {{0, 0, 0, 0}}},
      {"U-Boot 4", true, {{4, 0, 0, 0}}},
      {"", false, {{0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Version v{};
    EXPECT_EQ(zelplat::ScanBootLoaderVersion(c.bytes.data(), c.bytes.size(), v.v), c.found);
    EXPECT_EQ(v, c.version);
  }
}

// Returns the first record whose name matches, or nullptr, so the tests can ASSERT_NE before they
// dereference it.
const QalCommonModules::Record* Find(const QalCommonModules& m, const char* name) {
  for (const QalCommonModules::Record& r : m.records)
    if (strcmp(r.name, name) == 0) return &r;
  return nullptr;
}

class QalModuleFiles : public ScratchDirTest {};

// Read takes the boot-loader reader as a callback and the os-release path, so the test can supply
// both.
TEST_F(QalModuleFiles, RecordsFromTheirSourcesAndZeroWhereUnreadable) {
  zeltest::WriteFile(dir + "/os-release", "NAME=\"Zel Linux\"\nVERSION_ID=\"4.2\"\n");
  QalCommonModules const m = QalCommonModules::Read(
      [](uint16_t v[4]) {
        v[0] = 2;
        v[1] = 4;
        v[2] = 1;
        v[3] = 3;
        return true;
      },
      (dir + "/os-release").c_str());
  const QalCommonModules::Record* r = Find(m, "U-Boot");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->category, 2);
  EXPECT_EQ((Version{{r->version[0], r->version[1], r->version[2], r->version[3]}}), (Version{{2, 4, 1, 3}}));
  r = Find(m, "Zel Linux");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->category, 4);
  EXPECT_EQ(r->version[0], 4);
  EXPECT_EQ(r->version[1], 2);
  // The "qal" and "gnu libc" records do not come from either source; libc's major version is
  // expected to be at least 2.
  ASSERT_NE(Find(m, "qal"), nullptr);
  ASSERT_NE(Find(m, "gnu libc"), nullptr);
  EXPECT_GE(Find(m, "gnu libc")->version[0], 2);

  // A boot loader that cannot be read, an os-release that is missing.
  QalCommonModules const none =
      QalCommonModules::Read([](uint16_t*) { return false; }, (dir + "/missing").c_str());
  r = Find(none, "U-Boot");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ((Version{{r->version[0], r->version[1], r->version[2], r->version[3]}}), (Version{{0, 0, 0, 0}}));
  ASSERT_NE(Find(none, "os-release"), nullptr);
}

// On the simulated board the boot loader is not readable: 255/0 lists
// "U-Boot" 0.0.0.0; the records are made once however often the families
// are installed.
TEST(QalModules, CommonRecordsAreMadeOnceAndListedBy255) {
  // Installing twice and then counting names along the ModuleInfo chain shows that the records are
  // registered only once.
  QalBaseManager::Install();
  QalBaseManager::Install();
  unsigned uboot = 0, qal = 0;
  for (ModuleInfo* m = ModuleInfo::Next(nullptr); m != nullptr; m = ModuleInfo::Next(m)) {
    if (strcmp(m->Name(), "U-Boot") == 0) ++uboot;
    if (strcmp(m->Name(), "qal") == 0) ++qal;
  }
  EXPECT_EQ(uboot, 1u);
  EXPECT_EQ(qal, 1u);
  FakeSender ep;
  Bytes request{0x05, 0xFF, 0x00, 0x00};
  QalDataStatic m(request.data(), static_cast<uint32_t>(request.size()));
  // pop_qalcmd consumes the command before ExecuteRequest reads the rest.
  m.pop_qalcmd();
  ASSERT_EQ(QalBaseManager::ExecuteRequest(ep, m), nullptr);
  ASSERT_EQ(ep.Sent().size(), 1u);
  Bytes const reply = ep.Sent()[0];
  // "wwwwbs": 0.0.0.0, category 2, "U-Boot".
  Bytes const uBoot{0, 0, 0, 0, 0, 0, 0, 0, 2, 'U', '-', 'B', 'o', 'o', 't', 0};
  // The reply holds several records, so the test searches for the byte run rather than relying on
  // where it falls.
  EXPECT_NE(std::search(reply.begin(), reply.end(), uBoot.begin(), uBoot.end()), reply.end());
  // The terminator is part of the search, so the match must end where the name ends.
  Bytes const libc{'g', 'n', 'u', ' ', 'l', 'i', 'b', 'c', 0};
  EXPECT_NE(std::search(reply.begin(), reply.end(), libc.begin(), libc.end()), reply.end());
}

}  // namespace
