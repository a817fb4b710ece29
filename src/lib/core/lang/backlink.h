// Leaving a singly linked list that walkers read without a lock, through a
// back link each element keeps while it is listed: no walk, and the leaving
// element keeps its own forward link, so a walker standing on it walks on to
// the rest of the list. Joining and leaving are serialised by the list's
// owner (its mutex); forward links may be atomics (lock-free walkers) or
// plain pointers (walkers under the list's lock).
#pragma once

#include <atomic>

namespace backlink {

template <class T>
T* Load(const std::atomic<T*>& link) {
  return link.load(std::memory_order_relaxed);
}
template <class T>
T* Load(T* const& link) {
  return link;
}
template <class T>
void Store(std::atomic<T*>& link, T* to) {
  link.store(to, std::memory_order_release);
}
template <class T>
void Store(T*& link, T* to) {
  link = to;
}

// Unlinks e (listed) from the list that starts at head; Next and Prev are
// the element's forward and back links. Gives e's former predecessor (null
// when e was first).
template <auto Next, auto Prev, class T, class Head>
T* Unlink(Head& head, T* e) {
  T* succ = Load(e->*Next);
  T* prev = e->*Prev;
  if (prev == nullptr)
    Store(head, succ);
  else
    Store(prev->*Next, succ);
  if (succ != nullptr) succ->*Prev = prev;
  e->*Prev = nullptr;
  return prev;
}

}  // namespace backlink
