// Counting semaphores with a maximum.
//
// Any thread may call these. Results: 0 success, 2 time-out, 1 other
// failure (a signal with the count already at its maximum gives 1).
// Time-outs are signed ms: -1 waits for ever, 0 polls, a positive value
// waits that long, any other negative value is an expired time-out. A
// positive time-out runs on the manual clock while that is on (clock.h).
#pragma once

struct linuxHlpSem;
// The count starts at initial, cut to maximum; null when out of memory.
linuxHlpSem* linuxHlpSemCreate(unsigned initial, unsigned maximum);
int linuxHlpSemSignal(linuxHlpSem* sem);
int linuxHlpSemWait(linuxHlpSem* sem, long timeout);
unsigned linuxHlpSemValueGet(linuxHlpSem* sem);
void linuxHlpSemDestroy(linuxHlpSem* sem);

class Semaphore {
 public:
  Semaphore(unsigned initial = 0, unsigned maximum = 1);
  ~Semaphore();
  Semaphore(Semaphore const&) = delete;
  Semaphore& operator=(Semaphore const&) = delete;
  int Wait();                // 0 taken
  bool Wait(long timeout);   // true when taken
  bool Signal();             // true when the count was raised
  unsigned Value() const;
 private:
  linuxHlpSem* sem;
};
