// Managers of fixed devices: hardware channels and network nodes whose
// devices come into being the first time their name is looked up.
#pragma once

#include <atomic>
#include <cstdint>

#include "OS/linuxhlp.h"
#include "lib/core/lang/dstr.h"
#include "lib/core/lang/str_buf.h"

class ZelDevice;

class ZelFxDevManager {
 public:
  // A non-null name joins the manager list at once (at its end).
  explicit ZelFxDevManager(const char* name);
  virtual ~ZelFxDevManager();
  ZelFxDevManager(ZelFxDevManager const&) = delete;
  ZelFxDevManager& operator=(ZelFxDevManager const&) = delete;

  virtual bool Allocate(unsigned first, unsigned count);  // false
  // The device for a name this manager recognises, created when needed;
  // null for a name that is not its own.
  virtual ZelDevice* Create(const dstr& name) = 0;

  // Stores the name (at most 15 characters) and joins the list: at its head
  // when first is true or the list is empty, else at its end. A manager
  // joins once; later calls change nothing.
  void CtorFinalize(const char* name, bool first);
  const char* Name() const { return name; }
  static ZelFxDevManager* Next(const ZelFxDevManager* mgr);  // null gives the first

  // Handler that lets managers wait for hardware while a configuration loads
  // (null when none). Managers read it with TimeoutHandler().
  using TimeoutHandlerFn = bool (*)(int mac, const char* what);
  using FindExHandlerFn = ZelDevice* (*)(const dstr& name);
  static void SetTimeoutHandler(TimeoutHandlerFn handler);
  static TimeoutHandlerFn TimeoutHandler();
  // Creator of proxy devices of other nodes, asked last (null when none).
  static void SetFindExHandler(FindExHandlerFn handler);
  // Test whether the calling thread is a protocol delegate worker, which
  // must never wait for a busy manager (false until installed).
  static void SetDelegateTest(bool (*test)());

  // Asks the managers for a device: first those whose cached address matches
  // the name, then all, then the registry again, then the find-extension.
  static ZelDevice* Find(const dstr& name);

  // Network port and node address in a device name ("can<n>/" and
  // "mac<n>/" prefixes; port 1 and address 255 when absent). At most 31
  // characters of the name count.
  static void ParseAddress(const char* name, uint16_t* port, uint8_t* mac);

  // Removes a manager from the list (tear-down of tests only: no look-up may
  // run at the same time).
  static void ListRemove(ZelFxDevManager* mgr);

  // Time in ms a look-up waits for a busy manager before logging again.
  static constexpr long LockWaitMs = 4000;

 private:
  bool Lock(const dstr& lookingFor);
  static bool IsDelegate();
  static FindExHandlerFn FindExtension();

  std::atomic<ZelFxDevManager*> next{nullptr};
  str_buf<16> name;
  Mutex reentrancy;
  // Address cache: packed (port << 8 | mac), or -1 until learned.
  std::atomic<int32_t> cache{-1};
  bool joined = false;
};
