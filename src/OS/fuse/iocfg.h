// Device file system: shows a file store that is reached through a
// program-side driver (open, close, read, write and a control call) as an
// ordinary directory, through FUSE. Each mounted device runs its FUSE
// session on a thread of its own, "fuse/<name>".
//
// Start-up calls iocfg_init, then adds drivers and devices; board reset calls
// iocfg_shutdown, which ends every session and waits (bounded) for callbacks
// that are still running.
//
// A process that is ended, by any signal, while one of its own threads waits
// in a request on one of its mounts ends all the same, and its mounts go:
// the session threads hold the device connection in a descriptor table of
// their own and call the driver only through driver threads of the process
// (so the driver sees the process's descriptors). When they are killed the
// connection closes, which ends every request still waiting on it.
#pragma once

#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "OS/linuxhlp.h"

struct fuse;

// ---------------------------------------------------------------- driver

// Requests of the control call that the file system issues.
enum iocfg_control_code {
  IOCFG_MKDIR = 60,     // make the directory named by the argument (path text), on "/"
  IOCFG_RMDIR = 61,     // remove the directory the descriptor names
  IOCFG_READDIR = 62,   // next entry (iocfg_dirent*): 0 one returned, else no more
  IOCFG_STAT = 63,      // fill the struct stat* argument
  IOCFG_RENAME = 65,    // rename to the argument (path text)
  IOCFG_SEEK = 67,      // position := argument as a 32-bit unsigned offset
  IOCFG_UNLINK = 78,    // delete the file the descriptor names
  IOCFG_STATFS = 80,    // fill the struct statfs* argument (64-bit fields)
};

// One directory entry of IOCFG_READDIR.
struct iocfg_dirent {
  uint32_t count;   // running count of entries, the first carries 1
  uint8_t type;     // IOCFG_DT_DIR for a directory, anything else a file
  char name[31];    // NUL-terminated
};
static_assert(sizeof(iocfg_dirent) == 36, "directory entry record is 36 bytes");
enum { IOCFG_DT_DIR = 4 };

// The control argument carries pointers as well as numbers.
static_assert(sizeof(long) == sizeof(void*), "control argument holds a pointer");

// The driver's operation table. Operations answer -1 with errno on failure.
struct driver_t {
  typedef int (*open_fn)(void* context, const char* path, int flags, int mode);
  typedef int (*close_fn)(int fd);
  typedef int (*read_fn)(int fd, void* buffer, unsigned count);
  typedef int (*write_fn)(int fd, const void* buffer, unsigned count);
  typedef int (*control_fn)(int fd, int code, long argument);

  // Every callback logs its result; FUSE runs with debug output.
  std::atomic<bool> debug{false};
  open_fn open;
  close_fn close;
  read_fn read;
  write_fn write;
  control_fn control;

  // Stands in for an operation the driver does not have.
  template <class... A>
  static int dummy_func(A...) {
    return -1;
  }
};

// ---------------------------------------------------------------- devices

// One mounted device. Devices are added during start-up and live until the
// process ends; the list is newest first.
struct iocfg_dev_t {
  // A device for driver at the absolute path absPath (cut to fit); the name
  // is its last component.
  iocfg_dev_t(driver_t* driver, const char* absPath, void* context);
  iocfg_dev_t(const iocfg_dev_t&) = delete;
  iocfg_dev_t& operator=(const iocfg_dev_t&) = delete;

  char mountPath[4096];
  const char* name;                          // last component of mountPath
  driver_t* driver;
  void* context;                             // handed to the driver's open
  std::atomic<struct fuse*> session{nullptr};  // while the session is set up
  iocfg_dev_t* next = nullptr;

  // Run state of the session thread, guarded by runLock.
  enum State { Starting, Looping, Ending, Ended };
  std::mutex runLock;
  State state = Starting;
  std::atomic<bool> stop{false};   // shutdown asked: end the session (or do not start it)
  pthread_t thread = 0;
  // Who frees the entry when the session fails to start: 0 undecided,
  // 1 kept in the device list, 2 the session ended before that.
  std::atomic<int> owner{0};
  Semaphore ended;            // signalled when the session thread is done

  // Files and directories the session has open (guarded by openLock); what
  // the kernel never released is closed when the session is over.
  struct OpenHandle;
  std::mutex openLock;
  OpenHandle* open = nullptr;
  void CloseLeftOpen();

  // True once the session was told to end or ended on its own.
  bool SessionEnded();

  // The threads that run the driver's operations for the session (see
  // iocfg.cpp); null for a device without a session, whose callbacks call
  // the driver directly.
  struct DriverPool;
  DriverPool* pool = nullptr;
};

// Registers the module "fuse" (once) and counts the file system as running.
void iocfg_init();
// Ends every session, then waits for running callbacks (at most about 5 s).
void iocfg_shutdown();

// A new driver table (debug off); null operations fail with -1.
driver_t* iocfg_drv_add(driver_t::open_fn open, driver_t::close_fn close, driver_t::read_fn read,
                        driver_t::write_fn write, driver_t::control_fn control);
// Debug output of the driver's callbacks on for level 1, else off.
void iocfg_drv_dbg(driver_t* driver, int level);

// Mounts driver at mountPath (relative paths start at the working
// directory) and returns after a second with the new device; null at once
// when the session ends before that, or when the path is not usable (the
// root of the file system is never mounted over).
iocfg_dev_t* iocfg_dev_add(driver_t* driver, const char* mountPath, void* context);
// The device after device, the first for null.
iocfg_dev_t* iocfg_dev_get(iocfg_dev_t* device);
const char* iocfg_dev_name(iocfg_dev_t* device);
const char* iocfg_mount_name(iocfg_dev_t* device);

// Where the file system prints its console lines (default stdout); returns
// the previous stream.
FILE* iocfg_set_output(FILE* out);
// Operations counter: -1 + (1 while initialised) + (callbacks running).
int32_t iocfg_ops_count();
// Signal that wakes a session thread so that it sees its session has ended.
int iocfg_wake_signal();

// Trace of one callback: counts it as running for its lifetime and prints
// its entry and exit when it runs during or after shutdown.
class nester {
 public:
  nester(const char* callback, iocfg_dev_t* device);
  ~nester();
  nester(const nester&) = delete;
  nester& operator=(const nester&) = delete;
  void show(const char* what);

 private:
  const char* callback;
  iocfg_dev_t* device;
  int32_t kept;   // counter value before this callback's change
};
