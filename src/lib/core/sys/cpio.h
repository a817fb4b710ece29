// Reader of the image archive ".cpi" (old binary cpio, magic 070707 octal,
// written in either byte order). Finds a member by name or by file-name
// extension and then reads its data piece by piece, so that a loader can
// stream an FPGA or DSP image without unpacking the archive.
//
// The member headers are decoded by pure functions over bounded byte
// buffers (CpioDecodeHeader, CpioCheckName, CpioNameMatches); the byte
// source behind the reader is an open descriptor or a buffer in memory.
#pragma once

#include <cstddef>
#include <cstdint>

// Fixed part of a member header: 13 16-bit fields = 26 bytes.
constexpr unsigned kCpioHeaderSize = 26;
// Member names (with their terminating zero and padding) are read into a
// buffer of this size; a longer name makes the archive bad.
constexpr unsigned kCpioNameMax = 80;
constexpr uint16_t kCpioMagic = 0x71C7;   // 070707 octal
// The member of this name ends the archive.
constexpr char const* kCpioTrailer = "TRAILER!!!";

struct CpioHeader {
  bool bigEndian = true;    // byte order of the 16-bit fields
  uint16_t dev = 0;
  uint16_t ino = 0;
  uint16_t mode = 0;
  uint16_t uid = 0;
  uint16_t gid = 0;
  uint16_t nlink = 0;
  uint16_t rdev = 0;
  uint32_t mtime = 0;
  uint16_t namesize = 0;    // including the terminating zero
  uint32_t filesize = 0;
};

// Decodes a header from the first kCpioHeaderSize bytes of data. Returns
// null on success, otherwise the reason ("short header", "bad magic").
char const* CpioDecodeHeader(uint8_t const* data, size_t length, CpioHeader* header);

// Bytes a name or data of size bytes take in the archive (padded to even).
inline uint64_t CpioPadded(uint64_t size) { return size + (size & 1u); }

// Checks a member name as read (namesize bytes of name): it must fit the
// name buffer with its padding and end in its terminating zero. Returns null
// when it is sound, otherwise the reason.
char const* CpioCheckNameSize(unsigned namesize);
char const* CpioCheckName(uint8_t const* name, unsigned namesize);

// Whether the member name matches the wanted one: a wanted name beginning
// with "." is compared with the member name from its first "." on (a member
// without "." does not match); otherwise whole names are compared. Case
// matters.
bool CpioNameMatches(char const* wanted, char const* member);

// Where an archive's bytes come from.
class CpioSource {
 public:
  virtual ~CpioSource() = default;
  virtual bool Valid() const = 0;
  // Back to the archive's start; false on failure.
  virtual bool Rewind() = 0;
  // Up to count bytes; the bytes read, 0 at the end, negative on failure.
  virtual int Read(void* buffer, unsigned count) = 0;
  // Forward over count bytes; false on failure.
  virtual bool Skip(uint64_t count) = 0;
};

// An archive in memory, read through a bounded cursor.
class CpioMemorySource : public CpioSource {
 public:
  CpioMemorySource(void const* data, size_t length);
  bool Valid() const override { return data != nullptr || length == 0; }
  bool Rewind() override;
  int Read(void* buffer, unsigned count) override;
  bool Skip(uint64_t count) override;

 private:
  uint8_t const* data;
  size_t length;
  size_t position = 0;
};

class Cpio {
 public:
  // Wraps an open archive descriptor (the caller opens and closes it;
  // -1 = none).
  explicit Cpio(int fd);
  // Reads the archive from source (which must outlive the reader).
  explicit Cpio(CpioSource& source);
  virtual ~Cpio();

  Cpio(Cpio const&) = delete;
  Cpio& operator=(Cpio const&) = delete;

  // Searches the archive from its start for the member (see
  // CpioNameMatches). On success the source stands at the member's data,
  // the read count is 0 and *size (when given) receives the data size.
  // On failure (no archive, truncated or bad archive, no such member)
  // false, with the reason in Error(); nothing is then left to read.
  bool BinaryCpioFindFile(const char* name, unsigned* size);

  // Up to count bytes of the current member's data: the bytes read (at most
  // what is left of the member), 0 at the member's end, the failing read's
  // result when the read fails, -1 without a descriptor.
  int CpioRead(void* buffer, unsigned count);

  // Why the last search failed; null after a successful one.
  char const* Error() const { return error; }

 private:
  bool Fail(char const* reason);

  // The descriptor's own source.
  class FdSource : public CpioSource {
   public:
    explicit FdSource(int fd) : fd(fd) {}
    bool Valid() const override { return fd >= 0; }
    bool Rewind() override;
    int Read(void* buffer, unsigned count) override;
    bool Skip(uint64_t count) override;
    int fd;
  };

  FdSource fdSource;        // descriptor of the open archive (-1 = none)
  uint32_t size = 0;        // size of the current member's data
  uint32_t count = 0;       // bytes of the current member read so far
  CpioSource* source;
  char const* error = nullptr;
};
