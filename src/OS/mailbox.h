// Message queues of fixed-size messages, copied in and out.
//
// Any thread may send and receive. Results: 0 success, 2 time-out (queue
// full on send, empty on receive), 1 other failure. Time-outs are signed ms
// as for semaphores (semaphore.h), on the manual clock while that is on.
#pragma once

struct mail_queue;
// A queue of count messages of size bytes each; null when out of memory or
// when size * count does not fit.
mail_queue* mail_create(unsigned size, unsigned count);
int mail_send(mail_queue* q, void const* msg, long timeout);
int mail_receive(mail_queue* q, void* msg, long timeout);
unsigned mail_msgcount(mail_queue* q);
void mail_destroy(mail_queue* q);

class MailBox {
 public:
  MailBox(unsigned size, unsigned count);
  ~MailBox();
  MailBox(MailBox const&) = delete;
  MailBox& operator=(MailBox const&) = delete;
  bool Send(void const* msg, long timeout);
  bool Receive(void* msg, long timeout);
  unsigned Count() const;
 private:
  mail_queue* q;
};
