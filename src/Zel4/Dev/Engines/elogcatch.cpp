// The event catcher, its device and keyword.
#include "Zel4/Dev/Engines/elogcatch.h"

#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "OS/clock.h"
#include "OS/log.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/budget.h"
#include "lib/core/sys/datafile.h"
#include "Zel4/Dev/zelelog.h"

namespace {
// The definitions all catchers hold (ElogCatcher::kDefBudget).
SharedBudget& Budget() {
  // The budget is made on first use and never freed, so a catcher destroyed late in the program
  // still finds it to return its count.
  static SharedBudget* b = new SharedBudget(ElogCatcher::kDefBudget);
  return *b;
}
}  // namespace

// ------------------------------------------------------------------ catcher

ElogCatcher::ElogCatcher()
    : ElogSubscriber(ElogSubscriber::Deferred{}),
      list(std::make_shared<const List>()),
      lastMatch(linuxHlpClockMs() - kStartAge) {
  // The list is already an empty list here, so an event that arrives at once matches nothing;
  // lastMatch starts kStartAge (one hour) in the past, so "Active" reads 0 until a real match.
  Subscribe();
}

// Unsubscribing and removing the watch come first, so no Notify or reload runs while the members
// go; only then is the catcher's count given back to the budget.
ElogCatcher::~ElogCatcher() {
  Unsubscribe();
  RemoveWatch();
  Budget().Set(defsHeld, 0);
}

uint32_t ElogCatcher::DefsTaken() { return Budget().Taken(); }

bool ElogCatcher::ParseLine(const char* line, CatchDef* def) {
  int number = 0;
  char pattern[CatchDef::kPatternMax + 1] = {};
  // The number, then after blanks an opening quote and up to 31 characters that are not a quote.
  // Example: `20042 "disk*"` gives 20042 and "disk*"; `20042` alone gives got 1 and the pattern
  // "*"; a missing closing quote is still accepted.
  const int got = sscanf(line, "%d \"%31[^\"]", &number, pattern);
  // A got of 0 or EOF means the line has no leading number; 10000 itself is refused as well.
  if (got < 1 || number <= kNumberMin) return false;
  def->number = number;
  snprintf(def->pattern, sizeof def->pattern, "%s", got == 2 ? pattern : "*");
  return true;
}

uint32_t ElogCatcher::Scan(FILE* f, List* out, uint32_t limit) {
  uint32_t n = 0;
  char line[kLineMax + 1];
  while (fgets(line, sizeof line, f)) {
    // The rest of a longer line is no line of its own.
    const bool whole = strchr(line, '\n') != nullptr || feof(f);
    CatchDef def;
    if (ParseLine(line, &def)) {
      // The limit is checked before counting, so a filling scan never takes more definitions than
      // were reserved; a counting scan (out null) has no limit.
      if (out && n == limit) break;
      ++n;
      if (out) out->push_back(def);
    }
    // A line longer than kLineMax is parsed from its first 128 characters only; the rest is read
    // away here up to its newline.
    if (!whole) {
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
  }
  return n;
}

namespace {
// Both message builders write into the caller's buffer and return it, so a caller can return the
// result directly as its reason.
const char* TooBig(int64_t size, char* why, size_t len) {
  snprintf(why, len, "file too big: %lld of %lld bytes", static_cast<long long>(size),
           static_cast<long long>(ElogCatcher::kFileMax));
  return why;
}

const char* Full(uint32_t n, uint32_t room, char* why, size_t len) {
  snprintf(why, len, "catch definitions full: %u, %u of %u free", static_cast<unsigned>(n),
           static_cast<unsigned>(room), static_cast<unsigned>(ElogCatcher::kDefBudget));
  return why;
}

int64_t FileSize(FILE* f) {
  struct stat st {};
  // When fstat fails the size reads as 0, so the file counts as small and is scanned.
  return fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}
}  // namespace

const char* ElogCatcher::CheckFile(const char* file, uint32_t held, char* why, size_t len) {
  FILE* f = FOpenRegular(file, "r", true);
  // A missing or non-regular file fits, because loading it gives an empty list.
  if (f == nullptr) return nullptr;
  const int64_t size = FileSize(f);
  // Size first: a larger file is not read at all.
  const uint32_t n = size > kFileMax ? 0 : Scan(f);
  fclose(f);
  if (size > kFileMax) return TooBig(size, why, len);
  // Room(held) counts the caller's own definitions as free, since a load would replace them.
  const uint32_t room = Budget().Room(held);
  return n > room ? Full(n, room, why, len) : nullptr;
}

unsigned ElogCatcher::Load(const char* file) {
  // Initialize and the watch's FileEvent may both load; this lock keeps their counts and refusal
  // text from interleaving.
  std::lock_guard<Mutex> one(loadLock);
  refusal[0] = '\0';
  auto fresh = std::make_shared<List>();
  // When the file cannot be opened, fresh stays empty and the swap below clears the list, so a
  // removed file stops matching.
  if (FILE* f = FOpenRegular(file, "r", true)) {
    // Count before anything is made; size first, so that a larger file is
    // not read at all.
    const int64_t size = FileSize(f);
    const uint32_t n = size > kFileMax ? 0 : Scan(f);
    // The list in use stays counted until the new one replaces it.
    uint32_t room = 0;
    bool const fits = size <= kFileMax && Budget().Reserve(defsHeld, n, &room);
    if (!fits) {
      if (size > kFileMax)
        TooBig(size, refusal, sizeof refusal);
      else
        Full(n, room, refusal, sizeof refusal);
      fclose(f);
      ZelElog::Send(ZelElog::Error, ZelElog::FileLineWrong, "sds", file, 0, refusal);
      // A refused load returns the size of the list still in use, unchanged.
      return static_cast<unsigned>(Current()->size());
    }
    rewind(f);
    fresh->reserve(n);
    // The file grew since it was counted: the rest waits for its next load.
    Scan(f, fresh.get(), n);
    fclose(f);
  }
  const unsigned n = static_cast<unsigned>(fresh->size());
  std::shared_ptr<const List> done = std::move(fresh);
  {
    std::lock_guard<Mutex> g(listLock);
    // The swap leaves the old list in done; readers that picked it up through Current keep their
    // own reference.
    list.swap(done);
  }
  // The old list goes here, or with the last reader still holding it.
  done.reset();
  // The count set is the number actually read, which can be below the reserved n when the file
  // shrank between the two scans.
  Budget().Set(defsHeld, n);
  return n;
}

bool ElogCatcher::Initialize(const char* file) {
  // The path is stored even when it is refused, so the device and later FileEvent calls see the
  // same text.
  snprintf(path, sizeof path, "%s", file ? file : "");
  if (file == nullptr || strlen(file) > kFsNotifyPathMax) return false;
  const unsigned n = Load(path);
  const bool watched = SetWatchPath(path);
  // A watch set on a file that gives no definition still reports false, though the file is picked
  // up at its next change.
  return watched && n > 0;
}

// Any change event reloads the whole file; the event itself is not looked at.
void ElogCatcher::FileEvent(const FSEVENT*) { Load(path); }

std::shared_ptr<const ElogCatcher::List> ElogCatcher::Current() const {
  std::lock_guard<Mutex> g(listLock);
  // The pointer is copied under the lock; the caller's copy keeps that list alive after a reload
  // swaps it out.
  return list;
}

unsigned ElogCatcher::ListSize() const { return static_cast<unsigned>(Current()->size()); }

void ElogCatcher::Notify(uint32_t time, int module, int type, int code, int count, TagVaList* args) {
  if (type != Elog::error) return;
  const char* text = count > 0 && args != nullptr && args[0].tag == 's' && args[0].value.s != nullptr
                         ? args[0].value.s
                         : "";
  // Example: module 2 with code 42 gives 20042, matched against the number of each definition.
  const int32_t key = module * 10000 + code;
  const std::shared_ptr<const List> defs = Current();
  for (const CatchDef& d : *defs) {
    // The first matching definition ends the search; only the time of the match is stored, not
    // which definition matched.
    if (d.number == key && wildcmpnc(d.pattern, text)) {
      lastMatch.store(time);
      return;
    }
  }
}

// ------------------------------------------------------------------ device

ElogCatchDevice::ElogCatchDevice(const dstr& name, const char* f)
    : ZelDevice(name, false, kSignalLast, kParamLast) {
  snprintf(file, sizeof file, "%s", f ? f : "");
  // A failed Initialize is only logged; the device is made all the same.
  if (!catcher.Initialize(f ? f : "")) Log::Msg(Log::Error, Name(), "failed to watch '%s'", f ? f : "");
}

ElogCatchDevice::~ElogCatchDevice() {
}

const ZelDeviceTables& ElogCatchDevice::ClassTables() {
  using E = ElogCatchDevice;
  static constexpr ZelSignalSpec signals[] = {
      {kSigActive, "Active", kUnitBoolean, ZelAccess::Read,
       {ZelGetBy<E, [](const E& e) {
         const uint32_t end = e.catcher.LastMatch() + kActiveMs;
         // The difference is taken in unsigned arithmetic and read as signed, so it stays right
         // across a wrap of the millisecond clock. Example: a match at 1000 ends at 16000; at
         // 10000, 10000 − 16000 is −6000, so the signal reads 1.
         return static_cast<int32_t>(linuxHlpClockMs() - end) < 0;
       }>}},
  };
  // The number of definitions: read only, without a range.
  static constexpr ZelParamSpec params[] = {
      {kParListSize, "ListSize", kUnitInteger, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<E, [](const E& e) { return e.catcher.ListSize(); }>}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelDevice::ClassTables()};
  return tables;
}

// ---------------------------------------------------------------- keyword

#include "Zel4/Dev/zelcfgkeys.h"
#include "OS/locks.h"

template <>
const char* const CfgType<ElogCatchDevice>::TypeName = "ELOGCATCHER";

namespace {
constexpr ZelCfgAttr<ElogCatchDevice> kAttrs[] = {
    {"use_file", ZelCfgKind::String, [](const ElogCatchDevice& d) { return ZelCfgValue::Text(dstr(d.FileName())); }},
};
}  // namespace

template <>
ElogCatchDevice* CfgType<ElogCatchDevice>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  const dstr& file = v[0].text;
  // The watch limit is checked first, because CheckFile opens the file by this name.
  if (strlen(file.c_str()) > kFsNotifyPathMax) {
    CfgMessage("file name too long");
    return nullptr;
  }
  char why[96];
  // held is 0: a device not yet made holds no definitions in the budget.
  if (ElogCatcher::CheckFile(file.c_str(), 0, why, sizeof why)) {
    CfgMessage(why);
    return nullptr;
  }
  return ZelDevice::Make<ElogCatchDevice>(name, file.c_str());
}

template <>
bool CfgType<ElogCatchDevice>::Recall(ElogCatchDevice* obj) const {
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  return true;
}
