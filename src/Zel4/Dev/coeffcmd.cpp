// "zel cff": coefficient sets shown, tuned by design or set factor by
// factor.
#include "Zel4/Dev/coeffcmd.h"

#include <cctype>
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OS/platform/platform.h"
#include "Zel4/Dev/zelcmdlog.h"
#include "filters/filter.h"
#include "filters/filtertuning.h"
#include "lib/core/lang/lang_str.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {

bool StartsWithNoCase(const char* text, const char* prefix) {
  return text != nullptr && _strnicmp(text, prefix, strlen(prefix)) == 0;
}

// The first registered filter that uses the set; null when none.
DigitalFilter* FilterOf(const DigitalCoeff* set) {
  for (DigitalFilter* f = DigitalFilter::GetNext(nullptr); f; f = DigitalFilter::GetNext(f))
    if (f->GetCoeff() == set) return f;
  return nullptr;
}

const char* FilterName(const DigitalFilter* f) { return f->Name() ? f->Name() : "-"; }

// The filter through which the set is tuned: it must be in use with a
// positive sample rate. Null after writing why not.
DigitalFilter* TuningFilter(const DigitalCoeff* set, FILE* out) {
  DigitalFilter* f = FilterOf(set);
  if (f == nullptr) {
    fputs("** coeff not used by any filter **\n", out);
    return nullptr;
  }
  FilterUser* user = f->GetUser();
  if (user == nullptr) {
    fprintf(out, "** filter (%s) not in use **\n", FilterName(f));
    return nullptr;
  }
  if (user->SampleRate() <= 0) {
    fprintf(out, "** samplerate (%s) undefined **\n", user->Path().c_str());
    return nullptr;
  }
  return f;
}

void ShowCoeff(DigitalCoeff* set, bool changed, FILE* out) {
  const char* name = set->Name() ? set->Name() : "coeffs";
  fprintf(out, "%s parameters for %s:\n", "current", name);
  for (int i = 0;; ++i) {
    const char* fn = set->FactorName(i);
    if (fn == nullptr) break;
    fprintf(out, "%-8s -> %g\n", fn, static_cast<double>(set->GetFactor(i)));
  }
  fputs("used by following filters:\n", out);
  for (DigitalFilter* f = DigitalFilter::GetNext(nullptr); f; f = DigitalFilter::GetNext(f)) {
    if (f->GetCoeff() != set) continue;
    fputs(FilterName(f), out);
    double lo, hi;
    if (f->GetLimits(&lo, &hi)) fprintf(out, " [range %g - %g]", lo, hi);
    if (FilterUser* user = f->GetUser())
      fprintf(out, " (used by %s @%ld ms)\n", user->Path().c_str(),
              static_cast<long>(user->SampleRate()));
    else
      fputs(" : unused !!\n", out);
    // The filter takes the changed values.
    if (changed) f->SetCoeff(set);
  }
}

const char* SetName(const DigitalCoeff* set) { return set->Name() ? set->Name() : "coeffs"; }

// A factor set through the shell: observers are told, the change logged.
bool SetFactorLogged(DigitalCoeff& set, int i, float v) {
  if (!DigitalCoeff::SetFactor(set, i, v)) return false;
  const char* fn = set.FactorName(i);
  ZelCmdLogChange("cff %s factor %s = %g", SetName(&set), fn ? fn : "?", static_cast<double>(v));
  return true;
}

bool StartsWithLetter(const char* w) { return isalpha(static_cast<unsigned char>(w[0])) != 0; }

// A factor word: a real number a float holds. One beyond a float's range,
// and one too small for a float (which a float would hold as 0), is refused
// with its reason, so no factor changes to a value other than the one typed.
bool FactorReal(FILE* out, const char* word, double* value) {
  double v = 0.0;
  if (!cmdarg::Real(out, word, &v, -FLT_MAX, FLT_MAX)) return false;
  if (v != 0.0 && static_cast<float>(v) == 0.0f) {
    if (out != nullptr) fprintf(out, "'%s' is too small for a factor\n", escaped_str(word).c_str());
    return false;
  }
  *value = v;
  return true;
}

}  // namespace

bool CoeffCmd::ValueRule(const char* word, float base, float* value, FILE* out) {
  if (word == nullptr) {
    *value = base;
    return true;
  }
  double d = 0.0;
  if (!FactorReal(out, word, &d)) return false;
  float v = static_cast<float>(d);
  // A change in percent needs a base to take the percentage of; against a
  // zero base the word is the new value.
  *value = (word[0] == '+' || word[0] == '-') && base != 0.0f ? base * (1.0f + v / 100.0f) : v;
  return true;
}

CoeffCmd::CoeffCmd() : ZelCmd("cff", "<name> cff [<factor> ..] | [pid ..] | [lp ..]") {}

namespace {

// "zel cff": the named coefficient sets.
void ListSets(FILE* out) {
  fprintf(out, "node %d filter coefficients:\n", zelplat::Identity().macid);
  for (DigitalCoeff* c = DigitalCoeff::GetNext(nullptr); c; c = DigitalCoeff::GetNext(c))
    if (c->Name()) fprintf(out, "%s\n", c->Name());
}

// The first set whose name begins with the selector, any case; null when
// none does.
DigitalCoeff* FindSet(const char* selector) {
  for (DigitalCoeff* c = DigitalCoeff::GetNext(nullptr); c; c = DigitalCoeff::GetNext(c))
    if (StartsWithNoCase(c->Name(), selector)) return c;
  return nullptr;
}

// What a tuning or setting word did to the set.
struct Outcome {
  bool changed = false;   // the set took new factors
  int result = 0;         // 0, or the sub-command's failure it explained
};

constexpr Outcome kRefused{false, 1};

// "pid [swap | kp [ti [td]]]": swaps the PID form, or designs kp, ti, td by
// the value rule, through the set's tuning filter; shows the factors unless
// a design failed.
Outcome TunePid(DigitalCoeff* set, const TokenList& words, FILE* out) {
  DigitalFilter* f = TuningFilter(set, out);
  if (f == nullptr) return kRefused;
  Outcome o;
  const char* w4 = words.Word(4);
  if (w4 != nullptr && _stricmp(w4, "swap") == 0) {
    if (!flt_util_pid_swap(f)) {
      fputs("** failed swapping pid form **\n", out);
      return kRefused;
    }
    o.changed = true;
    ZelCmdLogChange("cff %s pid swap", SetName(set));
  }
  float kp, ti, td;
  if (!flt_util_pid_fetch(f, &kp, &ti, &td)) {
    fputs("** failed fetching pid factors **\n", out);
    o.result = kRefused.result;
    return o;
  }
  if (w4 != nullptr && _stricmp(w4, "swap") != 0) {
    if (!CoeffCmd::ValueRule(w4, kp, &kp, out) || !CoeffCmd::ValueRule(words.Word(5), ti, &ti, out) ||
        !CoeffCmd::ValueRule(words.Word(6), td, &td, out))
      return kRefused;
    if (!flt_util_pid_apply(f, kp, ti, td, -1.0f)) {
      fprintf(out, "** failed setting pid factors ** (%g, %g, %g)\n", static_cast<double>(kp),
              static_cast<double>(ti), static_cast<double>(td));
      return kRefused;
    }
    o.changed = true;
    ZelCmdLogChange("cff %s pid kp %g ti %g td %g", SetName(set), static_cast<double>(kp),
                    static_cast<double>(ti), static_cast<double>(td));
  }
  fprintf(out, "%s pid factors:\n", SetName(set));
  fprintf(out, "kp = %g\n", static_cast<double>(kp));
  fprintf(out, "ti = %g [sec]\n", static_cast<double>(ti));
  fprintf(out, "td = %g [sec]\n", static_cast<double>(td));
  return o;
}

// "lp [fc [zeta [order]]]": a low-pass design through the set's tuning
// filter, the words by the value rule against 0, 1/sqrt(2) and 2.
Outcome TuneLowPass(DigitalCoeff* set, const TokenList& words, FILE* out) {
  DigitalFilter* f = TuningFilter(set, out);
  if (f == nullptr) return kRefused;
  float fc = 0.0f, zeta = 0.0f, orderValue = 0.0f;
  if (!CoeffCmd::ValueRule(words.Word(4), 0.0f, &fc, out) ||
      !CoeffCmd::ValueRule(words.Word(5), 0.70710677f, &zeta, out) ||
      !CoeffCmd::ValueRule(words.Word(6), 2.0f, &orderValue, out))
    return kRefused;
  int order = static_cast<int>(orderValue);
  bool ok = flt_util_lowpass_apply(f, fc, zeta, order);
  if (ok)
    ZelCmdLogChange("cff %s lowpass fc %g zeta %g order %d", SetName(set),
                    static_cast<double>(fc), static_cast<double>(zeta), order);
  fprintf(out, "** lowpass generation %s **\n", ok ? "succeeded" : "failed");
  return ok ? Outcome{true, 0} : kRefused;
}

// "<factor> <value>": the first factor whose name begins with the word,
// any case. Without a value nothing changes and the value is asked for.
Outcome SetFactorByName(DigitalCoeff* set, const char* factor, const char* value, FILE* out) {
  int index = -1;
  for (int i = 0; index < 0; ++i) {
    const char* fn = set->FactorName(i);
    if (fn == nullptr) break;
    if (StartsWithNoCase(fn, factor)) index = i;
  }
  if (index < 0) {
    fprintf(out, "could not find factor '%s'\n", factor);
    return kRefused;
  }
  if (value == nullptr) {
    cmdarg::Refusal(out, NumWord::Missing, value, false);
    return Outcome{false, CMD_DEVICE_MISSING_WORD};
  }
  double v = 0.0;
  if (!FactorReal(out, value, &v)) return kRefused;
  if (!SetFactorLogged(*set, index, static_cast<float>(v))) {
    fprintf(out, "factor '%s' not set\n", set->FactorName(index));
    return kRefused;
  }
  return Outcome{true, 0};
}

// Factors 0, 1, ... from words 3, 4, ... in order. A line with a word that
// is no real number, or with more words than the set has factors, changes
// nothing.
Outcome SetFactorsInOrder(DigitalCoeff* set, const TokenList& words, FILE* out) {
  std::vector<float> values;
  for (uint32_t i = 3; i < words.Count(); ++i) {
    double v = 0.0;
    if (!FactorReal(out, words.Word(i), &v)) return kRefused;
    values.push_back(static_cast<float>(v));
  }
  size_t factors = 0;
  while (set->FactorName(static_cast<int>(factors)) != nullptr) ++factors;
  if (values.size() > factors) {
    fprintf(out, "%s has %zu factors\n", SetName(set), factors);
    return kRefused;
  }
  Outcome o;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!SetFactorLogged(*set, static_cast<int>(i), values[i])) {
      fprintf(out, "factor '%s' not set\n", set->FactorName(static_cast<int>(i)));
      o.result = kRefused.result;
      break;
    }
    o.changed = true;
  }
  return o;
}

}  // namespace

int CoeffCmd::Execute(TokenList& words, FILE*, FILE* out) {
  const char* selector = words.Word(1);
  if (selector == nullptr) return 2;
  if (words.Count() == 2 && _stricmp(selector, "cff") == 0) {
    ListSets(out);
    return 0;
  }
  DigitalCoeff* set = FindSet(selector);
  if (set == nullptr) return 2;

  const char* w3 = words.Word(3);
  Outcome o;  // without word 3 the set is only shown
  if (w3 == nullptr)
    o = Outcome{};
  else if (_stricmp(w3, "pid") == 0)
    o = TunePid(set, words, out);
  else if (_stricmp(w3, "lp") == 0)
    o = TuneLowPass(set, words, out);
  else if (StartsWithLetter(w3))
    o = SetFactorByName(set, w3, words.Word(4), out);
  else
    o = SetFactorsInOrder(set, words, out);
  ShowCoeff(set, o.changed, out);
  return o.result;
}

CoeffCmd* CoeffCmdInit() {
  static CoeffCmd* const cmd = new CoeffCmd;
  return cmd;
}
