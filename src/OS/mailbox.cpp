// Message queues built on two counting semaphores and a mutex.
#include "OS/mailbox.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

#include "OS/locks.h"
#include "OS/semaphore.h"
#include "lib/core/sys/zel_assert.h"

// Fixed-size messages are kept in a ring of count slots of size bytes each. The free semaphore
// counts empty slots and the used semaphore counts filled ones. mail_send waits on free, copies
// into the slot at windex under the mutex, then signals used. mail_receive does the reverse with
// rindex. Because the semaphores allow at most count messages in flight, windex never overtakes
// rindex. MailBox wraps these calls and turns their result codes into true or false.
struct mail_queue {
  unsigned size;
  unsigned count;
  unsigned windex;
  unsigned rindex;
  unsigned char* buffer;
  linuxHlpSem* used;
  linuxHlpSem* free;
  linuxHlpMutex* mutex;
};

void mail_destroy(mail_queue* q) {
  if (!q) return;
  linuxHlpSemDestroy(q->used);
  linuxHlpSemDestroy(q->free);
  linuxHlpMutexDestroy(q->mutex);
  delete[] q->buffer;
  delete q;
}

mail_queue* mail_create(unsigned size, unsigned count) {
  // Rejects sizes whose product would overflow, so the multiplication below cannot wrap. For
  // example, 168-byte records times 64 give 10752 bytes, which passes.
  if (size != 0 && count > UINT_MAX / size) return nullptr;
  mail_queue* q = new (std::nothrow) mail_queue;
  if (!q) return nullptr;
  q->size = size;
  q->count = count;
  q->windex = 0;
  q->rindex = 0;
  q->buffer = new (std::nothrow) unsigned char[static_cast<size_t>(size) * count + 1];
  q->used = linuxHlpSemCreate(0, count);
  q->free = linuxHlpSemCreate(count, count);
  q->mutex = linuxHlpMutexCreate();
  if (!q->buffer || !q->used || !q->free || !q->mutex) {
    mail_destroy(q);
    return nullptr;
  }
  return q;
}

int mail_send(mail_queue* q, void const* msg, long timeout) {
  if (!q) return 1;
  // Taking a free slot first means the copy never overwrites an unread message. A time-out (2)
  // returns before the ring is touched.
  int rc = linuxHlpSemWait(q->free, timeout);
  if (rc != 0) return rc;
  linuxHlpMutexTake(q->mutex, -1);
  memcpy(q->buffer + static_cast<size_t>(q->windex) * q->size, msg, q->size);
  q->windex = (q->windex + 1) % q->count;
  linuxHlpMutexGive(q->mutex);
  // Signalling only after the copy and the give means a woken receiver finds the whole message
  // written.
  linuxHlpSemSignal(q->used);
  return 0;
}

int mail_receive(mail_queue* q, void* msg, long timeout) {
  if (!q) return 1;
  int rc = linuxHlpSemWait(q->used, timeout);
  if (rc != 0) return rc;
  linuxHlpMutexTake(q->mutex, -1);
  memcpy(msg, q->buffer + static_cast<size_t>(q->rindex) * q->size, q->size);
  q->rindex = (q->rindex + 1) % q->count;
  linuxHlpMutexGive(q->mutex);
  linuxHlpSemSignal(q->free);
  return 0;
}

// The value of the used semaphore is the number of messages waiting to be received.
unsigned mail_msgcount(mail_queue* q) { return q ? linuxHlpSemValueGet(q->used) : 0; }

MailBox::MailBox(unsigned size, unsigned count) : q(mail_create(size, count)) {
  Assert(q != nullptr);
}
MailBox::~MailBox() { mail_destroy(q); }
bool MailBox::Send(void const* msg, long timeout) { return mail_send(q, msg, timeout) == 0; }
bool MailBox::Receive(void* msg, long timeout) { return mail_receive(q, msg, timeout) == 0; }
unsigned MailBox::Count() const { return mail_msgcount(q); }
