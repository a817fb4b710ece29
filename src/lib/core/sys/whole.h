// One way to bring an object into service and one way to take it out.
//
// An object that other threads can reach (a registry entry, a list a cyclic
// pass walks, a timer, a thread of its own, a handle) is only published once
// its most-derived constructor has finished, and retired before its first
// destructor runs: a thread never meets a half-built or half-destroyed
// object. Constructors and destructors therefore never publish or retire;
// these helpers do, for every class that offers
//   void Publish();  // once the whole object stands (idempotent)
//   void Retire();   // before any destructor runs (idempotent)
// A class with publish or retire work of its own overrides its base's hook
// for it; nothing calls Publish or Retire by hand.
#pragma once

#include <memory>
#include <utility>

namespace whole {

// Builds the whole object, then publishes it.
template <class T, class... A>
T* Make(A&&... args) {
  T* obj = new T(std::forward<A>(args)...);
  obj->Publish();
  return obj;
}

// Retires the object while it is whole, then destroys it. Null does nothing.
template <class T>
void Destroy(T* obj) {
  if (obj == nullptr) return;
  obj->Retire();
  delete obj;
}

// Deleter for owners that retire before destroying.
struct Retirer {
  template <class T>
  void operator()(T* obj) const {
    Destroy(obj);
  }
};

template <class T>
using Owner = std::unique_ptr<T, Retirer>;

template <class T, class... A>
Owner<T> MakeOwned(A&&... args) {
  return Owner<T>(Make<T>(std::forward<A>(args)...));
}

// An object kept in place (a member or a local) for its whole scope: built,
// published, and retired before it is destroyed.
template <class T>
class Held {
 public:
  template <class... A>
  explicit Held(A&&... args) : obj(std::forward<A>(args)...) {
    obj.Publish();
  }
  ~Held() { obj.Retire(); }
  Held(Held const&) = delete;
  Held& operator=(Held const&) = delete;

  T& operator*() { return obj; }
  const T& operator*() const { return obj; }
  T* operator->() { return &obj; }
  const T* operator->() const { return &obj; }
  T* get() { return &obj; }
  operator T&() { return obj; }

 private:
  T obj;
};

}  // namespace whole
