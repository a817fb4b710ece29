// Registries filled during start-up and read afterwards: loaded modules and
// images (shown by "ver" and the module list of the protocol) and object
// pools (for diagnostics).
#pragma once

#include <cstdint>

class ModuleInfo {
 public:
  enum Category { Firmware = 2, OperatingSystem = 4 };

  // Pushes the entry at the head of the global list. name is not copied;
  // version holds major, minor and two further numbers and is copied.
  ModuleInfo(const char* name, int category, const uint16_t version[4]);
  ModuleInfo(const char* name, int category, uint16_t major, uint16_t minor,
             uint16_t v3 = 0, uint16_t v4 = 0);
  ~ModuleInfo();   // leaves the list
  ModuleInfo(const ModuleInfo&) = delete;
  ModuleInfo& operator=(const ModuleInfo&) = delete;

  // The first (newest) entry for null, else the one after previous.
  static ModuleInfo* Next(const ModuleInfo* previous);

  const char* Name() const { return name; }
  int Category() const { return category; }
  uint16_t Version(unsigned i) const { return i < 4 ? version[i] : 0; }
  uint16_t Major() const { return version[0]; }
  uint16_t Minor() const { return version[1]; }

 private:
  const char* name;
  int category;
  uint16_t version[4];
  ModuleInfo* link = nullptr;
};

// Counts of one object pool.
struct usage {
  uint32_t allocated;   // elements the pool holds
  uint32_t inuse;       // elements handed out
};

class FreeListDiag {
 public:
  // Reports the counts of the pool given as context.
  typedef usage (*UsageFn)(const void* context);

  // Pushes the entry at the head of the global list; name is not copied.
  FreeListDiag(const char* name, uint16_t elementSize, UsageFn usageFn,
               const void* context = nullptr);
  ~FreeListDiag();   // leaves the list
  FreeListDiag(const FreeListDiag&) = delete;
  FreeListDiag& operator=(const FreeListDiag&) = delete;

  static FreeListDiag* Next(const FreeListDiag* previous);

  const char* Name() const { return name; }
  uint16_t ElementSize() const { return size; }
  usage Usage() const;   // {0, 0} without a function

 private:
  const char* name;
  uint16_t size;
  UsageFn fn;
  const void* context;
  FreeListDiag* link = nullptr;
};
