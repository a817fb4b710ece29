// The maintenance shell's command core: a line is cut into words
// (TokenList), the command named by the first word is looked up in the
// process-wide command list and run on an input and an output stream.
//
// Every shell command derives from UserCmd and registers itself under its
// command word when constructed. Commands live until the process ends (the
// destructor does not unlink them). The commands of this library are created
// by their <Class>Init functions from the start-up list ShellCmdInit
// (stdcmds.h), never by static initialisers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

// The result codes of every shell command: 0 success, 1 unknown command,
// 2 missing parameter, 3 illegal parameter or unknown sub-command, 4 the
// action failed.
constexpr int CMD_OK = 0;
constexpr int CMD_UNKNOWN = 1;
constexpr int CMD_MISSING_PARAM = 2;
constexpr int CMD_ILLEGAL_PARAM = 3;
constexpr int CMD_FAILED = 4;
// The file commands tell their failures apart.
constexpr int CMD_WRITE_TEST_FAILED = 5;   // directory write test failed
constexpr int CMD_SYSTEM_FAILED = 6;       // system command, format or file write failed
constexpr int CMD_UU_FAILED = 7;           // uuencoded transfer failed
constexpr int CMD_STREAM_FAILED = 8;       // stream read error
constexpr int CMD_DELETE_FAILED = 9;       // a file could not be deleted
constexpr int CMD_RMDIR_FAILED = 10;       // a directory could not be removed
// The device commands answer a failure they explain with 1, an unknown
// device or curve, silently, with 2, and a word they need that is missing,
// said with a message, with 3.
constexpr int CMD_DEVICE_FAILED = 1;
constexpr int CMD_NO_DEVICE = 2;
constexpr int CMD_DEVICE_MISSING_WORD = 3;

// A command line cut into words. The words lie in the caller's line buffer,
// which tokenising modifies in place (the separator after each word becomes
// a NUL). At most 40 words are counted; a 41st is cut but not counted.
class TokenList {
 public:
  static constexpr uint32_t MaxWords = 40;

  TokenList();
  explicit TokenList(char* line);

  // Cuts the line at runs of space, TAB, LF, CR and SUB (26). No quoting.
  void Tokenize(char* line);

  // Appends a word when fewer than 40 are held; otherwise does nothing.
  void Add(char* word);

  // Joins the words back into one line in the same buffer (the NUL after
  // each word but the last becomes a space again), puts a newline after the
  // last word and sets the count to 0. The newline is only written when the
  // tokenised line has room for it (the last word was followed by at least
  // one separator); a line that ended with its last word is joined without
  // one, so nothing is ever written past the line's own end. Returns true
  // when the newline was written.
  bool DeTokenize();

  uint32_t Count() const { return count; }
  // Word i (0 = command word); null for an index not below Count().
  char* Word(uint32_t i) const { return i < count ? words[i] : nullptr; }
  char* operator[](uint32_t i) const { return Word(i); }

 private:
  uint32_t count;
  char* words[MaxWords + 1];
  // The line last tokenised: its first character and its terminating NUL.
  char* lineBegin;
  char* lineEnd;
};

class UserCmd {
 public:
  // Handler asked by Do about a word that names no command and is near none;
  // returning true means it handled the line (result 0, nothing printed).
  using ErrorHandler = bool (*)(TokenList& words, FILE* in, FILE* out);

  // `word` and `usage` must outlive the command (literals); they are not
  // copied. `usage` may be empty.
  UserCmd(char const* word, char const* usage);
  virtual ~UserCmd();

  UserCmd(UserCmd const&) = delete;
  UserCmd& operator=(UserCmd const&) = delete;

  // Runs the command; words[0] is the command word as typed (with any "!").
  virtual int Execute(TokenList& words, FILE* in, FILE* out) = 0;
  // Help on the command; the default prints the usage line.
  virtual void ExtendedHelp(FILE* out);

  // Prints "Usage: <word> <usage>\n".
  void PrintUsage(FILE* out) const;

  char const* Word() const { return word; }
  char const* Usage() const { return usage; }
  UserCmd* Next() const { return next.load(std::memory_order_acquire); }
  static UserCmd* First() { return theFirst.load(std::memory_order_acquire); }

  // The first command whose word equals `word` ignoring ASCII case.
  static UserCmd* Find(char const* word);
  // The first command whose word differs from `word` by one character too
  // many or one left out (case ignored); null when there is none.
  static UserCmd* NearMatch(char const* word);
  // Runs one shell line (modified in place) and returns the result code.
  static int Do(char* line, FILE* in, FILE* out);
  // word null: one line "   <word> <usage>" per command, result 0;
  // otherwise the command's ExtendedHelp (0) or "Unknown command" (1).
  static int PrintHelp(FILE* out, char const* word);
  // No component of the running program installs one yet: the start-up's
  // list of pending hooks (Zel4/Init/pendinghooks.h) names it, and meanwhile
  // the shell reports unknown words itself.
  static void SetErrorHandler(ErrorHandler handler);

  // Where the commands of the calling thread come from, for logs of
  // commands that change the machine: the session loop sets it ("Console",
  // "telnet <peer address>"); null or "" forgets it. Kept per thread, cut to
  // 63 characters.
  static void SetSessionOrigin(char const* origin);
  // The calling thread's origin; when none was set, the thread's name, else
  // "unknown". Valid in the calling thread until its next SetSessionOrigin.
  static char const* SessionOrigin();

  // Head of the command list, ascending by command word (plain strcmp).
  static std::atomic<UserCmd*> theFirst;

 private:
  std::atomic<UserCmd*> next;
  char const* word;
  char const* usage;
};
