// Singly linked list with a cursor ("Work") for walking it.
#pragma once

#include <new>

#include "lib/core/sys/zel_assert.h"

template <class T>
class SListDynamic {
 public:
  SListDynamic() = default;
  ~SListDynamic() { clear(); }
  SListDynamic(SListDynamic const&) = delete;
  SListDynamic& operator=(SListDynamic const&) = delete;

  // Appends a value; the cursor goes to it when the list was empty.
  void push_back(T const& value) {
    Node* n = new (std::nothrow) Node{value, nullptr};
    if (n == nullptr) {
      _AssertFailed(kSource, __LINE__, "n != __null");
      return;
    }
    if (tail != nullptr)
      tail->next = n;
    else
      head = Work = n;
    tail = n;
    ++count;
  }

  void clear() {
    while (head != nullptr) {
      Node* n = head;
      head = n->next;
      delete n;
    }
    count = 0;
    tail = Work = nullptr;
  }

  unsigned Count() const { return count; }

  // Puts the cursor on the first value; false when the list is empty.
  bool ToFirst() {
    Work = head;
    return Work != nullptr;
  }

  // Value at the cursor.
  T Get() const {
    if (!valid()) return T{};
    return Work->value;
  }

  // Moves the cursor on; false (cursor unchanged) at the last value.
  bool ToNext() {
    if (!valid() || Work->next == nullptr) return false;
    Work = Work->next;
    return true;
  }

 private:
  struct Node {
    T value;
    Node* next;
  };
  static constexpr char const* kSource = "../core/lang\\SList";

  bool valid() const {
    if (count == 0) {
      _AssertFailed(kSource, __LINE__, "Count != 0");
      return false;
    }
    if (Work == nullptr) {
      _AssertFailed(kSource, __LINE__, "Work != __null");
      return false;
    }
    return true;
  }

  unsigned count = 0;
  Node* head = nullptr;
  Node* tail = nullptr;
  Node* Work = nullptr;
};
