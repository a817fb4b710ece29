// Configuration load time of a large file: 10,000 object lines of a type
// that reads a few number, text and flag attributes, against reading the
// same bytes from the file line by line; the dump of the loaded objects;
// and the peak memory the load adds.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/cfg/cfgtype.h"

namespace {

constexpr int kObjects = 10000;
constexpr int kRounds = 7;

struct Valve {
  dstr name;
  int32_t port = 0;
  int32_t delay = 0;
  float gain = 0;
  float offset = 0;
  dstr unit;
  bool inverted = false;
};

class ValveType : public CfgTypeBase {
 public:
  ValveType() : CfgTypeBase("VALVE") {}
  unsigned InstanceCount() override { return static_cast<unsigned>(valves.size()); }
  bool GetInstanceName(unsigned i, dstr* n) override {
    if (i >= valves.size()) return false;
    *n = valves[i].name;
    return true;
  }
  bool CreateInstance() override {
    Valve v;
    v.port = GetLong("Port");
    v.delay = GetLong("Delay");
    v.gain = GetFloat("Gain");
    v.offset = GetFloat("Offset");
    v.unit = GetString("Unit");
    v.inverted = GetBool("Inverted");
    CfgToken* t = CurrentTokens();
    if (t->Count() == 0) return false;
    v.name = (*t)[0].Text();
    (*t)[0].Remove();
    valves.push_back(v);
    return true;
  }
  bool RecallInstance(unsigned i) override {
    Valve const& v = valves[i];
    CurrentTokens()->Add(v.name, 1, 0);
    PutLong("Port", v.port);
    PutLong("Delay", v.delay);
    PutFloat("Gain", v.gain);
    PutFloat("Offset", v.offset);
    PutString("Unit", v.unit);
    PutBool("Inverted", v.inverted);
    return true;
  }
  std::vector<Valve> valves;
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long MaxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main() {
  CfgDomain domain("BENCH", 1, 0);
  ValveType type;
  domain.AddType(&type);

  char path[] = "/tmp/zel_bench_cfg_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    perror("mkstemp");
    return 1;
  }
  FILE* f = fdopen(fd, "w");
  fprintf(f, "BENCH:CFG_1.0::\n\n# generated\nVALVE:\n");
  for (int i = 0; i < kObjects; ++i)
    fprintf(f, "  Valve_%05d -Port %d -Delay %d -Gain %g -Offset %g -Unit \"bar g\"%s\n", i, i % 64,
            (i * 7) % 500, 1.0 + i * 0.001, 0.25 * (i % 9) - 1.0, i % 3 == 0 ? " -Inverted" : "");
  fprintf(f, "CFG_END\n");
  long bytes = ftell(f);
  fclose(f);

  std::vector<double> readT, loadT, dumpT;
  long rssBefore = MaxRssKb(), rssAfter = rssBefore;
  std::vector<char> line(CfgDomain::kMaxLine + 2);
  for (int round = 0; round < kRounds; ++round) {
    // The same bytes, read line by line as the loader reads them.
    FILE* in = fopen(path, "r");
    auto t0 = std::chrono::steady_clock::now();
    unsigned long sum = 0;
    while (fgets(line.data(), static_cast<int>(line.size()), in) != nullptr) sum += line[0];
    readT.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    fclose(in);
    asm volatile("" : : "r"(sum));

    type.valves.clear();
    in = fopen(path, "r");
    t0 = std::chrono::steady_clock::now();
    int n = CfgDomain::Scan(path, in, nullptr);
    loadT.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    fclose(in);
    if (n != kObjects) {
      fprintf(stderr, "load created %d objects, expected %d\n", n, kObjects);
      return 1;
    }
    if (round == 0) rssAfter = MaxRssKb();

    FILE* out = fopen("/dev/null", "w");
    t0 = std::chrono::steady_clock::now();
    bool ok = CfgDomain::Dump(out, "BENCH", nullptr, nullptr);
    dumpT.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    fclose(out);
    if (!ok) {
      fprintf(stderr, "dump failed\n");
      return 1;
    }
  }
  unlink(path);

  double r = bench::Percentile(readT, 0.5), l = bench::Percentile(loadT, 0.5),
         d = bench::Percentile(dumpT, 0.5);
  printf("configuration load: %d object lines, %ld bytes, median of %d rounds\n", kObjects, bytes,
         kRounds);
  printf("  read lines only : %9.3f ms\n", r * 1e3);
  printf("  load (Scan)     : %9.3f ms  (%.1f us per object, %.1fx reading)\n", l * 1e3,
         l * 1e6 / kObjects, l / r);
  printf("  dump            : %9.3f ms  (%.1f us per object)\n", d * 1e3, d * 1e6 / kObjects);
  printf("  peak memory     : %ld kB before, %ld kB after the first load (+%ld kB)\n", rssBefore,
         rssAfter, rssAfter - rssBefore);
  return 0;
}
