#include "lib/core/lang/dstr.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "OS/semaphore.h"
#include "lib/core/sys/zel_assert.h"

namespace {

// The one string lock of the process. It is never destroyed: strings with
// static storage may still be destroyed after every exit function has run.
Semaphore& StringSem() {
  static Semaphore* sem = new Semaphore(1, 1);
  return *sem;
}

class StringLock {
 public:
  StringLock() { StringSem().Wait(); }
  ~StringLock() { StringSem().Signal(); }
  StringLock(StringLock const&) = delete;
  StringLock& operator=(StringLock const&) = delete;
};

dbuf* head = nullptr;           // newest block first
bool exitRegistered = false;

// A fatal report from inside a string operation: the lock is given back
// first, so that exit handlers that use strings do not hang on it.
[[noreturn]] void FatalUnderLock(int line, char const* expr) {
  StringSem().Signal();
  _AssertFailed(__FILE__, line, expr);
  abort();  // only reached when an exit handler returns
}

inline uintptr_t Addr(void const* p) { return reinterpret_cast<uintptr_t>(p); }
inline int Low(char c) { return tolower(static_cast<unsigned char>(c)); }

// Every block in the order the blocks were made; the block list runs newest
// first, so it is this table read backwards. A string keeps the slot of the
// block holding its text, and a max-tree over the blocks' free counts finds
// the first block of the list with enough free bytes without walking the
// full ones. Plain data with no destructor: strings with static storage may
// use it after every exit function has run.
struct BlockTable {
  dbuf** blocks = nullptr;
  uint32_t* tree = nullptr;  // 2 * leaves; leaf i at leaves + i, node k over 2k and 2k + 1
  uint32_t count = 0;
  uint32_t leaves = 0;       // a power of two, at least count
};
constinit BlockTable table;

void TableSet(uint32_t i, uint32_t value) {
  uint32_t k = table.leaves + i;
  table.tree[k] = value;
  for (k >>= 1; k != 0; k >>= 1) {
    uint32_t l = table.tree[2 * k], r = table.tree[2 * k + 1];
    uint32_t m = l > r ? l : r;
    if (table.tree[k] == m) break;  // the nodes above already agree
    table.tree[k] = m;
  }
}

// Makes room for at least want slots, keeping the blocks and free counts.
bool TableGrow(uint32_t want) {
  uint32_t leaves = table.leaves != 0 ? table.leaves : 64;
  while (leaves < want) leaves *= 2;
  if (leaves == table.leaves) return true;
  dbuf** blocks = new (std::nothrow) dbuf*[leaves];
  uint32_t* tree = new (std::nothrow) uint32_t[2 * leaves];
  if (blocks == nullptr || tree == nullptr) {
    delete[] blocks;
    delete[] tree;
    return false;
  }
  for (uint32_t i = 0; i < leaves; ++i) {
    blocks[i] = i < table.count ? table.blocks[i] : nullptr;
    tree[leaves + i] = i < table.count ? table.tree[table.leaves + i] : 0;
  }
  for (uint32_t k = leaves - 1; k != 0; --k)
    tree[k] = tree[2 * k] > tree[2 * k + 1] ? tree[2 * k] : tree[2 * k + 1];
  tree[0] = 0;
  delete[] table.blocks;
  delete[] table.tree;
  table.blocks = blocks;
  table.tree = tree;
  table.leaves = leaves;
  return true;
}

// The highest slot below `below` whose free count is at least n, or -1: the
// first such block of the list after the block in slot `below` (from the
// head when below is count). Climbs from the start leaf only as far as the
// nearest subtree that holds a match, so a match close by is found quickly.
int32_t TableFindLast(uint32_t n, uint32_t below) {
  if (below == 0) return -1;
  uint32_t const* t = table.tree;
  uint32_t k = table.leaves + below - 1;
  if (t[k] < n) {
    // Every leaf from the start of k's range up to below - 1 is too small:
    // go on with the subtree just left of that range.
    for (;;) {
      while (k > 1 && (k & 1) == 0) k >>= 1;
      if (k <= 1) return -1;
      --k;
      if (t[k] >= n) break;
    }
    while (k < table.leaves) k = t[2 * k + 1] >= n ? 2 * k + 1 : 2 * k;
  }
  return static_cast<int32_t>(k - table.leaves);
}

}  // namespace

// ---------------------------------------------------------------- dbuf

dbuf::dbuf(char* m, uint32_t cap) : memory(m), capacity(cap), free(cap) {}

dbuf* dbuf::of(dstr const* s) { return table.blocks[s->slot]; }

void dbuf::set_free(uint32_t f) {
  free = f;
  TableSet(slot, f);
}

// Offset of the first byte behind the last text.
uint32_t dbuf::used_end() const {
  if (last == nullptr) return 0;
  return static_cast<uint32_t>(last->txt - memory) + last->len + 1;
}

// Offset of the end of the last text once the block is compacted: unpinned
// texts move down, each to follow the previous text; a pinned text keeps its
// place and the next text goes behind it.
uint32_t dbuf::compacted_end() const {
  if (pins == 0) return capacity - free;
  uint32_t w = 0;
  for (dstr* s = first; s != nullptr; s = s->next) {
    if (s->pinned)
      w = static_cast<uint32_t>(s->txt - memory) + s->len + 1;
    else
      w += s->len + 1;
  }
  return w;
}

// Compacts the block when the room behind the last text then holds n bytes;
// returns whether it does.
bool dbuf::compact(uint32_t n) {
  if (capacity - compacted_end() < n) return false;
  uint32_t w = 0;
  for (dstr* s = first; s != nullptr; s = s->next) {
    if (s->pinned) {
      w = static_cast<uint32_t>(s->txt - memory) + s->len + 1;
      continue;
    }
    char* to = memory + w;
    if (to != s->txt) {
      memmove(to, s->txt, s->len + 1);
      s->txt = to;
    }
    w += s->len + 1;
  }
  return true;
}

char* dbuf::alloc(dstr* s, uint32_t n) {
  // Candidates in list order: the newest block with n bytes free, then the
  // next older one, and so on.
  for (int32_t i = TableFindLast(n, table.count); i >= 0;
       i = TableFindLast(n, static_cast<uint32_t>(i))) {
    dbuf* b = table.blocks[i];
    if (b->free < n) continue;
    if (b->capacity - b->used_end() < n && !b->compact(n)) continue;
    s->txt = b->memory + b->used_end();
    s->next = nullptr;
    s->slot = b->slot;
    if (b->last != nullptr)
      b->last->next = s;
    else
      b->first = s;
    b->last = s;
    b->set_free(b->free - n);
    return s->txt;
  }
  uint32_t cap = (n & ~255u) + 256;
  char* m = new (std::nothrow) char[cap];
  dbuf* b = m != nullptr ? new (std::nothrow) dbuf(m, cap) : nullptr;
  if (b == nullptr || !TableGrow(table.count + 1)) {
    delete[] m;
    delete b;
    FatalUnderLock(__LINE__, "block != __null");
  }
  b->slot = table.count++;
  table.blocks[b->slot] = b;
  b->next = head;
  head = b;
  if (!exitRegistered) {
    exitRegistered = true;
    atexit(kill_buf);
  }
  s->txt = m;
  s->next = nullptr;
  s->slot = b->slot;
  b->first = b->last = s;
  b->set_free(b->free - n);
  return m;
}

// Replaces s in its block's chain by replacement (null: just unlinks it).
void dbuf::unlink(dstr* s, dstr* replacement) {
  dstr* prev = nullptr;
  dstr* c = first;
  while (c != nullptr && c != s) {
    prev = c;
    c = c->next;
  }
  if (c == nullptr) return;
  dstr* after = s->next;
  dstr* link = after;
  if (replacement != nullptr) {
    replacement->next = after;
    link = replacement;
  }
  if (prev != nullptr)
    prev->next = link;
  else
    first = link;
  if (last == s) last = replacement != nullptr ? replacement : prev;
  s->next = nullptr;
}

void dbuf::remove(dstr* s) {
  if (s->txt == nullptr) return;
  dbuf* b = of(s);
  b->unlink(s, nullptr);
  if (s->pinned) --b->pins;
  b->set_free(b->free + s->len + 1);
  s->txt = nullptr;
  s->next = nullptr;
  s->len = 0;
  s->pinned = 0;
}

// Hands the text of from over to to (which has none), keeping its place.
void dbuf::adopt(dstr* to, dstr* from) {
  if (from->txt == nullptr) return;
  of(from)->unlink(from, to);
  to->txt = from->txt;
  to->len = from->len;
  to->pinned = from->pinned;
  to->slot = from->slot;
  from->txt = nullptr;
  from->next = nullptr;
  from->len = 0;
  from->pinned = 0;
}

void dbuf::GetStats(Stats* out) {
  StringLock lock;
  Stats st;
  for (dbuf* b = head; b != nullptr; b = b->next) {
    ++st.blocks;
    st.capacity += b->capacity;
    st.free += b->free;
    if (b->free > st.largestFree) st.largestFree = b->free;
  }
  *out = st;
}

void dbuf::describe(Where* out) const {
  Where w;
  w.block = memory;
  w.capacity = capacity;
  w.free = free;
  w.tail = capacity - used_end();
  w.reach = capacity - compacted_end();
  for (dstr* c = first; c != nullptr; c = c->next) ++w.texts;
  *out = w;
}

bool dbuf::Locate(dstr const& s, Where* out) {
  StringLock lock;
  if (s.txt == nullptr) return false;
  of(&s)->describe(out);
  return true;
}

unsigned dbuf::List(Where* out, unsigned max) {
  StringLock lock;
  unsigned n = 0;
  for (dbuf* b = head; b != nullptr; b = b->next, ++n)
    if (n < max) b->describe(out + n);
  return n;
}

void dbuf::kill_buf() {
  StringLock lock;
  dbuf** link = &head;
  while (*link != nullptr) {
    dbuf* b = *link;
    if (b->first != nullptr) {
      link = &b->next;
      continue;
    }
    *link = b->next;
    delete[] b->memory;
    delete b;
  }
  // Renumber the kept blocks, oldest first, and their strings.
  uint32_t n = 0;
  for (dbuf* b = head; b != nullptr; b = b->next) ++n;
  table.count = n;
  for (uint32_t i = 0; i < table.leaves; ++i) {
    table.blocks[i] = nullptr;
    TableSet(i, 0);
  }
  for (dbuf* b = head; b != nullptr; b = b->next) {
    b->slot = --n;
    table.blocks[b->slot] = b;
    for (dstr* s = b->first; s != nullptr; s = s->next) s->slot = b->slot;
    TableSet(b->slot, b->free);
  }
}

// ---------------------------------------------------------------- dstr

// A part of a text being built: a range of another string's text (read after
// the allocation, which may move it) or of a plain character array.
struct dstr::Piece {
  dstr const* d;
  char const* p;
  uint32_t off;
  uint32_t n;
};

namespace {

inline uint32_t TextLen(char const* s) {
  if (s == nullptr) return 0;
  size_t n = ::strlen(s);
  return n > dbuf::kMaxText ? dbuf::kMaxText + 1 : static_cast<uint32_t>(n);
}

}  // namespace

// Gives this string (which has no text) the concatenation of the pieces.
// Called with the string lock held.
void dstr::build(Piece const* pieces, int count) {
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].n;
  if (total > dbuf::kMaxText) FatalUnderLock(__LINE__, "length <= kMaxText");
  char* t = dbuf::alloc(this, static_cast<uint32_t>(total) + 1);
  for (int i = 0; i < count; ++i) {
    Piece const& pc = pieces[i];
    if (pc.n == 0) continue;
    char const* src = pc.d != nullptr ? pc.d->txt + pc.off : pc.p + pc.off;
    memcpy(t, src, pc.n);
    t += pc.n;
  }
  *t = 0;
  len = static_cast<uint32_t>(total);
}

// Gives this string (which has no text) a copy of text. Lock held.
void dstr::set_from_text(char const* text) {
  if (text == nullptr) return;
  Piece p{nullptr, text, 0, TextLen(text)};
  build(&p, 1);
}

dstr::dstr(char const* s) {
  if (s == nullptr) return;
  StringLock lock;
  set_from_text(s);
}

dstr::dstr(dstr const& s) {
  StringLock lock;
  if (s.txt == nullptr) return;
  Piece p{&s, nullptr, 0, s.len};
  build(&p, 1);
}

dstr::dstr(dstr&& s) noexcept {
  StringLock lock;
  dbuf::adopt(this, &s);
}

dstr::dstr(char c) {
  char t[2] = {c, 0};
  StringLock lock;
  set_from_text(t);
}

dstr::dstr(int v) {
  char t[16];
  snprintf(t, sizeof t, "%d", v);
  StringLock lock;
  set_from_text(t);
}

dstr::dstr(long v) {
  char t[16];
  snprintf(t, sizeof t, "%ld", static_cast<long>(static_cast<int32_t>(v)));
  StringLock lock;
  set_from_text(t);
}

dstr::dstr(float v) {
  char t[48];
  snprintf(t, sizeof t, "%g", static_cast<double>(v));
  StringLock lock;
  set_from_text(t);
}

dstr::~dstr() {
  StringLock lock;
  dbuf::remove(this);
}

dstr& dstr::operator=(dstr const& s) {
  if (this == &s) return *this;
  StringLock lock;
  dbuf::remove(this);
  if (s.txt != nullptr) {
    Piece p{&s, nullptr, 0, s.len};
    build(&p, 1);
  }
  return *this;
}

dstr& dstr::operator=(dstr&& s) noexcept {
  if (this == &s) return *this;
  StringLock lock;
  dbuf::remove(this);
  dbuf::adopt(this, &s);
  return *this;
}

dstr& dstr::operator=(char const* s) {
  dstr fresh;
  {
    StringLock lock;
    if (s != nullptr && txt != nullptr && Addr(s) >= Addr(txt) && Addr(s) <= Addr(txt) + len) {
      // The source lies in this string's own text, which removing would free
      // for reuse: copy first, then take the copy over.
      fresh.set_from_text(s);
      dbuf::remove(this);
      dbuf::adopt(this, &fresh);
    } else {
      dbuf::remove(this);
      set_from_text(s);
    }
  }
  return *this;
}

dstr& dstr::operator+=(dstr const& s) {
  dstr fresh;
  {
    StringLock lock;
    if (txt == nullptr && s.txt == nullptr) return *this;
    Piece p[2] = {{this, nullptr, 0, len}, {&s, nullptr, 0, s.len}};
    fresh.build(p, 2);
    dbuf::remove(this);
    dbuf::adopt(this, &fresh);
  }
  return *this;
}

char dstr::operator[](unsigned i) const {
  StringLock lock;
  return i < len ? txt[i] : 0;
}

void dstr::CopyTo(char* buf, unsigned size) const {
  if (size == 0) return;
  StringLock lock;
  uint32_t n = size - 1 < len ? size - 1 : len;
  if (n != 0) memcpy(buf, txt, n);
  buf[n] = 0;
}

bool dstr::Find(dstr const& pattern, unsigned* pos, bool exact) const {
  StringLock lock;
  uint32_t pl = pattern.len;
  if (pl > len) return false;
  for (uint32_t p = 0; p + pl <= len; ++p) {
    uint32_t i = 0;
    if (exact) {
      while (i < pl && txt[p + i] == pattern.txt[i]) ++i;
    } else {
      while (i < pl && Low(txt[p + i]) == Low(pattern.txt[i])) ++i;
    }
    if (i == pl) {
      if (pos != nullptr) *pos = p;
      return true;
    }
  }
  return false;
}

dstr dstr::Cut(unsigned start, unsigned n) const {
  dstr r;
  {
    StringLock lock;
    uint32_t count = 0;
    if (start < len) count = n < len - start ? n : len - start;
    Piece p{this, nullptr, count != 0 ? start : 0, count};
    r.build(&p, 1);
  }
  return r;
}

dstr dstr::CutTail(unsigned n) const {
  uint32_t l;
  {
    StringLock lock;
    l = len;
  }
  // A count beyond the length makes the start wrap, giving the empty string.
  return Cut(l - n, n);
}

void dstr::Replace(char from, char to) {
  StringLock lock;
  if (txt == nullptr) return;
  for (uint32_t i = 0; i < len; ++i)
    if (txt[i] == from) txt[i] = to;
  if (to == 0 && from != 0) {
    // The text got shorter: give the bytes behind the new end back to the
    // block, so that its free count stays exact.
    uint32_t l = static_cast<uint32_t>(::strlen(txt));
    if (l != len) {
      dbuf* b = dbuf::of(this);
      b->set_free(b->free + len - l);
      len = l;
    }
  }
}

char const* dstr::c_str() const {
  StringLock lock;
  if (txt == nullptr) return "";
  if (!pinned) {
    pinned = 1;
    ++dbuf::of(this)->pins;
  }
  return txt;
}

bool dstr::HasText() const {
  StringLock lock;
  return txt != nullptr;
}

void dstr::set_case(bool upper) {
  for (uint32_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(txt[i]);
    txt[i] = static_cast<char>(upper ? toupper(c) : tolower(c));
  }
}

// ---------------------------------------------------------------- free functions

dstr operator+(dstr const& a, dstr const& b) {
  dstr r;
  {
    StringLock lock;
    dstr::Piece p[2] = {{&a, nullptr, 0, a.len}, {&b, nullptr, 0, b.len}};
    r.build(p, 2);
  }
  return r;
}

dstr operator+(dstr const& a, char const* b) {
  dstr r;
  {
    StringLock lock;
    dstr::Piece p[2] = {{&a, nullptr, 0, a.len}, {nullptr, b, 0, TextLen(b)}};
    r.build(p, 2);
  }
  return r;
}

dstr operator+(dstr const& a, long v) {
  char t[16];
  int n = snprintf(t, sizeof t, "%ld", static_cast<long>(static_cast<int32_t>(v)));
  dstr r;
  {
    StringLock lock;
    dstr::Piece p[2] = {{&a, nullptr, 0, a.len}, {nullptr, t, 0, static_cast<uint32_t>(n)}};
    r.build(p, 2);
  }
  return r;
}

dstr operator+(dstr const& a, int v) { return a + static_cast<long>(v); }
dstr operator+(dstr const& a, unsigned v) {
  return a + static_cast<long>(static_cast<int32_t>(v));
}

bool operator==(dstr const& a, dstr const& b) {
  StringLock lock;
  if (a.txt == nullptr || b.txt == nullptr || a.len != b.len) return false;
  for (uint32_t i = 0; i < a.len; ++i)
    if (Low(a.txt[i]) != Low(b.txt[i])) return false;
  return true;
}

bool operator==(dstr const& a, char const* b) {
  StringLock lock;
  if (a.txt == nullptr || b == nullptr) return false;
  uint32_t i = 0;
  for (; i < a.len; ++i)
    if (b[i] == 0 || Low(a.txt[i]) != Low(b[i])) return false;
  return b[i] == 0;
}

bool operator==(char const* a, dstr const& b) { return b == a; }
bool operator!=(dstr const& a, dstr const& b) { return !(a == b); }
bool operator!=(dstr const& a, char const* b) { return !(a == b); }
bool operator!=(char const* a, dstr const& b) { return !(b == a); }

unsigned strlen(dstr const& s) {
  StringLock lock;
  return s.len;
}

dstr strupr(dstr const& s) {
  dstr r;
  {
    StringLock lock;
    dstr::Piece p{&s, nullptr, 0, s.len};
    r.build(&p, 1);
    r.set_case(true);
  }
  return r;
}

dstr strlwr(dstr const& s) {
  dstr r;
  {
    StringLock lock;
    dstr::Piece p{&s, nullptr, 0, s.len};
    r.build(&p, 1);
    r.set_case(false);
  }
  return r;
}

namespace {

// True when the text starts with "0"; text is read under the lock.
bool StartsWithZero(char const* t) { return t != nullptr && t[0] == '0'; }

}  // namespace

int32_t Long(dstr const& s, bool* ok) {
  long long v;
  bool zero;
  {
    StringLock lock;
    v = s.txt != nullptr ? strtoll(s.txt, nullptr, 10) : 0;
    zero = StartsWithZero(s.txt);
  }
  // The target's long is 32 bits wide: its atol clamps to that range.
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  if (ok != nullptr) *ok = v != 0 || zero;
  return static_cast<int32_t>(v);
}

float Float(dstr const& s, bool* ok) {
  double v;
  bool zero;
  {
    StringLock lock;
    v = s.txt != nullptr ? atof(s.txt) : 0.0;
    zero = StartsWithZero(s.txt);
  }
  float f = static_cast<float>(v);
  if (ok != nullptr) *ok = f != 0.0f || zero;
  return f;
}
