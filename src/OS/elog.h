// Event log: typed, numbered events (type, module, code, up to five typed
// arguments) delivered synchronously to every subscriber in the posting
// thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// One typed argument of an event: tag 'd' (32-bit integer), 's' (text) or
// 'f' (double); tag 0 for a format letter that was not recognised. The value
// sits at byte 8; an entry takes 16 bytes on every target.
struct TagVaList {
  char tag = 0;
  union Value {
    int32_t d;
    char const* s;
    double f;
  };
  alignas(8) Value value{};
};
static_assert(sizeof(TagVaList) == 16, "TagVaList entry layout");
static_assert(offsetof(TagVaList, value) == 8, "TagVaList value offset");

// Builds up to max entries from the arguments, one per letter of format:
// 'd' or 'i' integer, 's' text, 'f' double; any other letter gives an entry
// with tag 0 and takes no argument. Returns the number of letters processed.
int TagVaListFromVaList(TagVaList* list, unsigned max, char const* format, va_list args);

// Packs the format (with its NUL) and then the values without padding: 4
// bytes per integer, 8 per double, each text with its NUL (native byte
// order; the packed form only travels within the process). Returns the
// length, or -1 at a letter other than 'd', 'i', 's', 'f' or when the packed
// form would not fit into size bytes (nothing beyond size is written).
int TagVaListPackVaList(unsigned char* buffer, unsigned size, char const* format, va_list args);

// Rebuilds entries from a packed form (text entries point into it). Returns
// the number of entries; -1 at an unknown letter or when the packed bytes end
// early (size bytes at most are read); -2 when the format has more than max
// letters. A form of exactly max arguments is accepted.
int TagVaListFromPacked(TagVaList* list, int max, char const* packed);
int TagVaListFromPacked(TagVaList* list, int max, char const* packed, unsigned size);

// Writes one entry as text ("%d", "%s" or "%g") into buffer of size bytes,
// cut to fit and always terminated. Returns the number of characters
// written, 0 for an entry with any other tag (buffer then holds "").
int TagVaListSPrintF(char* buffer, unsigned size, TagVaList const& entry);

class Elog {
 public:
  enum etype { state_change = 1, warning = 2, error = 3, debug = 4 };
  static constexpr unsigned kMaxArgs = 5;

  static void Error(int module, int code, char const* format, ...);
  static void Warning(int module, int code, char const* format, ...);
  static void StateChange(int module, int code, char const* format, ...);
  static void Send(etype type, int module, int code, char const* format, va_list args);
  static void Send(etype type, int module, int code, int count, TagVaList* args);

  // "state_change", "warning", "error", "debug"; "" for any other type.
  static char const* TypeText(int type);
};

// Receiver of every event. Notify runs in the posting thread, which may be a
// job thread, the regulator cycle or a shell session: return quickly, guard
// your own data, and never wait in Notify for a lock whose holder may post
// an event. The arguments and their texts are valid only during the call.
//
// The subscriber list is locked while events are delivered (a Notify may
// post again, and may add or remove subscribers). ElogSubscriber() is
// notified at once, before the derived constructor has run: fine during
// start-up, but a subscriber made while other threads may post is
// constructed with ElogSubscriber(ElogSubscriber::Deferred{}) and calls
// Subscribe() at the end of its most-derived constructor. A subscriber whose
// Notify uses members of the derived class calls Unsubscribe() first thing
// in its own destructor: it returns only when no Notify of it runs in
// another thread, and none is called afterwards.
class ElogSubscriber {
 public:
  struct Deferred {};

  ElogSubscriber();                    // joins the list, notified at once
  explicit ElogSubscriber(Deferred);   // joins it, notified after Subscribe()
  virtual ~ElogSubscriber();
  ElogSubscriber(ElogSubscriber const&) = delete;
  ElogSubscriber& operator=(ElogSubscriber const&) = delete;

  virtual void Notify(uint32_t time, int module, int type, int code, int count,
                      TagVaList* args) = 0;

  // Calls Notify of every subscriber, newest first, in the calling thread.
  static void NotifyAll(uint32_t time, int module, int type, int code, int count,
                        TagVaList* args);

 protected:
  void Subscribe();     // a Deferred subscriber is notified from now on
  void Unsubscribe();   // idempotent

 private:
  void Link(bool active);

  static ElogSubscriber* theFirst;
  ElogSubscriber* next = nullptr;
  bool linked = false;
  bool active = false;   // notified
};
