// Fuzzer of the File Object server's request decoding: any service with any
// data on the class object or one of its first instances, on a scratch share
// in a temporary directory. Byte 0 chooses the object (0 the class, else an
// instance), byte 1 is the service, byte 2 the room of the reply; the rest is
// the request. Instance 1 is a builtin file of the share, instance 2 a
// dynamic instance on the share's folder; others come from Create.
// Every reply must fit its room, a failure must carry a status, and nothing
// may ever appear next to the share folder (names stay inside it). The
// share's content is made anew every few thousand inputs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "DEVNET/asc.h"
#include "DEVNET/fileobj.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

using fuzz::Require;

constexpr uint16_t kNet = 1;
constexpr unsigned kRenewEvery = 4000;

std::string top;
std::string folder;

void MakeShareContent() {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  Require(mkdir(folder.c_str(), 0755) == 0);
  Require(mkdir((folder + "/d").c_str(), 0755) == 0);
  std::ofstream(folder + "/a") << "0123456789abcdefghijklmnopqrstuvwxyz";
  std::ofstream(folder + "/d/" + std::string(90, 'n')) << "x";
  std::ofstream(folder + "/d/b") << "b";
}

// The folder above the share holds only the share.
bool NothingBesideShare() {
  DIR* dir = opendir(top.c_str());
  if (dir == nullptr) return false;
  int n = 0;
  while (dirent* e = readdir(dir))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  closedir(dir);
  return n <= 1;
}

void Setup() {
  char tmpl[] = "/tmp/fuzz_fileobj_XXXXXX";
  Require(mkdtemp(tmpl) != nullptr);
  top = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  });
  folder = top + "/share";
  MakeShareContent();
  fuzz::NewNetwork(kNet);
  Require(FILE_OBJECT::AddSharedFolder("fz", folder.c_str()) == 1);
  Require(FILE_OBJECT::AddSharedFile(kNet, (folder + "/a").c_str()) == 1);
  ASC* cls = ASC::instance(kNet, FILE_OBJECT_DEF::kClassId, 0);
  uint8_t const create[] = {1, 'e', 'n', 'g', 0xDA, 4, 0, 1, 'w'};
  uint8_t reply[16];
  uint16_t len = sizeof reply;
  uint8_t general = 0, additional = 0;
  Require(cls->execute(dn::kCreate, create, sizeof create, reply, &len, &general, &additional));
  uint8_t const name[] = {4, 1, 'e', 'n', 'g', 0xDA, 4, 0, 3, 'f', 'z', ':'};
  len = sizeof reply;
  Require(ASC::instance(kNet, FILE_OBJECT_DEF::kClassId, 2)
              ->execute(dn::kSetAttributeSingle, name, sizeof name, reply, &len, &general, &additional));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool const ready = (Setup(), true);
  (void)ready;
  static unsigned runs = 0;
  if (++runs % kRenewEvery == 0) MakeShareContent();
  if (size < 3 || size > 300) return 0;
  ASC* target = ASC::instance(kNet, FILE_OBJECT_DEF::kClassId, data[0] % 5);
  if (target == nullptr) return 0;
  uint8_t reply[300];
  uint16_t const room = data[2];
  uint16_t len = room;
  uint8_t general = 0, additional = 0xFF;
  bool const ok = target->execute(data[1], data + 3, static_cast<uint16_t>(size - 3), reply, &len, &general,
                                  &additional);
  if (ok) {
    Require(len <= room);
  } else {
    Require(general != 0);
  }
  Require(NothingBesideShare());
  return 0;
}
