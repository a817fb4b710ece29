// Read throughput of a 10 MB file through the device file system against
// reading the same file directly. The driver passes every request on to the
// real file, so the difference is the cost of the FUSE round trips and the
// driver interface. Needs /dev/fuse; mounts only in its own temporary
// directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "OS/fuse/iocfg.h"
#include "OS/clock.h"
#include "bench_common.h"

namespace {

// Passes requests on to the files below the directory given as context.
int PtOpen(void* context, const char* path, int flags, int) {
  std::string full = std::string(static_cast<const char*>(context)) + path;
  return ::open(full.c_str(), flags | O_CLOEXEC, 0644);
}
int PtClose(int fd) { return ::close(fd); }
int PtRead(int fd, void* buf, unsigned n) { return static_cast<int>(::read(fd, buf, n)); }
int PtWrite(int fd, const void* buf, unsigned n) { return static_cast<int>(::write(fd, buf, n)); }
int PtControl(int fd, int code, long arg) {
  switch (code) {
    case IOCFG_STAT:
      return fstat(fd, reinterpret_cast<struct stat*>(arg));
    case IOCFG_SEEK:
      return lseek(fd, static_cast<off_t>(static_cast<uint32_t>(arg)), SEEK_SET) < 0 ? -1 : 0;
    default:
      errno = EINVAL;
      return -1;
  }
}

// MB/s of reading path from start to end in 128 KB requests.
double ReadRate(const std::string& path, std::vector<char>& buf, size_t expect) {
  int64_t t0 = clock_ns();
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  size_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
  ::close(fd);
  int64_t ns = clock_ns() - t0;
  if (total != expect || ns <= 0) return 0;
  return double(total) / (1024.0 * 1024.0) / (double(ns) / 1e9);
}

}  // namespace

int main() {
  int probe = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (probe < 0) {
    printf("bench_fuse: /dev/fuse cannot be opened (%s): skipped\n", strerror(errno));
    return 0;
  }
  ::close(probe);

  char tmpl[] = "/tmp/zelfuse-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string tmp = tmpl, data = tmp + "/data", mnt = tmp + "/mnt";
  mkdir(data.c_str(), 0755);
  const size_t kSize = 10 * 1024 * 1024;
  {
    std::vector<char> bytes(kSize);
    for (size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 12));
    FILE* f = fopen((data + "/big.bin").c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, kSize, f) != kSize) return 1;
    fclose(f);
  }

  iocfg_init();
  driver_t* drv = iocfg_drv_add(PtOpen, PtClose, PtRead, PtWrite, PtControl);
  iocfg_dev_t* dev = iocfg_dev_add(drv, mnt.c_str(), const_cast<char*>(data.c_str()));
  if (!dev) {
    printf("bench_fuse: mount failed\n");
    iocfg_shutdown();
    return 1;
  }

  std::vector<char> buf(128 * 1024);
  std::vector<double> direct, mounted;
  // Side by side, alternating, after one warm-up each.
  ReadRate(data + "/big.bin", buf, kSize);
  ReadRate(mnt + "/big.bin", buf, kSize);
  for (int round = 0; round < 15; ++round) {
    direct.push_back(ReadRate(data + "/big.bin", buf, kSize));
    mounted.push_back(ReadRate(mnt + "/big.bin", buf, kSize));
  }
  double d = bench::Percentile(direct, 0.5), m = bench::Percentile(mounted, 0.5);
  printf("bench_fuse: read of a 10 MB file in 128 KB requests, median of %zu rounds\n",
         direct.size());
  printf("  direct        %9.1f MB/s\n", d);
  printf("  through FUSE  %9.1f MB/s\n", m);
  printf("  ratio direct/FUSE %.1f\n", m > 0 ? d / m : 0.0);

  iocfg_shutdown();
  unlink((data + "/big.bin").c_str());
  rmdir(data.c_str());
  rmdir(mnt.c_str());
  rmdir(tmp.c_str());
  return 0;
}
