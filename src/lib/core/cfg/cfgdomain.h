// Configuration text: domains, their types, the token list of one logical
// line, the reader (Scan) and the writers (Dump and the Print functions).
//
// A configuration file names a domain and its major version in a header
// line ("ZEL:CFG_2.0::"), then sections headed by a type keyword and a colon,
// each followed by one line per object with its attributes ("-" name value).
// "#" starts a comment, a "\" token at the end of a line joins the next
// physical line, and a "CFG_END" token ends the load.
//
// Loads and dumps are serialised process-wide (one recursive engine mutex,
// see CfgEngineLock), so two shell sessions may run them at the same time.
// No session holds the engine while it waits on its client: a load reads
// its input before taking the lock and a dump writes its text after
// releasing it.
// The load record (history, load state, time-out) has its own lock and may
// be read from any thread while a load runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/core/cfg/cfgtoken.h"
#include "lib/core/cfg/cfgtypehost.h"
#include "lib/core/lang/dstr.h"
#include "lib/core/lang/slist.h"

class CfgTypeBase;
class Mutex;
struct TagVaList;

// A named, versioned configuration domain owning its types.
class CfgDomain {
 public:
  // Longest physical line the reader takes, line feed included. Writers
  // never produce a longer one (a token too long for it fails the dump).
  static constexpr unsigned kMaxLine = 4095;
  // Object lines are wrapped with "\" before a token that would pass this
  // column.
  static constexpr unsigned kWrapColumn = 75;

  struct LoadState {
    dstr fileName;
    unsigned line = 0;
    unsigned items = 0;   // items created from this file
    dstr waitingFor;
  };
  struct History {
    unsigned success = 0;
    unsigned failed = 0;
    unsigned created = 0;
  };

  CfgDomain(char const* name, int version, int minor);
  // Clears the type list (the types stay, without a domain) and leaves the
  // domain list.
  virtual ~CfgDomain();
  CfgDomain(CfgDomain const&) = delete;
  CfgDomain& operator=(CfgDomain const&) = delete;

  // Load state of a derived domain (base: not loading, nothing awaited).
  virtual bool Loading();
  virtual void ResetWaitFor();
  virtual dstr WaitingFor();

  dstr const& Name() const { return name; }
  int Version() const { return version; }
  int Minor() const { return minor; }

  // The domain of that name (ignoring case), or null.
  static CfgDomain* Find(dstr const& name);
  // Sets the type's domain and appends it to the type list.
  void AddType(CfgTypeBase* type);
  // Takes a type out of the list (its destructor calls this).
  void RemoveType(CfgTypeBase* type);
  CfgTypeBase* FindType(unsigned index);
  CfgTypeBase* FindType(dstr const& name);
  unsigned TypeCount();

  // Most bytes of input one load takes (16 MB).
  static constexpr size_t kMaxInput = 16u * 1024u * 1024u;
  // How the input of a load was read.
  enum class Input : uint8_t {
    Read,       // up to its end or to where the scan ends
    TooBig,     // more than kMaxInput bytes: nothing scanned, the load failed
    ReadError,  // what came before the error was scanned, the load failed
  };

  // Reads configuration text; returns the number of objects created, or -1
  // after an error. The input is read first, without the engine lock (a
  // session's input may take its time): physical lines up to the logical
  // line that begins with "CFG_END", up to a line the scan fails at by its
  // text alone (too long, a token after "\"), or to the end of input; the
  // rest stays unread. Then the text is scanned under the engine lock.
  // echo, when given, receives every physical line scanned, written after
  // the lock is released; input, when given, tells how the input was read.
  // Runs in the caller's thread; the input is read byte by byte (a NUL counts as
  // a character of its line).
  // A text that ends without "CFG_END" fails the load (event 3005 "missing
  // CFG_END" with the last line read), whatever it made before.
  // messages, when given, receives one line for each configuration event
  // (module 13, codes 3001 to 3006) that the scan posted in this thread, in
  // the order posted (see MessageLine); beyond kMaxMessages lines, one last
  // line says how many more the event log holds.
  static int Scan(char const* fileName, FILE* in, FILE* echo, Input* input = nullptr,
                  std::vector<std::string>* messages = nullptr);
  static constexpr unsigned kMaxMessages = 100;
  // The text of one configuration event: "file(line): text", the line
  // followed by ",column" for a token error; then the event's attribute
  // ("-name") or token ('token'), and a value token after the attribute
  // ('value'). Texts from the file are escaped, so a
  // line never holds a control character. Empty for an event of another
  // code.
  static std::string MessageLine(int code, int count, TagVaList const* args);

  // Writers; each returns true when all output succeeded. They write while
  // the engine lock is held (PrintDomain takes it), so out should be a
  // stream that never waits on a reader (a file or memory).
  bool PrintInstance(FILE* out, CfgToken& tokens) const;
  bool PrintType(FILE* out, CfgTypeBase* type, char const* instance) const;
  bool PrintDomain(FILE* out, char const* type, char const* instance);
  // All domains (domain null or empty), else the named one restricted to
  // type and instance when given. The text is made in memory under the
  // engine lock and written to out after the lock is released, so a reader
  // of out that stalls holds up no other load or dump; a dump that fails
  // part way writes what was made before the failure.
  static bool Dump(FILE* out, char const* domain, char const* type, char const* instance);

  // True when any domain's Loading() is true.
  static bool IsLoading();
  static History LoadHistory();
  // Sets the waiting-for text from the domains, then returns a copy of the
  // load state.
  static LoadState LoadProgress();
  // The load state as it stands (the waiting-for text not refreshed).
  static LoadState CurrentLoad();

  // Absolute load time-out in ms of linuxHlpClockMs.
  static void SetTimeout(uint32_t ms);
  static uint32_t GetTimeout();
  // Moves the time-out to ms unless it lies later already (compared by the
  // sign of the 32-bit difference), so a longer deadline that another part
  // set (the purge supervision) is kept. True when it was moved.
  static bool ExtendTimeout(uint32_t ms);

  // Next domain in the list headed by theFirst (newest first).
  CfgDomain* Next() const { return next; }
  static CfgDomain* theFirst;

 private:
  dstr name;
  int version;
  int minor;
  CfgDomain* next = nullptr;
  SListDynamic<CfgTypeBase*> types;
};

// CfgEngineLock, the process-wide engine mutex, is declared in
// cfgtypehost.h.
