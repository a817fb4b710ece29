// Platform seam: what the application needs of the board it runs on.
//
// Two implementations exist: the real board (register windows, the board's
// own programs, the OS clock) and the simulated board used on hosts, which
// takes its identity from settings, records board programs instead of running
// them and keeps OS clock writes as an in-process offset.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zelplat {

// Board-type numbers as the board support reports them.
enum BoardType : int {
  kBoardUndefined = 0,       // no carrier board, or an unknown one
  kBoardWemb = 17,           // "WEMB-03"
  kBoardTirv03 = 19,         // "TIRV-03"
  kBoardNesh = 21,           // "NESH-03"
  kBoardLosk = 22,           // "LOSK-05"
  kBoardStov = 23,           // the Nalb CPU board with the Stov board: ports "WAN" and "LAN"
  kBoardTirv01 = 25,         // "TIRV-01"
  kBoardFrad = 26,           // "FRAD"
  kBoardQuon02 = 32,         // "QUON-02"
  kBoardRyv = 33,            // "RYV"
  kBoardMesk = 34,           // "MESK-02"
  kBoardQuon02B = 35,        // "QUON-02B"
  kBoardTestAdapter = 255,   // "TESTADAPTER"
};

// Identity of the board as the board support reports it.
struct BoardIdentity {
  int type = kBoardUndefined;   // board-type number (BoardType)
  int revision = 0;
  std::string name;          // board name
  uint32_t serial = 0;       // serial number
  int macid = 63;            // DeviceNet MAC id of network 1
  uint32_t ramsize = 0;      // bytes
  uint32_t ramstart = 0;
  uint32_t cpuspeed = 0;     // Hz
};

// Bytes of a RAM size as the board support reports it (ramsize): with bit 0
// set, the rest of the value counts megabytes.
inline uint64_t RamBytes(uint32_t reported) {
  return (reported & 1u) != 0 ? static_cast<uint64_t>(reported & ~1u) * 1048576u : reported;
}

// "sim" or "board", for messages; code asks the questions below instead of
// comparing it.
const char* Name();

// True where the program serves other hosts: the real board listens on all
// its interfaces and shares its device files with every user. The simulated
// board keeps its servers on loopback and its mounts to their owner.
bool ServesOtherHosts();

// Requests of the board image's character-device drivers (console, flash
// disk, device files), made with ioctl on a descriptor of theirs.
enum class DriverRequest : unsigned long {
  Tell = 68,                    // long*: position of a device file
  ConsoleModeRead = 69,         // int*: console mode word
  ConsoleModeWrite = 70,        // int*: console mode word
  ConsoleInstallKeyHook = 74,   // int (*)(int): key hook of the console driver
  FormatDisk = 75,              // long: 0 format, 1 reclaim lost space; answers fragments
  ConsoleLoadState = 77,        // long: 200 while a configuration loads, -1 after
  SerialErrors = 102,           // uint32_t[5]: serial error counters of the console
  I2cSlave = 0x0703,            // long: address of the I2C slave that reads and writes reach
};

// Makes a driver request on fd; returns what the driver answers (-1 with
// errno on failure). The simulated board has no such drivers: every request
// fails with ENOTTY and nothing reaches the host's own devices, except
// I2cSlave on a descriptor of the board model's I2C bus (simboard.h), which
// the model answers.
int DriverCall(int fd, DriverRequest request, void* arg);
int DriverCall(int fd, DriverRequest request, long arg);

// The board's identity, read once on first use.
const BoardIdentity& Identity();

// The simulated board: the board type of the identity when the setting
// ZEL_SIM_BOARD_TYPE names none (a program for one board sets its own);
// to be called before the identity is first read. Nothing on the real
// board.
void SetDefaultBoardType(int type);

// The boot loader's version, four parts (ScanBootLoaderVersion of
// bootver.h). The real board reads its flash's boot-loader partition
// ("/dev/mtd2ro") directly; the simulated board has none: always false,
// version untouched.
bool BootLoaderVersion(uint16_t version[4]);

// Front LEDs of the board, numbered from 0: switches LED led on (on != 0)
// or off. 0 done; -1 when the board cannot switch that LED. The simulated
// board keeps LEDs 0 .. 7 (see SimFrontLeds); when the setting
// ZEL_SIM_LED_FILE names a file it rewrites that file on every change with
// one line of 8 characters '0' or '1', LED 0 first, replacing it whole so
// that a reader never sees half a line. Any thread.
int FrontLedSet(int led, int on);

// Simulated board only (tests): the front LEDs, bit n set while LED n is
// on. 0 on the real board.
uint8_t SimFrontLeds();

// Character devices of the board image ("/dev/mirtio", "/dev/nalbio"):
// open(path, flags) on the real board; on the simulated board the device
// that the board model offers (simboard.h), -1 with ENOENT when none.
int OpenBoardDevice(const char* path, int flags);

// "/proc/cpuinfo" for reading (the caller closes it); the simulated board
// gives a text made from its settings. Null when it cannot be opened.
FILE* OpenCpuInfo();

// A variable of the boot loader's environment ("ETHADDRESS"); the
// simulated board takes it from its settings. False when it is not set.
bool BootEnv(const char* name, std::string* value);

// The system's configuration directory, where the board keeps files that
// must survive a new software image (calibration backups). The real board
// answers "/etc/opt/zel"; the simulated board a folder inside the program's
// working directory ("etc/opt/zel", relative), so that nothing a host run
// does lands in the host's own configuration.
const char* ConfigDir();

// The real board: the board support installs the source of Identity() once
// it has read the board (until then the identity reads as an unknown
// board). The simulated board keeps the identity of its settings, which its
// board model shows in the registers too, and ignores the call.
using IdentitySource = BoardIdentity (*)();
void SetIdentitySource(IdentitySource source);

// Operating-system wall clock. On the simulated board a write only moves an
// offset kept in this process; the host clock is never touched.
int OsClockGet(timespec* ts);
int OsClockSet(const timespec& ts);

// The value the OS layer's millisecond clock reads when the program starts
// (its microsecond clock and every time-out move with it). The real board
// answers false: the clocks count from the board's start. The simulated
// board answers the setting ZEL_SIM_CLOCK_MS when it is set (0 to
// 4294967295), so that a host run can start just before the clock's wrap.
bool ClockStartMs(uint32_t* ms);

// Runs a program of the board image through the shell, its output copied to
// out (may be null). Returns the shell's exit status, -1 when it could not run.
// The simulated board records the command line and answers 0. With the
// setting ZEL_SIM_NFS_ROOT (a host directory standing for the main
// computer's NFS exports) it also plays the NFS tools, without mounting
// anything: "showmount -e <server>" lists every directory two levels below
// the root ("/home/zeldata *"), "mount ... -t nfs <server>:<dir> <path>"
// makes path (an empty directory is replaced) a symbolic link to
// <root>/<dir> (which must exist inside the root; else 32), and
// "umount -l <path>" removes such a link.
int RunBoardProgram(const char* cmdline, FILE* out);

// Starts "sh -c line" and returns the child's process id; the caller reaps
// it with waitpid and owns its wait status. -1 (errno set) when nothing was
// started. Every shell line of the application starts here. Any thread may
// call; the call returns once the shell has been executed (or has failed).
//   outFd    the child's standard output: kShellInherit keeps the caller's,
//            kShellNull is /dev/null, any other descriptor is put in its
//            place (it stays open in the caller).
//   errNull  the child's error output is /dev/null, else the caller's.
// The shell starts with no signal blocked and every signal at its default
// action, whatever the calling thread has; other descriptors are inherited
// unless marked close-on-exec.
// The real board runs the line as it stands. The simulated board runs it
// without any power over the host: in new user, mount, network, UTS and IPC
// namespaces, as an unprivileged user (the caller's own uid and gid; nobody,
// 65534, when the caller is root; never uid 0 inside), with no capabilities
// and no way to gain any (no_new_privs). Where no user namespace can be made
// for the child (under an emulator), a root caller's line runs as nobody of
// the caller's own user namespace in the other namespaces. When those cannot
// all be had, the line is refused: -1, nothing runs. ZEL_SIM_SHELL_REFUSE=1
// in the environment makes the simulated board refuse every line (for tests
// of that path).
constexpr int kShellInherit = -1;
constexpr int kShellNull = -2;
pid_t SpawnShell(const char* line, int outFd, bool errNull);

// True where a board program takes effect (the real board: "reboot -f"
// takes the board down); false on the simulated board, which only records
// it. Lets a caller skip waiting for an effect that never comes.
bool BoardProgramsTakeEffect();

// Simulated board only (tests): how recorded board programs answer. By
// default each is recorded and answers 0 with no output; with an answer set
// it is still recorded first, then answer(cmdline, out) writes what the
// program would print to out (may be null) and gives its exit status. Null
// restores the default. Does nothing on the real board.
using BoardProgramAnswer = int (*)(const char* cmdline, FILE* out);
void SetBoardProgramAnswer(BoardProgramAnswer answer);

// What the simulated board recorded instead of doing it (board programs,
// clock writes, resets). Empty on the real board.
std::vector<std::string> Recorded();
void ClearRecorded();

// Called with each new record (from the recording thread), so the system
// layer can log it; the platform itself depends on nothing above it.
using RecordNotify = void (*)(const char* what);
void SetRecordNotify(RecordNotify notify);

}  // namespace zelplat
