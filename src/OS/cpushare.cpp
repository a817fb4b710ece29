// A share of the CPU for a thread that peers can keep busy.
#include "OS/cpushare.h"

#include <cstdlib>
#include <ctime>

#include "OS/log.h"
#include "OS/threads.h"

namespace {
int64_t ClockUs(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}
thread_local CpuShare* tAttached = nullptr;
// Set while the thread accounts, so that a checkpoint on the way does not
// step the share inside its own step.
thread_local bool tAccounting = false;
}  // namespace

CpuShare::~CpuShare() {
  if (tAttached == this) tAttached = nullptr;
  // The thread leaves no mark behind for code that runs after the share.
  if (!m_within) linuxHlpTaskOutsideRt(false);
}

void CpuShare::Attach() { tAttached = this; }

void CpuShare::Checkpoint() {
  CpuShare* const s = tAttached;
  if (s != nullptr && !tAccounting) s->Account();
}

bool CpuShare::Step(int64_t wallUs, int64_t cpuUs) {
  if (m_percent >= 100) return true;
  if (!m_started) {
    m_started = true;
    m_wall = wallUs;
    m_cpu = cpuUs;
    m_credit = BurstUs * 100;
    m_within = true;
    return true;
  }
  int64_t const passed = wallUs > m_wall ? wallUs - m_wall : 0;
  int64_t const used = cpuUs > m_cpu ? cpuUs - m_cpu : 0;
  m_wall = wallUs;
  m_cpu = cpuUs;
  // In hundredths of a microsecond, so that no share of a step is lost.
  m_credit += passed * static_cast<int64_t>(m_percent);
  if (m_credit > BurstUs * 100) m_credit = BurstUs * 100;
  // Only time at the thread's priority is paid for.
  if (m_within) m_credit -= used * 100;
  if (m_within)
    m_within = m_credit > 0;
  else
    m_within = m_credit >= ReturnUs * 100;
  return m_within;
}

bool CpuShare::Apply(bool within) {
  if (within == !linuxHlpTaskIsOutsideRt(0)) return within;
  if (!within) ++m_departures;
  linuxHlpTaskOutsideRt(!within);
  return within;
}

bool CpuShare::Account() {
  if (m_percent >= 100) return true;
  int64_t const wall = ClockUs(CLOCK_MONOTONIC);
  if (m_started && wall - m_wall < StepUs) return m_within;
  tAccounting = true;
  bool const within = Apply(Step(wall, ClockUs(CLOCK_THREAD_CPUTIME_ID)));
  tAccounting = false;
  return within;
}

unsigned CpuShare::PercentSetting(char const* name, unsigned fallback) {
  char const* v = getenv(name);
  if (v == nullptr) return fallback;
  char* end = nullptr;
  unsigned long const n = *v >= '0' && *v <= '9' ? strtoul(v, &end, 10) : 0;
  if (end != nullptr && *end == 0 && n >= 1 && n <= 100) return static_cast<unsigned>(n);
  Log::Msg(Log::Error, "cpu share", "setting %s=%.20s ignored : %u %% taken", name, v, fallback);
  return fallback;
}
