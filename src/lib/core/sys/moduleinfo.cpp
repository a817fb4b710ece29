// Registries of loaded modules and of object pools.
#include "lib/core/sys/moduleinfo.h"

#include <mutex>
#include "OS/locks.h"

namespace {

// Both lists are filled during start-up and read afterwards; the lock keeps
// an entry that leaves (at process end, or in tests) from tearing a walk.
Mutex& RegistryMutex() {
  static Mutex* m = new Mutex;
  return *m;
}

ModuleInfo* firstModule = nullptr;
FreeListDiag* firstPool = nullptr;

// Unlinks entry from the list headed by first.
template <class T, class LinkOf>
void Unlink(T*& first, T* entry, LinkOf link) {
  for (T** p = &first; *p; p = &link(*p)) {
    if (*p == entry) {
      *p = link(entry);
      return;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- ModuleInfo

ModuleInfo::ModuleInfo(const char* name_, int category_, const uint16_t version_[4])
    : name(name_), category(category_) {
  for (int i = 0; i < 4; ++i) version[i] = version_ ? version_[i] : 0;
  std::lock_guard<Mutex> lk(RegistryMutex());
  link = firstModule;
  firstModule = this;
}

ModuleInfo::ModuleInfo(const char* name_, int category_, uint16_t major, uint16_t minor,
                       uint16_t v3, uint16_t v4)
    : name(name_), category(category_), version{major, minor, v3, v4} {
  std::lock_guard<Mutex> lk(RegistryMutex());
  link = firstModule;
  firstModule = this;
}

ModuleInfo::~ModuleInfo() {
  std::lock_guard<Mutex> lk(RegistryMutex());
  Unlink(firstModule, this, [](ModuleInfo* m) -> ModuleInfo*& { return m->link; });
}

ModuleInfo* ModuleInfo::Next(const ModuleInfo* previous) {
  std::lock_guard<Mutex> lk(RegistryMutex());
  return previous ? previous->link : firstModule;
}

// ---------------------------------------------------------------- FreeListDiag

FreeListDiag::FreeListDiag(const char* name_, uint16_t elementSize, UsageFn usageFn,
                           const void* context_)
    : name(name_), size(elementSize), fn(usageFn), context(context_) {
  std::lock_guard<Mutex> lk(RegistryMutex());
  link = firstPool;
  firstPool = this;
}

FreeListDiag::~FreeListDiag() {
  std::lock_guard<Mutex> lk(RegistryMutex());
  Unlink(firstPool, this, [](FreeListDiag* d) -> FreeListDiag*& { return d->link; });
}

FreeListDiag* FreeListDiag::Next(const FreeListDiag* previous) {
  std::lock_guard<Mutex> lk(RegistryMutex());
  return previous ? previous->link : firstPool;
}

usage FreeListDiag::Usage() const {
  if (!fn) return usage{0, 0};
  return fn(context);
}
