// Dynamic string with copy semantics whose texts live packed in shared pool
// blocks (dbuf).
//
// All strings and blocks of the process are guarded by one string lock; every
// operation takes it for the time it touches text. Texts move when a block is
// compacted to reclaim holes, except texts that have been handed out as a raw
// pointer (c_str()): such a text is pinned and stays where it is until the
// string gets a new text or is destroyed, so the pointer stays valid while
// other threads go on using strings.
//
// Numbers are 32-bit on every platform: "long" values are taken as int32_t
// so that the texts match the 32-bit target.
#pragma once

#include <cstdint>

class dstr;

// Pool block of string texts. Blocks form one global list, newest first; a
// block's texts form a chain of their strings in address order.
class dbuf {
 public:
  // Totals over all blocks.
  struct Stats {
    unsigned blocks = 0;
    uint32_t capacity = 0;     // bytes of all blocks
    uint32_t free = 0;         // bytes not used by live texts
    uint32_t largestFree = 0;  // largest free count of one block
  };
  // The block holding one string's text.
  struct Where {
    void const* block = nullptr;  // start of the block's bytes
    uint32_t capacity = 0;
    uint32_t free = 0;
    uint32_t tail = 0;      // room behind the last text
    uint32_t reach = 0;     // room behind the last text once compacted
    unsigned texts = 0;     // live texts in the block
  };

  static void GetStats(Stats* out);
  // False when s has no text.
  static bool Locate(dstr const& s, Where* out);
  // Describes up to max blocks in list order (newest first) into out;
  // returns the number of blocks.
  static unsigned List(Where* out, unsigned max);
  // Frees the blocks that hold no live text. Registered to run at process
  // exit when the first block is made; a block that still holds a live text
  // is kept, since its string may still be read by a destructor or thread
  // that runs after it.
  static void kill_buf();

  // Largest text length (without the NUL) a string may have.
  static constexpr uint32_t kMaxText = 0x7FFFF000u;

 private:
  friend class dstr;
  dbuf(char* m, uint32_t cap);

  static char* alloc(dstr* s, uint32_t n);
  static void remove(dstr* s);
  static void adopt(dstr* to, dstr* from);
  static dbuf* of(dstr const* s);
  uint32_t used_end() const;
  bool compact(uint32_t n);
  void unlink(dstr* s, dstr* replacement);
  void set_free(uint32_t f);
  uint32_t compacted_end() const;
  void describe(Where* w) const;

  char* memory;
  uint32_t capacity;
  uint32_t free;
  uint32_t slot = 0;  // place in the table of blocks (oldest first)
  uint32_t pins = 0;  // pinned texts in the block
  dstr* first = nullptr;
  dstr* last = nullptr;
  dbuf* next = nullptr;
};

class dstr {
 public:
  dstr() = default;
  dstr(char const* s);  // null gives a string without text
  dstr(dstr const& s);
  dstr(dstr&& s) noexcept;
  explicit dstr(char c);
  explicit dstr(int v);
  explicit dstr(long v);  // taken as int32_t
  explicit dstr(float v);
  virtual ~dstr();

  dstr& operator=(dstr const& s);
  dstr& operator=(dstr&& s) noexcept;
  dstr& operator=(char const* s);
  dstr& operator+=(dstr const& s);

  // Character at index i; 0 at or beyond the end of the text.
  char operator[](unsigned i) const;

  // Copies min(size, length + 1) - 1 characters and a NUL into buf.
  void CopyTo(char* buf, unsigned size) const;

  // First position where pattern matches (ignoring case unless exact).
  bool Find(dstr const& pattern, unsigned* pos = nullptr, bool exact = false) const;

  // n characters from start, clipped to the end; empty when start is at or
  // beyond the length.
  dstr Cut(unsigned start, unsigned n) const;
  dstr CutHead(unsigned n) const { return Cut(0, n); }
  // The last n characters; empty when n exceeds the length.
  dstr CutTail(unsigned n) const;

  void Replace(char from, char to);

  // The text; "" for a string without text. The pointer stays valid until
  // this string gets a new text or is destroyed.
  char const* c_str() const;
  explicit operator char const*() const { return c_str(); }

  bool HasText() const;

 private:
  friend class dbuf;
  friend dstr operator+(dstr const& a, dstr const& b);
  friend dstr operator+(dstr const& a, char const* b);
  friend dstr operator+(dstr const& a, long v);
  friend bool operator==(dstr const& a, dstr const& b);
  friend bool operator==(dstr const& a, char const* b);
  friend unsigned strlen(dstr const& s);
  friend dstr strupr(dstr const& s);
  friend dstr strlwr(dstr const& s);
  friend int32_t Long(dstr const& s, bool* ok);
  friend float Float(dstr const& s, bool* ok);

  struct Piece;
  void build(Piece const* pieces, int count);
  void set_from_text(char const* text);
  void set_case(bool upper);

  char* txt = nullptr;   // text, null for a string without text
  dstr* next = nullptr;  // next string of the block's chain
  uint32_t len : 31 = 0;  // length of the text
  // Text handed out as raw pointer: never moved.
  mutable uint32_t pinned : 1 = 0;
  uint32_t slot = 0;  // the block holding the text (when there is one)
};

dstr operator+(dstr const& a, dstr const& b);
dstr operator+(dstr const& a, char const* b);
// The number is appended as a 32-bit signed value: an unsigned above
// 2147483647 shows negative.
dstr operator+(dstr const& a, long v);
dstr operator+(dstr const& a, int v);
dstr operator+(dstr const& a, unsigned v);

// Equality ignoring case; false when either side has no text.
bool operator==(dstr const& a, dstr const& b);
bool operator==(dstr const& a, char const* b);
bool operator==(char const* a, dstr const& b);
bool operator!=(dstr const& a, dstr const& b);
bool operator!=(dstr const& a, char const* b);
bool operator!=(char const* a, dstr const& b);

unsigned strlen(dstr const& s);
dstr strupr(dstr const& s);
dstr strlwr(dstr const& s);

// atol of the text with the 32-bit target's range (out-of-range values clamp
// to INT32_MIN / INT32_MAX). ok, when given, is true when the value is not 0
// or the text starts with "0".
int32_t Long(dstr const& s, bool* ok = nullptr);
// atof of the text narrowed to float; ok as for Long.
float Float(dstr const& s, bool* ok = nullptr);
