// Commands 259 and 260: configuration state, configuration instances,
// digital filters and coefficient sets.
#include "Zel4/Qal/qalcfgcmds.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>

#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qalsubcmd.h"
#include "filters/digitalfilter.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/cfg/cfgtype.h"

void QalAppendCut(QalData& reply, const char* text, unsigned max) {
  if (text == nullptr) text = "";
  // strnlen never reads past max characters. The 255-byte bound of cut also applies when max is
  // larger: with max 95, a 200-character text goes out as 95 characters.
  size_t n = strnlen(text, max);
  char cut[256];
  if (n >= sizeof cut) n = sizeof cut - 1;
  memcpy(cut, text, n);
  cut[n] = 0;
  reply.append("s", cut);
}

namespace {

// These limits match the cuts stated for 259/0, 259/1 and 260/0.
constexpr unsigned LoadTextMax = 95;
constexpr unsigned InstanceNameMax = 31;
constexpr unsigned UserPathMax = 63;

// ---------------------------------------------------------------- 259

qal_err LoadState(QalSubCall& c) {
  CfgDomain::History const h = CfgDomain::LoadHistory();
  CfgDomain::LoadState const s = CfgDomain::LoadProgress();
  c.reply->append("iiiiib", static_cast<int32_t>(h.success), static_cast<int32_t>(h.failed),
                  static_cast<int32_t>(h.created), static_cast<int32_t>(s.line),
                  static_cast<int32_t>(s.items), CfgDomain::IsLoading() ? 0u : 1u);
  // The name pair is sent only when the load state has a file name, so a client tells from the
  // reply's length whether it is there.
  if (s.fileName.c_str()[0] != 0) {
    QalAppendCut(*c.reply, s.fileName.c_str(), LoadTextMax);
    QalAppendCut(*c.reply, s.waitingFor.c_str(), LoadTextMax);
  }
  return nullptr;
}

qal_err InstanceNames(QalSubCall& c) {
  const char* typeName = nullptr;
  c.request.read(c.pos, "s", &typeName);
  // Types are looked up only in the domain "ZEL".
  CfgDomain* domain = CfgDomain::Find(dstr("ZEL"));
  CfgTypeBase* type = typeName != nullptr && domain != nullptr ? domain->FindType(dstr(typeName)) : nullptr;
  if (type == nullptr) return "cfg type not found";
  unsigned const n = type->InstanceCount();
  for (unsigned i = 0; i < n; ++i) {
    dstr name;
    // Instances whose name cannot be read or is empty are skipped, so the reply can hold fewer
    // names than InstanceCount.
    if (!type->GetInstanceName(i, &name) || name.c_str()[0] == 0) continue;
    QalAppendCut(*c.reply, name.c_str(), InstanceNameMax);
  }
  return nullptr;
}

constexpr QalSubCmd CfgTable[] = {
    {QalZelCfgSub::LoadState, QalReply::Values, &LoadState},
    {QalZelCfgSub::InstanceNames, QalReply::Values, &InstanceNames},
};

// ---------------------------------------------------------------- 260

qal_err FilterList(QalSubCall& c) {
  for (DigitalFilter* f = DigitalFilter::GetNext(nullptr); f != nullptr; f = DigitalFilter::GetNext(f)) {
    DigitalCoeff* set = f->GetCoeff();
    // The assignment lock keeps the user from leaving while its path is
    // read.
    dstr path;
    {
      std::lock_guard<Mutex> g(FilterUser::AssignLock());
      if (FilterUser* user = f->GetUser()) path = user->Path();
    }
    // The path was copied under the lock, so the append runs after the lock is released.
    c.reply->append("ss", f->Name() != nullptr ? f->Name() : "",
                    set != nullptr && set->Name() != nullptr ? set->Name() : "");
    // Without a user, path stays empty and an empty "s" is sent, which keeps every filter at three
    // strings.
    QalAppendCut(*c.reply, path.c_str(), UserPathMax);
  }
  return nullptr;
}

// The coefficient set a request names (read behind it), else null.
DigitalCoeff* RequestCoeff(QalSubCall& c) {
  const char* name = nullptr;
  c.request.read(c.pos, "s", &name);
  return name != nullptr ? DigitalCoeff::Find(name) : nullptr;
}

qal_err CoeffList(QalSubCall& c) {
  DigitalCoeff* set = RequestCoeff(c);
  if (set == nullptr) return "coeff not found";
  // The factors are read until FactorName returns null for an index.
  for (int i = 0;; ++i) {
    const char* factor = set->FactorName(i);
    if (factor == nullptr) break;
    c.reply->append("sf", factor, static_cast<double>(set->GetFactor(i)));
  }
  return nullptr;
}

qal_err CoeffSet(QalSubCall& c) {
  DigitalCoeff* set = RequestCoeff(c);
  if (set == nullptr) return "coeff not found";
  int32_t index = 0;
  double value = 0;
  // The factor in any number form (integer, single, double, scaled). A
  // factor is kept as a float: one beyond a float's range, or one too small
  // for a float (held as 0), is refused as the shell refuses it; so is a
  // value that is not a finite number or that a request cut short.
  if (!c.request.read(c.pos, "i", &index) || !QalReadValue(c.request, c.pos, value)) return "coeff value rejected";
  // The comparison is false for NaN and for infinity, so both are refused along with values such
  // as 1e39.
  if (!(std::fabs(value) <= FLT_MAX)) return "coeff value rejected";
  // Zero itself passes; a non-zero value such as 1e-50, which becomes 0.0f as a float, is refused.
  if (value != 0.0 && static_cast<float>(value) == 0.0f) return "coeff value rejected";
  // The set's own checks, such as the range of the index, decide last.
  if (!DigitalCoeff::SetFactor(*set, index, static_cast<float>(value)))
    return "coeff value rejected";
  return nullptr;
}

constexpr QalSubCmd FilterTable[] = {
    {QalZelFilterSub::FilterList, QalReply::Values, &FilterList},
    {QalZelFilterSub::CoeffList, QalReply::Values, &CoeffList},
    {QalZelFilterSub::CoeffSet, QalReply::Status, &CoeffSet},
};

}  // namespace

qal_err QalZelCfgCmd::ExecuteRequest(QalDataSender& sender, const QalData& request) {
  return QalSubDispatch(CfgTable, sender, request);
}

bool QalZelCfgCmd::Install() {
  return QalCmdBaseT<QalFamily::ZelCfgCmd>::Install(&QalZelCfgCmd::ExecuteRequest, 0);
}

qal_err QalZelFilterCmd::ExecuteRequest(QalDataSender& sender, const QalData& request) {
  return QalSubDispatch(FilterTable, sender, request);
}

bool QalZelFilterCmd::Install() {
  return QalCmdBaseT<QalFamily::ZelFilterCmd>::Install(&QalZelFilterCmd::ExecuteRequest, 0);
}
