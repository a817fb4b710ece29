// An index table of 10,000 lines: how long a reload takes, and how long a
// regulator look-up waits at worst while the table is rewritten and
// reloaded again and again on another thread. Look-ups are measured by key
// (find_item under the read lock) and through the index-table curve (which
// searches the points in file order); each is also measured without
// reloads for comparison.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Zel4/Dev/zelpath.h"
#include "lib/core/sys/filestamp.h"
#include "Zel4/Sup/indextable.h"
#include "bench_common.h"

namespace {

constexpr int kLines = 10000;
constexpr int kReloads = 200;
std::string gIndexDir;

dstr Hook(ZelPath::Path kind) { return dstr(kind == ZelPath::IndexTables ? gIndexDir.c_str() : ""); }

double NowNs() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string TableText(int variant) {
  std::string text;
  char line[64];
  for (int k = 0; k < kLines; ++k) {
    snprintf(line, sizeof line, "%d,%d.%d\n", k, k * 3 + variant, variant);
    text += line;
  }
  return text;
}

struct Waits {
  std::vector<double> ns;
};

// Look-ups in a loop until stop; each one's duration.
// The buffer is touched beforehand, so no page fault is measured.
template <class F>
void LookUps(std::atomic<bool>& stop, Waits& w, F lookUp) {
  std::vector<double> ns(10000000, 0.0);
  size_t n = 0;
  int k = 0;
  while (!stop.load(std::memory_order_relaxed) && n < ns.size()) {
    double t0 = NowNs();
    lookUp(k);
    ns[n++] = NowNs() - t0;
    k = (k + 7919) % kLines;
    if (n % 64 == 0) std::this_thread::yield();
  }
  ns.resize(n);
  w.ns.swap(ns);
}

void Report(const char* what, Waits const& w) {
  printf("  %-44s n=%7zu  p50 %8.2f us  p99 %8.2f us  max %9.2f us\n", what, w.ns.size(),
         bench::Percentile(w.ns, 0.5) / 1e3, bench::Percentile(w.ns, 0.99) / 1e3,
         bench::Percentile(w.ns, 1.0) / 1e3);
}

// One run: look-ups of the given kind on a second thread, with or without
// reloads on this thread.
template <class F>
void Run(IndexCurve& c, const char* what, bool reload, F lookUp, std::vector<double>* reloadNs) {
  std::atomic<bool> stop{false};
  Waits w;
  std::thread regulator([&] { LookUps(stop, w, lookUp); });
  std::string texts[2] = {TableText(0), TableText(1)};
  std::string path = c.GetFileName();
  if (reload) {
    for (int i = 0; i < kReloads; ++i) {
      std::string const& t = texts[i % 2];
      double t0 = NowNs();
      ReplaceFile(path.c_str(), t.data(), t.size());
      double t1 = NowNs();
      c.Table().reload_file();
      if (reloadNs) reloadNs->push_back(NowNs() - t1);
      (void)t0;
    }
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stop = true;
  regulator.join();
  if (what) Report(what, w);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench_index_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  gIndexDir = std::string(tmpl) + "/index/";
  mkdir(gIndexDir.c_str(), 0755);
  ZelPath::CreatePathHook(Hook);
  std::string first = TableText(0);
  ReplaceFile((gIndexDir + "big.txt").c_str(), first.data(), first.size());

  {
    IndexCurve c("big.txt", IndexCurve::kPassThrough, 0.0, true);
    printf("index table of %d lines, %d reloads (file replaced, then reloaded)\n", c.Table().Count(), kReloads);
    auto byKey = [&](int k) {
      auto g = c.Table().ReadLock();
      volatile void* d = c.Table().find_item(k);
      (void)d;
    };
    auto byCurve = [&](int k) {
      volatile double v = c.LookUp(k);
      (void)v;
    };
    auto reloads = [](std::vector<double> const& ns) {
      printf("  reload of %d lines: p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", kLines,
             bench::Percentile(ns, 0.5) / 1e6, bench::Percentile(ns, 0.99) / 1e6,
             bench::Percentile(ns, 1.0) / 1e6);
    };
    std::vector<double> quiet;
    Run(c, nullptr, true, [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
        &quiet);
    printf("  reloads alone:\n");
    reloads(quiet);
    std::vector<double> busy1, busy2;
    Run(c, "find_item, no reloads", false, byKey, nullptr);
    Run(c, "find_item, during reloads", true, byKey, &busy1);
    reloads(busy1);
    Run(c, "IndexCurve::LookUp, no reloads", false, byCurve, nullptr);
    Run(c, "IndexCurve::LookUp, during reloads", true, byCurve, &busy2);
    reloads(busy2);
  }
  ZelPath::CreatePathHook(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
