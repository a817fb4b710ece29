// Event log: typed argument lists, their packed form, posting and the
// subscriber list.
#include "OS/elog.h"

#include <cstdio>
#include <cstring>

#include "OS/clock.h"
#include "OS/locks.h"

// ---------------------------------------------------------------- TagVaList

namespace {

char const* TextOrNull(char const* s) { return s ? s : "(null)"; }

// Bounded writer over the caller's buffer.
struct PackCursor {
  unsigned char* out;
  unsigned size;
  unsigned pos = 0;

  bool Put(void const* data, unsigned n) {
    if (n > size - pos) return false;
    memcpy(out + pos, data, n);
    pos += n;
    return true;
  }
};

// Bounded reader over a packed form.
struct UnpackCursor {
  char const* in;
  unsigned size;
  unsigned pos = 0;

  bool Get(void* data, unsigned n) {
    if (n > size - pos) return false;
    memcpy(data, in + pos, n);
    pos += n;
    return true;
  }
  // A NUL-terminated text within the bytes left; null when unterminated.
  char const* Text() {
    char const* start = in + pos;
    void const* nul = memchr(start, '\0', size - pos);
    if (!nul) return nullptr;
    pos += static_cast<unsigned>(static_cast<char const*>(nul) - start) + 1;
    return start;
  }
};

}  // namespace

int TagVaListFromVaList(TagVaList* list, unsigned max, char const* format, va_list args) {
  if (!list || !format) return 0;
  unsigned n = 0;
  for (; n < max && format[n]; ++n) {
    TagVaList& e = list[n];
    e = TagVaList();
    switch (format[n]) {
      case 'd':
      case 'i':
        e.tag = 'd';
        e.value.d = static_cast<int32_t>(va_arg(args, int));
        break;
      case 's':
        e.tag = 's';
        e.value.s = va_arg(args, char const*);
        break;
      case 'f':
        e.tag = 'f';
        e.value.f = va_arg(args, double);
        break;
      default:
        break;   // tag 0, no argument taken
    }
  }
  return static_cast<int>(n);
}

int TagVaListPackVaList(unsigned char* buffer, unsigned size, char const* format, va_list args) {
  if (!buffer || !format) return -1;
  PackCursor c{buffer, size};
  if (!c.Put(format, static_cast<unsigned>(strlen(format)) + 1)) return -1;
  for (char const* f = format; *f; ++f) {
    switch (*f) {
      case 'd':
      case 'i': {
        int32_t v = static_cast<int32_t>(va_arg(args, int));
        if (!c.Put(&v, sizeof v)) return -1;
        break;
      }
      case 'f': {
        double v = va_arg(args, double);
        if (!c.Put(&v, sizeof v)) return -1;
        break;
      }
      case 's': {
        char const* s = TextOrNull(va_arg(args, char const*));
        if (!c.Put(s, static_cast<unsigned>(strlen(s)) + 1)) return -1;
        break;
      }
      default:
        return -1;
    }
  }
  return static_cast<int>(c.pos);
}

int TagVaListFromPacked(TagVaList* list, int max, char const* packed, unsigned size) {
  if (!list || !packed) return -1;
  UnpackCursor c{packed, size};
  char const* format = c.Text();
  if (!format) return -1;
  int n = 0;
  for (char const* f = format; *f; ++f, ++n) {
    if (n >= max) return -2;
    TagVaList& e = list[n];
    e = TagVaList();
    switch (*f) {
      case 'd':
      case 'i':
        e.tag = 'd';
        if (!c.Get(&e.value.d, sizeof e.value.d)) return -1;
        break;
      case 'f':
        e.tag = 'f';
        if (!c.Get(&e.value.f, sizeof e.value.f)) return -1;
        break;
      case 's':
        e.tag = 's';
        e.value.s = c.Text();
        if (!e.value.s) return -1;
        break;
      default:
        return -1;
    }
  }
  return n;
}

int TagVaListFromPacked(TagVaList* list, int max, char const* packed) {
  // The caller vouches for a complete packed form: no bound on reading.
  return TagVaListFromPacked(list, max, packed, ~0u >> 1);
}

int TagVaListSPrintF(char* buffer, unsigned size, TagVaList const& entry) {
  if (!buffer || size == 0) return 0;
  int n;
  switch (entry.tag) {
    case 'd':
    case 'i':
      n = snprintf(buffer, size, "%d", static_cast<int>(entry.value.d));
      break;
    case 's':
      n = snprintf(buffer, size, "%s", TextOrNull(entry.value.s));
      break;
    case 'f':
      n = snprintf(buffer, size, "%g", entry.value.f);
      break;
    default:
      buffer[0] = '\0';
      return 0;
  }
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<unsigned>(n) < size ? n : static_cast<int>(size - 1);
}

// ---------------------------------------------------------------- subscribers

namespace {

// Guards the list; held while events are delivered. Recursive, so a Notify
// may post again or join or leave the list. Kept for the life of the process.
Mutex& ListLock() {
  static Mutex* m = new Mutex;
  return *m;
}

// Position of one delivery in progress. Deliveries hold the list lock, so
// all of them in progress at a time are nested in one thread.
struct Walk {
  ElogSubscriber* next;
  Walk* outer;
};
Walk* activeWalks = nullptr;

}  // namespace

ElogSubscriber* ElogSubscriber::theFirst = nullptr;

ElogSubscriber::ElogSubscriber() { Link(true); }

ElogSubscriber::ElogSubscriber(Deferred) { Link(false); }

void ElogSubscriber::Link(bool activeNow) {
  MutexLock lock(ListLock());
  next = theFirst;
  theFirst = this;
  linked = true;
  active = activeNow;
}

void ElogSubscriber::Subscribe() {
  MutexLock lock(ListLock());
  if (linked) active = true;
}

ElogSubscriber::~ElogSubscriber() { Unsubscribe(); }

void ElogSubscriber::Unsubscribe() {
  MutexLock lock(ListLock());   // waits for a delivery in another thread
  if (!linked) return;
  for (ElogSubscriber** p = &theFirst; *p; p = &(*p)->next) {
    if (*p == this) {
      *p = next;
      break;
    }
  }
  // Deliveries of this thread that were about to visit this subscriber go on
  // with the one after it.
  for (Walk* w = activeWalks; w; w = w->outer)
    if (w->next == this) w->next = next;
  linked = false;
  active = false;
  next = nullptr;
}

void ElogSubscriber::NotifyAll(uint32_t time, int module, int type, int code, int count,
                               TagVaList* args) {
  MutexLock lock(ListLock());
  Walk walk{nullptr, activeWalks};
  activeWalks = &walk;
  for (ElogSubscriber* s = theFirst; s; s = walk.next) {
    walk.next = s->next;
    if (s->active) s->Notify(time, module, type, code, count, args);
  }
  activeWalks = walk.outer;
}

// ---------------------------------------------------------------- Elog

void Elog::Send(etype type, int module, int code, int count, TagVaList* args) {
  ElogSubscriber::NotifyAll(linuxHlpClockMs(), module, type, code, count, args);
}

void Elog::Send(etype type, int module, int code, char const* format, va_list args) {
  TagVaList list[kMaxArgs];
  int count = TagVaListFromVaList(list, kMaxArgs, format, args);
  Send(type, module, code, count, list);
}

void Elog::Error(int module, int code, char const* format, ...) {
  va_list args;
  va_start(args, format);
  Send(error, module, code, format, args);
  va_end(args);
}

void Elog::Warning(int module, int code, char const* format, ...) {
  va_list args;
  va_start(args, format);
  Send(warning, module, code, format, args);
  va_end(args);
}

void Elog::StateChange(int module, int code, char const* format, ...) {
  va_list args;
  va_start(args, format);
  Send(state_change, module, code, format, args);
  va_end(args);
}

char const* Elog::TypeText(int type) {
  switch (type) {
    case state_change: return "state_change";
    case warning: return "warning";
    case error: return "error";
    case debug: return "debug";
    default: return "";
  }
}
