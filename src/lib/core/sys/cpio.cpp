// Image archive reader (old binary cpio in either byte order).
#include "lib/core/sys/cpio.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// The byte order is the one the magic showed: bytes 0x12 0x34 give 0x1234 when big-endian and
// 0x3412 otherwise.
uint16_t Get16(uint8_t const* p, bool bigEndian) {
  return bigEndian ? static_cast<uint16_t>((p[0] << 8) | p[1])
                   : static_cast<uint16_t>((p[1] << 8) | p[0]);
}

// 32-bit values are two 16-bit halves, high half first, each half in the
// writer's byte order.
uint32_t Get32(uint8_t const* p, bool bigEndian) {
  // The bytes 00 01 00 02, read big-endian, give the halves 0x0001 and 0x0002, and so 0x00010002.
  return (static_cast<uint32_t>(Get16(p, bigEndian)) << 16) | Get16(p + 2, bigEndian);
}

// Reads exactly count bytes unless the source ends or fails first; returns
// the bytes read or the failing read's (negative) result.
int ReadFull(CpioSource& source, void* buffer, unsigned count) {
  auto* p = static_cast<uint8_t*>(buffer);
  unsigned done = 0;
  // A short read is not taken as the end: the loop asks for the rest until a read returns 0 or
  // fails.
  while (done < count) {
    int r = source.Read(p + done, count - done);
    if (r < 0) return r;
    if (r == 0) break;
    done += static_cast<unsigned>(r);
  }
  return static_cast<int>(done);
}

}  // namespace

char const* CpioDecodeHeader(uint8_t const* data, size_t length, CpioHeader* header) {
  if (!data || length < kCpioHeaderSize) return "short header";
  bool big;
  // The first two bytes fix the byte order for every later field: 0x71 0xC7 is kCpioMagic read
  // big-endian, and the reversed pair is the same magic read little-endian.
  if (data[0] == 0x71 && data[1] == 0xC7)
    big = true;
  else if (data[0] == 0xC7 && data[1] == 0x71)
    big = false;
  else
    return "bad magic";
  CpioHeader h;
  h.bigEndian = big;
  // The 16-bit fields follow the magic at even offsets; mtime and filesize take 4 bytes each, at
  // 16 and 22, which makes 26 bytes.
  h.dev = Get16(data + 2, big);
  h.ino = Get16(data + 4, big);
  h.mode = Get16(data + 6, big);
  h.uid = Get16(data + 8, big);
  h.gid = Get16(data + 10, big);
  h.nlink = Get16(data + 12, big);
  h.rdev = Get16(data + 14, big);
  h.mtime = Get32(data + 16, big);
  h.namesize = Get16(data + 20, big);
  h.filesize = Get32(data + 22, big);
  // With a null header the call only checks the bytes.
  if (header) *header = h;
  return nullptr;
}

char const* CpioCheckNameSize(unsigned namesize) {
  if (namesize == 0) return "empty member name";
  // The padding counts against the buffer: 79 pads to 80 and fits, but 81 pads to 82 and is
  // refused.
  if (CpioPadded(namesize) > kCpioNameMax) return "member name too long";
  return nullptr;
}

char const* CpioCheckName(uint8_t const* name, unsigned namesize) {
  if (char const* e = CpioCheckNameSize(namesize)) return e;
  // After the size check namesize is at least 1, so this looks at the name's last byte; the
  // terminating zero there keeps the later strcmp inside the buffer.
  if (!name || name[namesize - 1] != 0) return "member name not terminated";
  return nullptr;
}

bool CpioNameMatches(char const* wanted, char const* member) {
  if (!wanted || !member) return false;
  // ".bit" matches "top.bit" but not "top.v2.bit", because the member is compared from its first
  // dot on, which here gives ".v2.bit".
  if (wanted[0] == '.') {
    char const* ext = strchr(member, '.');
    return ext && strcmp(ext, wanted) == 0;
  }
  return strcmp(wanted, member) == 0;
}

// ---- memory source

CpioMemorySource::CpioMemorySource(void const* data, size_t length)
    : data(static_cast<uint8_t const*>(data)), length(data ? length : 0) {}

bool CpioMemorySource::Rewind() {
  position = 0;
  return Valid();
}

int CpioMemorySource::Read(void* buffer, unsigned count) {
  if (!Valid()) return -1;
  // Skip and Read never move position past length, so this subtraction cannot wrap.
  size_t left = length - position;
  size_t n = count < left ? count : left;
  // The cap keeps the count within what the int result can hold.
  if (n > INT_MAX) n = INT_MAX;
  if (n) memcpy(buffer, data + position, n);
  position += n;
  return static_cast<int>(n);
}

bool CpioMemorySource::Skip(uint64_t count) {
  if (!Valid()) return false;
  // Skipping past the end leaves the cursor at the end: the next read
  // then finds nothing, as it would in a file.
  uint64_t left = length - position;
  position += static_cast<size_t>(count < left ? count : left);
  return true;
}

// ---- descriptor source

bool Cpio::FdSource::Rewind() { return fd >= 0 && lseek(fd, 0, SEEK_SET) == 0; }

int Cpio::FdSource::Read(void* buffer, unsigned count) {
  if (fd < 0) return -1;
  if (count > INT_MAX) count = INT_MAX;
  ssize_t r;
  do {
    r = read(fd, buffer, count);
  } while (r < 0 && errno == EINTR);
  return static_cast<int>(r);
}

bool Cpio::FdSource::Skip(uint64_t count) {
  if (fd < 0) return false;
  // off_t is signed, so a count above INT64_MAX cannot be passed to lseek.
  if (count > static_cast<uint64_t>(INT64_MAX)) return false;
  return lseek(fd, static_cast<off_t>(count), SEEK_CUR) >= 0;
}

// ---- reader

Cpio::Cpio(int fd) : fdSource(fd), source(&fdSource) {}

// With fd -1 the reader's own source stays unused.
Cpio::Cpio(CpioSource& source) : fdSource(-1), source(&source) {}

Cpio::~Cpio() = default;

// Clearing size and count leaves nothing to read, so CpioRead then returns 0.
bool Cpio::Fail(char const* reason) {
  error = reason;
  size = 0;
  count = 0;
  return false;
}

bool Cpio::BinaryCpioFindFile(const char* name, unsigned* sizeOut) {
  error = nullptr;
  if (!source->Valid()) return Fail("no archive");
  if (!name) return Fail("no member name");
  if (!source->Rewind()) return Fail("cannot rewind the archive");
  // Every pass reads at least one header from a source that only moves
  // forward, so the search ends at the source's end at the latest.
  for (;;) {
    uint8_t raw[kCpioHeaderSize];
    int r = ReadFull(*source, raw, sizeof raw);
    if (r < 0) return Fail("read failed");
    if (r == 0) return Fail("member not found");
    // A header that ends before its 26 bytes means the archive was cut off.
    if (static_cast<unsigned>(r) < sizeof raw) return Fail("truncated header");
    CpioHeader h;
    if (char const* e = CpioDecodeHeader(raw, sizeof raw, &h)) return Fail(e);
    if (char const* e = CpioCheckNameSize(h.namesize)) return Fail(e);

    uint8_t member[kCpioNameMax];
    // CpioCheckNameSize has already held padded to at most kCpioNameMax, so the read fits member.
    unsigned padded = static_cast<unsigned>(CpioPadded(h.namesize));
    r = ReadFull(*source, member, padded);
    if (r < 0) return Fail("read failed");
    if (static_cast<unsigned>(r) < padded) return Fail("truncated member name");
    if (char const* e = CpioCheckName(member, h.namesize)) return Fail(e);
    char const* text = reinterpret_cast<char const*>(member);
    // The trailer closes the archive, so the search ends here without a match.
    if (strcmp(text, kCpioTrailer) == 0) return Fail("member not found");

    if (CpioNameMatches(name, text)) {
      size = h.filesize;
      count = 0;
      if (sizeOut) *sizeOut = h.filesize;
      return true;
    }
    // The data is padded to an even length: a filesize of 5 skips 6 bytes and lands on the next
    // header.
    if (!source->Skip(CpioPadded(h.filesize))) return Fail("cannot skip member data");
  }
}

int Cpio::CpioRead(void* buffer, unsigned want) {
  if (!source->Valid()) return -1;
  // count never passes size, so left is what remains: with size 10, count 8 and want 5, only 2
  // bytes are asked for.
  uint32_t left = size - count;
  if (want > left) want = left;
  if (want > INT_MAX) want = INT_MAX;
  if (want == 0) return 0;
  int r = source->Read(buffer, want);
  // An end or a failure passes through unchanged and does not advance count.
  if (r <= 0) return r;
  count += static_cast<uint32_t>(r);
  return r;
}
