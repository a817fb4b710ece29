// The batch device and its keyword.
#include "Zel4/Dev/Engines/batchdevice.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "OS/clock.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelelog.h"
#include "lib/core/sys/datafile.h"
#include "sysutil/USERCMD/callcmd.h"

BatchDevice::BatchDevice(const dstr& name, const char* pat)
    : ZelDevice(name, false, kSignalLast, kParamLast) {
  snprintf(pattern, sizeof pattern, "%s", pat ? pat : "");
  const char* run = strchr(pattern, '$');
  if (run == nullptr) {
    snprintf(prefix, sizeof prefix, "%s", pattern);
    ZelElog::Send(ZelElog::Warning, ZelElog::FileLineWrong, "sds", pattern, 0, "format error");
  } else {
    const size_t at = static_cast<size_t>(run - pattern);
    memcpy(prefix, pattern, at);
    prefix[at] = '\0';
    while (*run == '$') ++width, ++run;
    snprintf(suffix, sizeof suffix, "%s", run);
  }
}

BatchDevice::~BatchDevice() {
  WaitIdle();
}

const char* BatchDevice::CheckPattern(const char* pat) {
  if (pat == nullptr || *pat == '\0') return "empty file name";
  if (strlen(pat) > kNameMax) return "file name too long";
  return nullptr;
}

// The name is put together piece by piece: no part of the configured
// pattern is ever read as a format.
dstr BatchDevice::FileName(int n) const {
  dstr name(prefix);
  if (width > 0) {
    char digits[16];
    snprintf(digits, sizeof digits, "%d", n);
    for (size_t len = strlen(digits); len < width; ++len) name += "0";
    name += digits;
    name += suffix;
  }
  return name;
}

const ZelDeviceTables& BatchDevice::ClassTables() {
  using B = BatchDevice;
  static constexpr ZelSignalSpec signals[] = {
      {kSigCommand, "Command", kUnitInteger, ZelAccess::ReadWrite,
       {ZelField<&B::command>::Get, ZelWriteBy<B, [](B& b, double v) { return b.Start(v); }>}},
      {kSigResult, "Result", kUnitInteger, ZelAccess::Read, ZelField<&B::result>::ReadOnly},
  };
  static constexpr ZelParamSpec params[] = {
      {kParAutoGen, "AutoGen", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&B::autoGen>::Param, nullptr, true},
  };
  static const ZelDeviceTables tables{signals, params, &ZelDevice::ClassTables()};
  return tables;
}

bool BatchDevice::Start(double value) {
  if (!(value >= 0.0) || !(value < kCommandMax + 1.0)) return false;
  const int n = static_cast<int>(value);
  if (!busy.Wait(0)) return false;
  result.store(-1);
  command.store(n);
  if (!ScheduleBatch()) {
    result.store(kNoFile);
    busy.Signal();
    return false;
  }
  return true;
}

// Opens the batch file of command n; with AutoGen a missing file is made
// (file 0 empty, any other as a copy of file 0). Null when there is none.
FILE* BatchDevice::OpenOrMake(const dstr& file, int n) {
  // A regular file only: a FIFO or a device would hold the job.
  if (FILE* f = FOpenRegular(file.c_str(), "r", true)) return f;
  if (!autoGen.load() || errno == kNotRegularFile) {
    ZelElog::Send(ZelElog::Error, ZelElog::FileOpenFailed, "s", file.c_str());
    return nullptr;
  }
  // A new file only: whatever is at the name already, a link above all, is
  // left alone.
  auto made = [](const dstr& path) {
    FILE* f = FOpenNoFollow(path.c_str(), "w+x");
    if (f != nullptr)
      ZelElog::Send(ZelElog::Warning, ZelElog::FileEntryIgnored, "ss", "BatchFile", path.c_str());
    else
      ZelElog::Send(ZelElog::Error, ZelElog::FileOpenFailed, "s", path.c_str());
    return f;
  };
  if (n == 0) return made(file);
  const dstr templ = FileName(0);
  FILE* t = FOpenRegular(templ.c_str(), "r", true);
  if (t == nullptr && errno != kNotRegularFile) t = made(templ);
  FILE* f = made(file);
  if (f != nullptr && t != nullptr) {
    char line[kCopyLine + 1];
    while (fgets(line, sizeof line, t)) fputs(line, f);
    if (fflush(f) != 0 || ferror(f) || ferror(t)) {
      // A piece of the copy (the disk full, the file-size limit) would run
      // as this command's batch from now on: the new file goes again.
      fclose(f);
      RemovePartialFile(file.c_str());
      ZelElog::Send(ZelElog::Error, ZelElog::FileOpenFailed, "s", file.c_str());
      f = nullptr;
    } else {
      rewind(f);
    }
  }
  if (t != nullptr) fclose(t);
  return f;
}

void BatchDevice::ExecuteBatch() {
  const int n = command.load();
  const dstr file = FileName(n);
  FILE* f = OpenOrMake(file, n);
  const uint32_t start = linuxHlpClockMs();
  int code = kNoFile;
  if (f != nullptr) {
    code = CallCmd::Run(f, nullptr, nullptr, false, false);
    fclose(f);
  }
  linuxHlpSleepUntil(static_cast<long>(start + kMinRunMs));
  result.store(code);
  busy.Signal();
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<BatchDevice>::TypeName = "BATCHENGINE";

namespace {
constexpr ZelCfgAttr<BatchDevice> kAttrs[] = {
    {"use_file", ZelCfgKind::String, [](const BatchDevice& d) { return ZelCfgValue::Text(dstr(d.Pattern())); }},
};
}  // namespace

template <>
BatchDevice* CfgType<BatchDevice>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  const dstr& file = v[0].text;
  if (file.c_str()[0] == '\0') return nullptr;
  if (const char* why = BatchDevice::CheckPattern(file.c_str())) {
    CfgMessage(why);
    return nullptr;
  }
  return ZelDevice::Make<BatchDevice>(name, file.c_str());
}

template <>
bool CfgType<BatchDevice>::Recall(BatchDevice* obj) const {
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  return true;
}
