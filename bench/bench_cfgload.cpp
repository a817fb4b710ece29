// Configuration load time of a large file: 10,000 object lines of a type
// that reads a few number, text and flag attributes, against reading the
// same bytes from the file line by line; the dump of the loaded objects;
// and the peak memory the load adds. Then how the work grows with the input:
// one object continued over n and 4n physical lines, and the dump of n and
// 4n objects of a template type; the time at 4n over the time at n is about
// 4 when the work is linear (16 when it is quadratic). Last, a load of n and
// 10n process devices (VARIABLEDEVICE entries, names in ascending order as a
// generated file has them) into the device registry, and their removal in
// reverse order; the time at 10n over the time at n is about 10 when the
// work is linear. The sizes may be given as arguments:
// bench_cfgload [continuation lines [objects [devices]]].
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Zel4/Dev/Logic/logicdev.h"
#include "Zel4/Dev/zeldevice.h"
#include "bench_common.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/cfg/cfgtemplates.h"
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

// Takes a whole line of any length: the name, then every token as a part.
class ChainType : public CfgTypeBase {
 public:
  ChainType() : CfgTypeBase("CHAIN") {}
  unsigned InstanceCount() override { return 0; }
  bool GetInstanceName(unsigned, dstr*) override { return false; }
  bool CreateInstance() override {
    CfgToken* t = CurrentTokens();
    while (t->Count() > 0) {
      (*t)[0].Remove();
      ++parts;
    }
    return true;
  }
  unsigned long parts = 0;
};

// Objects of a template type, as the device classes keep them.
struct Tag {
  explicit Tag(dstr n, int32_t v) : name(n), value(v) {}
  char const* Name() const { return name.c_str(); }
  dstr name;
  int32_t value;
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

template <>
const char* const CfgType<Tag>::TypeName = "TAG";
template <>
Tag* CfgType<Tag>::Create() const {
  CfgToken* t = CurrentTokens();
  int32_t v = GetLong("Value");
  if (t->Count() == 0) return nullptr;
  Tag* tag = new Tag((*t)[0].Text(), v);
  (*t)[0].Remove();
  return tag;
}
template <>
bool CfgType<Tag>::Recall(Tag* obj) const {
  PutLong("Value", obj->value);
  return true;
}

namespace {

// Load time of one object continued over lines physical lines.
double ContinuedLoad(ChainType& chain, unsigned lines) {
  std::string text = "BENCH:CFG_1.0::\nCHAIN:\nLONG_OBJECT \\\n";
  for (unsigned i = 0; i < lines; ++i) text += "  part" + std::to_string(i) + " \\\n";
  text += "  last\nCFG_END\n";
  FILE* in = fmemopen(text.data(), text.size(), "r");
  chain.parts = 0;
  auto t0 = std::chrono::steady_clock::now();
  int n = CfgDomain::Scan("chain.cfg", in, nullptr);
  double s = Seconds(std::chrono::steady_clock::now() - t0);
  fclose(in);
  if (n != 1 || chain.parts != lines + 2) {
    fprintf(stderr, "continued load gave %d objects, %lu parts\n", n, chain.parts);
    exit(1);
  }
  return s;
}

// Dump time of objects objects of a template type (made by a load first).
double TemplateDump(CfgType<Tag>& tags, unsigned objects) {
  (void)tags;
  std::string text = "TAGS:CFG_1.0::\nTAG:\n";
  for (unsigned i = 0; i < objects; ++i) text += "T" + std::to_string(i) + " -Value " + std::to_string(i) + "\n";
  text += "CFG_END\n";
  FILE* in = fmemopen(text.data(), text.size(), "r");
  int n = CfgDomain::Scan("tags.cfg", in, nullptr);
  fclose(in);
  FILE* out = fopen("/dev/null", "w");
  auto t0 = std::chrono::steady_clock::now();
  bool ok = CfgDomain::Dump(out, "TAGS", nullptr, nullptr);
  double s = Seconds(std::chrono::steady_clock::now() - t0);
  fclose(out);
  if (n < 0 || !ok) {
    fprintf(stderr, "template load gave %d, dump %s\n", n, ok ? "ok" : "failed");
    exit(1);
  }
  return s;
}

// Loads devices VARIABLEDEVICE entries into the registry, then removes them
// (last made first); returns the load and the removal time in s.
std::pair<double, double> DeviceLoad(unsigned devices) {
  CfgDomain devDomain("DEVS", 1, 0);
  CfgType<VariableDevice> vars;
  devDomain.AddType(&vars);
  std::string text = "DEVS:CFG_1.0::\nVARIABLEDEVICE:\n";
  char line[64];
  for (unsigned i = 0; i < devices; ++i) {
    std::snprintf(line, sizeof line, "-name \"Plant_Var%06u\" -unit %u\n", i, 1 + i % 100);
    text += line;
  }
  text += "CFG_END\n";
  FILE* in = fmemopen(text.data(), text.size(), "r");
  auto t0 = std::chrono::steady_clock::now();
  int n = CfgDomain::Scan("devs.cfg", in, nullptr);
  double load = Seconds(std::chrono::steady_clock::now() - t0);
  fclose(in);
  if (n != static_cast<int>(devices)) {
    fprintf(stderr, "device load created %d devices, expected %u\n", n, devices);
    exit(1);
  }
  std::vector<VariableDevice*> made;
  for (unsigned i = 0; VariableDevice* d = vars.Instance(i); ++i) made.push_back(d);
  t0 = std::chrono::steady_clock::now();
  for (auto it = made.rbegin(); it != made.rend(); ++it) ZelDevice::Destroy(*it);
  double remove = Seconds(std::chrono::steady_clock::now() - t0);
  return {load, remove};
}

}  // namespace

int main(int argc, char** argv) {
  unsigned const lines = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 16000;
  unsigned const objects = argc > 2 ? static_cast<unsigned>(atoi(argv[2])) : 100000;
  unsigned const devices = argc > 3 ? static_cast<unsigned>(atoi(argv[3])) : 2000;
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

  ChainType chain;
  domain.AddType(&chain);
  double c1 = ContinuedLoad(chain, lines), c4 = ContinuedLoad(chain, 4 * lines);
  printf("one object continued over n lines: n = %u %9.3f ms, 4n = %u %9.3f ms, ratio %.1f\n", lines,
         c1 * 1e3, 4 * lines, c4 * 1e3, c4 / c1);

  // Each size in a domain of its own, so that the second starts empty.
  double d1 = 0, d4 = 0;
  {
    CfgDomain tagDomain("TAGS", 1, 0);
    CfgType<Tag> tags;
    tagDomain.AddType(&tags);
    d1 = TemplateDump(tags, objects);
  }
  {
    CfgDomain tagDomain("TAGS", 1, 0);
    CfgType<Tag> tags;
    tagDomain.AddType(&tags);
    d4 = TemplateDump(tags, 4 * objects);
  }
  printf("dump of n template objects       : n = %u %9.3f ms, 4n = %u %9.3f ms, ratio %.1f\n", objects,
         d1 * 1e3, 4 * objects, d4 * 1e3, d4 / d1);

  auto dv1 = DeviceLoad(devices);
  auto dv10 = DeviceLoad(10 * devices);
  printf("load of n devices (registry)     : n = %u %9.3f ms, 10n = %u %9.3f ms, ratio %.1f\n", devices,
         dv1.first * 1e3, 10 * devices, dv10.first * 1e3, dv10.first / dv1.first);
  printf("removal of n devices (registry)  : n = %u %9.3f ms, 10n = %u %9.3f ms, ratio %.1f\n", devices,
         dv1.second * 1e3, 10 * devices, dv10.second * 1e3, dv10.second / dv1.second);
  return 0;
}
