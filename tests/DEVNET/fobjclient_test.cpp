// The File Object client against the real File Object server: two DeviceNet
// stacks on one simulated bus, the server node (MAC 1) sharing a scratch
// folder, the client node (MAC 2) using the driver entry points as the
// device file system does (no mount is needed for these).
//
// Time: the manual clock runs; each client call runs on a thread of its
// own and the clock moves on to the next deadline only once the bus and
// both stacks have been quiet for a while (as in the explicit-client
// tests). Alarm jobs run only when a test runs them.
#include "DEVNET/fobjclient.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CAN/can.h"
#include "DEVNET/connection.h"
#include "DEVNET/devnet.h"
#include "DEVNET/dncmds.h"
#include "DEVNET/fileobj.h"
#include "lib/core/sys/datafile.h"
#include "OS/clock.h"
#include "OS/platform/canport.h"
#include "tests/DEVNET/dn_fixture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_line.h"
#include "tests/support/wait_until.h"

namespace fobjclient_test {

using zelplat::CanFrame;
using zelplat::CanPort;
using zelplat::CanRecv;
using zeltest::ReadFile;
using zeltest::WriteFile;

constexpr uint8_t kServerMac = 1;
constexpr uint8_t kClientMac = 2;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

class FobjClientTest : public dntest::ManualTime {
 protected:
  void SetUp() override {
    ManualTime::SetUp();
    ASSERT_FALSE(scratch.path.empty());
    bus = scratch.path + "/bus";
    folder = scratch.path + "/share";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    serverCan = std::make_unique<CanSockContr>(bus.c_str());
    clientCan = std::make_unique<CanSockContr>(bus.c_str());
    spy = CanPort::Open(bus.c_str(), nullptr);
    ASSERT_NE(spy, nullptr);
    LED& no = LED::NoLed();
    server = std::make_unique<Devnet>(serverParams, *serverCan, -1, true, no, no, no, no, 1);
    client = std::make_unique<Devnet>(clientParams, *clientCan, -1, true, no, no, no, no, 1);
    ASSERT_TRUE(zeltest::WaitUntil([&] {
      if (server->DeviceNet().OnLine() && client->DeviceNet().OnLine()) return true;
      if (Quiet()) linuxHlpClockAdvanceMs(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return false;
    }));
    // Shares are process-wide and only grow: each test names its own.
    static int n = 0;
    shareName = "t" + std::to_string(++n);
    ASSERT_EQ(FILE_OBJECT::AddSharedFolder(shareName.c_str(), folder.c_str()), 1);
    share = FILE_OBJ_CLIENT_CONNECTION::ConnectShare(client->Number(), kServerMac, shareName.c_str());
    ASSERT_NE(share, nullptr);
  }
  void TearDown() override {
    if (client) {
      Pump([] {
        fobj_file_cache_flush();
        FobjExpConn::CloseIdle();
        return 0;
      });
    }
    client.reset();
    server.reset();
    ManualTime::TearDown();
  }

  bool Quiet() const {
    return server->Connections().PendingEvents() == 0 && client->Connections().PendingEvents() == 0;
  }
  template <class F>
  auto Pump(F call) -> decltype(call()) {
    return dntest::PumpWhileQuiet(call, [&] {
      CanFrame f;
      return spy->Receive(&f, 5) == CanRecv::kFrame;
    }, [&] { return Quiet(); });
  }

  int Open(std::string const& path, int flags, int* err = nullptr) {
    return Pump([&] {
      errno = 0;
      int fd = fobj_drv_open(share, path.c_str(), flags, 0);
      if (err) *err = errno;
      return fd;
    });
  }
  int Close(int fd) {
    return Pump([&] { return fobj_drv_close(fd); });
  }
  int Write(int fd, std::string const& data) {
    return Pump([&] { return fobj_drv_write(fd, data.data(), static_cast<unsigned>(data.size())); });
  }
  // Reads in pieces of step bytes until the end.
  std::string ReadAll(int fd, unsigned step) {
    return Pump([&] {
      std::string out;
      std::string buf(step, '\0');
      for (;;) {
        int n = fobj_drv_read(fd, buf.data(), step);
        if (n <= 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
      }
      return out;
    });
  }
  int Ioctl(int fd, int code, long arg, int* err = nullptr) {
    return Pump([&] {
      errno = 0;
      int r = fobj_drv_ioctl(fd, code, arg);
      if (err) *err = errno;
      return r;
    });
  }
  std::string Local(std::string const& name) const { return folder + "/" + name; }
  // The server's instances of the File Object class.
  std::vector<FILE_OBJECT_O*> ServerInstances() {
    std::vector<FILE_OBJECT_O*> out;
    for (uint16_t i = 1; i <= FILE_OBJECT_DEF::kMaxInstance; ++i)
      if (auto* o = dynamic_cast<FILE_OBJECT_O*>(ASC::instance(server->Number(), FILE_OBJECT_DEF::kClassId, i)))
        out.push_back(o);
    return out;
  }

  // A server instance's transfer state, read under the lock its connection
  // task changes it under.
  static uint8_t ServerState(FILE_OBJECT_O* o) {
    std::lock_guard<Mutex> g(PTRLST::TreeLock());
    return o->Data().state;
  }
  static std::string ServerName(FILE_OBJECT_O* o) {
    std::lock_guard<Mutex> g(PTRLST::TreeLock());
    return std::string(o->Data().name);
  }

  ScratchDir scratch{"zel_fobjclient_"};
  std::string bus, folder, shareName;
  IONodeDeviceNetParam serverParams{DN_QAL_DEVICE, kServerMac, 13, 0x043C, "server"};
  IONodeDeviceNetParam clientParams{DN_QAL_DEVICE, kClientMac, 13, 0x043C, "client"};
  std::unique_ptr<CanSockContr> serverCan, clientCan;
  std::unique_ptr<CanPort> spy;
  std::unique_ptr<Devnet> server, client;
  FILE_OBJ_CLIENT_CONNECTION* share = nullptr;
};

// ---------------------------------------------------------------- open and create

TEST_F(FobjClientTest, CreateLeavesTheFileOpenForWritingAndCloseSendsTheChecksum) {
  int fd = Open("/new.bin", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_GE(fd, 0);
  // Several packets, and a second write call that goes on with the same
  // transfer.
  std::string const data = Pattern(1000, 1);
  ASSERT_EQ(Write(fd, data.substr(0, 700)), 700);
  ASSERT_EQ(Write(fd, data.substr(700)), 300);
  std::vector<FILE_OBJECT_O*> inst = ServerInstances();
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(ServerName(inst[0]), "fo.2.1");
  // The server accepts the data only with the last packet's checksum.
  EXPECT_EQ(ServerState(inst[0]), FILE_OBJECT_DEF::kDownloadInProgress);
  ASSERT_EQ(Close(fd), 0);
  EXPECT_EQ(ServerState(inst[0]), FILE_OBJECT_DEF::kFileLoaded);
  EXPECT_EQ(ReadFile(Local("new.bin")), data);

  // Opened again, it reads back whole through packets of the largest size.
  fd = Open("new.bin", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAll(fd, 4096), data);
  EXPECT_EQ(Close(fd), 0);
}

TEST_F(FobjClientTest, OpenFlagsAndMissingFilesGiveTheirErrors) {
  WriteFile(Local("there.txt"), "abc");
  struct Case {
    char const* path;
    int flags;
    int err;
  };
  Case const cases[] = {
      {"missing.txt", O_RDONLY, ENOENT},
      {"there.txt", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"x.txt", O_RDONLY | O_CREAT, EINVAL},
      {"there.txt", O_RDONLY | O_TRUNC, EINVAL},
      {"../escape.txt", O_WRONLY | O_CREAT, 0},   // refused by the server
  };
  for (Case const& c : cases) {
    int err = 0;
    EXPECT_EQ(Open(c.path, c.flags, &err), -1) << c.path;
    if (c.err) {
      EXPECT_EQ(err, c.err) << c.path;
    }
  }
  EXPECT_EQ(ReadFile(Local("there.txt")), "abc");
  EXPECT_FALSE(std::filesystem::exists(scratch.path + "/escape.txt"));
  // Truncating an existing file empties it; unknown requests are refused.
  int fd = Open("there.txt", O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  int err = 0;
  EXPECT_EQ(Ioctl(fd, 99, 0, &err), -1);
  EXPECT_EQ(err, ENOTTY);
  EXPECT_EQ(Close(fd), 0);
  EXPECT_EQ(ReadFile(Local("there.txt")), "");
}

TEST_F(FobjClientTest, ARefusedCreateOrCloseGivesTheServersReason) {
  // A FIFO at the name on the server: the reason, as on a local disk.
  ASSERT_EQ(mkfifo(Local("pipe").c_str(), 0644), 0);
  int err = 0;
  EXPECT_EQ(Open("pipe", O_WRONLY | O_CREAT | O_TRUNC, &err), -1);
  EXPECT_EQ(err, kNotRegularFile);
  // The file taken away on the server before the download ends: the close
  // says so.
  int fd = Open("gone.txt", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Write(fd, "some text"), 9);
  ASSERT_EQ(unlink(Local("gone.txt").c_str()), 0);
  int const closed = Pump([&] {
    errno = 0;
    int r = fobj_drv_close(fd);
    err = errno;
    return r;
  });
  EXPECT_EQ(closed, -1);
  EXPECT_EQ(err, ENOENT);
}

// ---------------------------------------------------------------- reading

TEST_F(FobjClientTest, OneByteReadsDeliverTheFileInOrder) {
  std::string const data = Pattern(61, 2);
  WriteFile(Local("small.bin"), data);
  int fd = Open("small.bin", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAll(fd, 1), data);
  EXPECT_EQ(Close(fd), 0);
}

TEST_F(FobjClientTest, AWriteAfterAPartialReadAbandonsTheUploadFirst) {
  std::string data = Pattern(2000, 3);
  WriteFile(Local("mixed.bin"), data);
  int fd = Open("mixed.bin", O_RDWR);
  ASSERT_GE(fd, 0);
  std::string head = Pump([&] {
    std::string b(100, '\0');
    int n = fobj_drv_read(fd, b.data(), 100);
    return b.substr(0, n < 0 ? 0 : static_cast<size_t>(n));
  });
  ASSERT_EQ(head, data.substr(0, 100));
  std::vector<FILE_OBJECT_O*> inst = ServerInstances();
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(ServerState(inst[0]), FILE_OBJECT_DEF::kUploadInProgress);
  // The server takes a partial write only once its upload has ended.
  ASSERT_EQ(Write(fd, "HELLO"), 5);
  ASSERT_EQ(Close(fd), 0);
  data.replace(100, 5, "HELLO");
  EXPECT_EQ(ReadFile(Local("mixed.bin")), data);
}

// ---------------------------------------------------------------- listing and stat

TEST_F(FobjClientTest, ALongListingContinuesFromTheFirstMissingEntry) {
  std::set<std::string> want;
  for (int i = 0; i < 30; ++i) {
    std::string name = "a-rather-long-file-name-" + std::to_string(100 + i);
    WriteFile(Local(name), "x");
    want.insert(name);
  }
  ASSERT_EQ(mkdir(Local("sub").c_str(), 0755), 0);
  int fd = Open("/", O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(Ioctl(fd, kFobjStat, reinterpret_cast<long>(&st)), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::set<std::string> got;
  std::vector<std::string> dirs;
  fobj_dirent e{};
  while (Ioctl(fd, kFobjReadDir, reinterpret_cast<long>(&e)) == 0) {
    if (e.type == 4) dirs.push_back(e.name);
    else got.insert(e.name);
    ASSERT_LT(e.count, 100u);
  }
  EXPECT_EQ(Close(fd), 0);
  EXPECT_EQ(got, want);
  EXPECT_EQ(dirs, (std::vector<std::string>{".", "..", "sub"}));
}

TEST_F(FobjClientTest, StatGivesTypeSizeAndTimes) {
  WriteFile(Local("f.txt"), "12345");
  struct timespec times[2] = {{1600000000, 0}, {1500000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Local("f.txt").c_str(), times, 0), 0);
  int fd = Open("f.txt", O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(Ioctl(fd, kFobjStat, reinterpret_cast<long>(&st)), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_mtime, 1500000000);
  EXPECT_EQ(st.st_atime, 1600000000);
  EXPECT_EQ(Close(fd), 0);
}

// ---------------------------------------------------------------- the remote instance

TEST_F(FobjClientTest, ReopeningWithinTheCacheTimeReusesTheRemoteInstance) {
  WriteFile(Local("a.txt"), "A");
  WriteFile(Local("b.txt"), "B");
  for (char const* name : {"a.txt", "b.txt", "a.txt"}) {
    int fd = Open(name, O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadAll(fd, 16), std::string(1, static_cast<char>(toupper(name[0]))));
    EXPECT_EQ(Close(fd), 0);
    EXPECT_EQ(ServerInstances().size(), 1u) << name;
  }
  unsigned const live = CLIENT_FILE::LiveCount();
  // The cached object goes after 10 s; a new one finds its named instance
  // on the server again instead of making another.
  Run(FobjExpConn::kIdleCloseMs / 2);
  EXPECT_EQ(CLIENT_FILE::LiveCount(), live);
  Run(10000);
  EXPECT_EQ(CLIENT_FILE::LiveCount(), live - 1);
  int fd = Open("b.txt", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAll(fd, 16), "B");
  EXPECT_EQ(Close(fd), 0);
  EXPECT_EQ(ServerInstances().size(), 1u);
}

// An idle pooled connection whose local end was deleted (by its watchdog)
// is opened anew by the next user.
TEST_F(FobjClientTest, APooledConnectionWhoseLocalEndHasGoneIsOpenedAgain) {
  WriteFile(Local("a.txt"), "A");
  for (int round = 0; round < 2; ++round) {
    int fd = Open("a.txt", O_RDONLY);
    ASSERT_GE(fd, 0) << round;
    EXPECT_EQ(ReadAll(fd, 16), "A") << round;
    EXPECT_EQ(Close(fd), 0) << round;
    Pump([] {
      fobj_file_cache_flush();
      return 0;
    });
    if (round == 0) {
      ASSERT_EQ(dntest::DropDynamicConnections(*client), 1);
    }
  }
}

// A transfer whose end never reached the server (the client gave its
// connection up in the middle: the reply did not come in time, or the
// server was taken for come on line anew) holds the server's instance,
// which then refuses a new file name and a new download. The next open or
// create ends that transfer first and goes on.
TEST_F(FobjClientTest, ATransferLeftOnTheServerIsEndedByTheNextOpen) {
  struct Case {
    char const* what;
    bool cutWrite;   // else a cut read
    bool create;     // else the next use reads a file
  };
  Case const cases[] = {
      {"a cut read, then a read", false, false},
      {"a cut read, then a create", false, true},
      {"a cut write, then a read", true, false},
  };
  std::string const data = Pattern(3000, 5);
  WriteFile(Local("big.bin"), data);
  WriteFile(Local("other.txt"), "other");
  int n = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const written = "w" + std::to_string(++n) + ".bin";
    int fd = c.cutWrite ? Open(written, O_WRONLY | O_CREAT | O_EXCL) : Open("big.bin", O_RDONLY);
    ASSERT_GE(fd, 0);
    if (c.cutWrite) {
      ASSERT_EQ(Write(fd, data.substr(0, 1000)), 1000);
    } else {
      std::string const head = Pump([&] {
        std::string b(100, '\0');
        int got = fobj_drv_read(fd, b.data(), 100);
        return b.substr(0, got < 0 ? 0 : static_cast<size_t>(got));
      });
      ASSERT_EQ(head, data.substr(0, 100));
    }
    std::vector<FILE_OBJECT_O*> inst = ServerInstances();
    ASSERT_EQ(inst.size(), 1u);
    uint8_t const held = c.cutWrite ? FILE_OBJECT_DEF::kDownloadInProgress : FILE_OBJECT_DEF::kUploadInProgress;
    ASSERT_EQ(ServerState(inst[0]), held);
    // The client's end of the connection goes: the close cannot tell the
    // server.
    ASSERT_EQ(dntest::DropDynamicConnections(*client), 1);
    Close(fd);
    ASSERT_EQ(ServerState(inst[0]), held);
    if (c.create) {
      fd = Open("new" + std::to_string(n) + ".txt", O_WRONLY | O_CREAT | O_EXCL);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(Write(fd, "new"), 3);
      EXPECT_EQ(Close(fd), 0);
      EXPECT_EQ(ReadFile(Local("new" + std::to_string(n) + ".txt")), "new");
    } else {
      fd = Open("other.txt", O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(ReadAll(fd, 16), "other");
      EXPECT_EQ(Close(fd), 0);
    }
    EXPECT_EQ(ServerInstances().size(), 1u);
    // A write cut short leaves no half file behind.
    if (c.cutWrite) {
      EXPECT_NE(access(Local(written).c_str(), F_OK), 0);
    }
  }
}

// ---------------------------------------------------------------- message ids

// A mount that is looked at again and again (the poll of a watched file)
// holds at most the ids of its one pooled connection, whatever the answers
// were, and gives them back once its files and its connection are idle.
TEST_F(FobjClientTest, APolledMountGivesItsMessageIdsBackOnEveryOutcome) {
  WriteFile(Local("w.txt"), "watched");
  unsigned const clientStart = dntest::IdsInUse(*client), serverStart = dntest::IdsInUse(*server);
  struct Case {
    char const* what;
    char const* name;
    bool peerLetsGo;   // the server drops its connections while the file is open
  };
  Case const cases[] = {
      {"stat of a file", "w.txt", false},
      {"missing file (error reply)", "none.txt", false},
      {"the peer let the connection go", "w.txt", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 8; ++round) {
      int fd = Open(c.name, O_RDONLY);
      if (fd >= 0) {
        if (c.peerLetsGo) {
          CONNECTION_C::Guard g(server->Connections());
          for (uint16_t i = CONNECTION_C::kFirstDynamicInstance; i <= 255; ++i)
            if (CONNECTION_O* r = server->Connections().Connection(i)) server->Connections().DeleteObject(r);
        }
        struct stat st {};
        Ioctl(fd, kFobjStat, reinterpret_cast<long>(&st));
        Close(fd);
      }
      // While in use: the pooled connection's two ids at most.
      EXPECT_LE(dntest::IdsInUse(*client), clientStart + 2) << "round " << round;
    }
    // The cached file, then the idle connection, go.
    Run(10000 + FobjExpConn::kIdleCloseMs + 1000);
    EXPECT_EQ(dntest::IdsInUse(*client), clientStart);
    EXPECT_EQ(dntest::IdsInUse(*server), serverStart);
  }
}

// ---------------------------------------------------------------- mounts

TEST_F(FobjClientTest, AMountWithoutShareShowsTheNodesSingleSharedFiles) {
  std::string const data = Pattern(700, 4);
  WriteFile(Local("single.bin"), data);
  ASSERT_EQ(FILE_OBJECT::AddSharedFile(server->Number(), Local("single.bin").c_str()), 1);
  FILE_OBJ_CLIENT_CONNECTION* byName = FILE_OBJ_CLIENT_CONNECTION::ConnectShare(client->Number(), kServerMac, "");
  ASSERT_NE(byName, nullptr);
  std::string listed = Local("single.bin");
  std::replace(listed.begin(), listed.end(), '/', '_');
  share = byName;
  int fd = Open("/", O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<std::string> names;
  fobj_dirent e{};
  while (Ioctl(fd, kFobjReadDir, reinterpret_cast<long>(&e)) == 0) names.push_back(e.name);
  EXPECT_EQ(Close(fd), 0);
  // Names longer than the entry record are cut.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2], listed.substr(0, sizeof e.name - 1));

  fd = Open(listed, O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(Ioctl(fd, kFobjStat, reinterpret_cast<long>(&st)), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 700);
  EXPECT_EQ(ReadAll(fd, 100), data);
  EXPECT_EQ(Close(fd), 0);
  int err = 0;
  EXPECT_EQ(Open("_no_such_file", O_RDONLY, &err), -1);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(FobjClientTest, ConnectShareRefusesOwnMacOtherNetworksAndLongNames) {
  struct Case {
    uint16_t network;
    uint8_t mac;
    char const* share;
  };
  Case const cases[] = {
      {client->Number(), kClientMac, "data"},
      {client->Number(), 64, "data"},
      {999, kServerMac, "data"},
      {client->Number(), kServerMac, "a-share-name-of-16"},
  };
  for (Case const& c : cases)
    EXPECT_EQ(FILE_OBJ_CLIENT_CONNECTION::ConnectShare(c.network, c.mac, c.share), nullptr) << int{c.mac};
  EXPECT_EQ(fobj_client_device_create((scratch.path + "/m").c_str(), client->Number(), kClientMac, "data"), 0);
  FILE_OBJ_CLIENT_CONNECTION* none = FILE_OBJ_CLIENT_CONNECTION::ConnectShare(client->Number(), kServerMac, nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none->ShareName(), "");
}

TEST_F(FobjClientTest, FileSystemFiguresComeFromTheSharesFileSystem) {
  uint32_t bs = 0, total = 0, nodes = 0, free = 0;
  EXPECT_TRUE(Pump([&] { return share->GetFsDiskSize(&bs, &total); }));
  EXPECT_GT(bs, 0u);
  EXPECT_GT(total, 0u);
  EXPECT_GT(share->GetFsPathNameLen(), 1);
  EXPECT_TRUE(Pump([&] { return share->GetFsUsageInfo(&nodes, &free); }));
  EXPECT_GT(nodes, 0u);
}

// ---------------------------------------------------------------- time values

TEST(FobjMakeTime, RevisionsAndMinuteCountsBecomeLocalDates) {
  auto local = [](int y, int mo, int d, int h, int mi) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_isdst = -1;
    return mktime(&t);
  };
  EXPECT_EQ(make_time_t(65535, false), 65535);
  EXPECT_EQ(make_time_t(1700000000u, true), 1700000000);
  EXPECT_EQ(make_time_t(0x0A1E, true), local(2000, 1, 1, 10, 30));
  EXPECT_EQ(make_time_t(0, false), local(2010, 1, 1, 0, 0));
  EXPECT_EQ(make_time_t(1500, false), local(2010, 1, 2, 1, 0));
}

}  // namespace fobjclient_test

namespace fobjclient_test {

// ---------------------------------------------------------------- the "fo" command

TEST_F(FobjClientTest, FoCommandSharesFoldersAndReportsFailedMounts) {
  DeviceNetCmdInit();
  std::string const net = std::to_string(client->Number());
  std::string const other = scratch.path + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  std::string const name = shareName + "x";
  auto run = [](std::string const& line) {
    FILE* out = tmpfile();
    int code = zeltest::RunLine(line, stdin, out);
    std::string text;
    rewind(out);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
    fclose(out);
    return std::make_pair(code, text);
  };
  EXPECT_EQ(run("fo s " + name + " " + other), std::make_pair(CMD_OK, std::string("shared folder create : success\n")));
  EXPECT_EQ(run("fo s " + name + " " + other), std::make_pair(CMD_OK, std::string("shared folder create : failed\n")));
  EXPECT_EQ(run("fo q").first, CMD_ILLEGAL_PARAM);
  // This node's own MAC id is never mounted.
  EXPECT_EQ(run("fo m " + scratch.path + "/mnt " + net + " 2 data"),
            std::make_pair(4, "mount '" + scratch.path + "/mnt' failed, dnet:" + net + ", macid:2, share:'data'\n"));
  auto shares = run("fo s");
  EXPECT_NE(shares.second.find("sharename [" + name + "] -> localpath [" + other + "]"), std::string::npos)
      << shares.second;
}

}  // namespace fobjclient_test
