// Device registry with 10,000 devices: cost of creating them all, and of
// FindExisting against a std::map look-up of the same names by their
// upper-case form, measured side by side in one run. The map is timed twice:
// with the names upper-cased beforehand (only the tree search is timed) and
// upper-casing each name as FindExisting must.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Zel4/Dev/zeldevice.h"
#include "bench_common.h"
#include "lib/core/lang/lang_str.h"

namespace {

constexpr int kDevices = 10000;
constexpr int kRounds = 5;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  // Names as a plant has them: network channels and configured devices, in
  // the scattered order in which configuration files create them.
  std::vector<std::string> names;
  names.reserve(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    char buf[48];
    if (i % 2 == 0)
      std::snprintf(buf, sizeof buf, "can%d/mac%d/DigOut%d", 1 + i % 2, (i / 2) % 64, i);
    else
      std::snprintf(buf, sizeof buf, "Robot%d_Valve%d", i % 17, i);
    names.emplace_back(buf);
  }
  std::mt19937 rng(12345);
  std::shuffle(names.begin(), names.end(), rng);

  // Creation.
  std::vector<ZelDevice*> devs;
  devs.reserve(kDevices);
  auto t0 = std::chrono::steady_clock::now();
  for (std::string const& n : names) devs.push_back(ZelDevice::Make<ZelDevice>(dstr(n.c_str()), false, 3, 2));
  double const createReg = Seconds(t0);

  std::map<std::string, ZelDevice*> map;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kDevices; ++i) map.emplace(Upper(names[i]), devs[i]);
  double const createMap = Seconds(t0);

  // Look-ups of every name in a fresh random order, rounds interleaved so
  // both see the same machine load.
  std::vector<double> reg, mp, mpFold;
  size_t misses = 0;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<std::string> order = names;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::string> upper;
    upper.reserve(order.size());
    for (std::string const& n : order) upper.push_back(Upper(n));
    t0 = std::chrono::steady_clock::now();
    for (std::string const& n : order) misses += ZelDevice::FindExisting(n.c_str()) == nullptr;
    reg.push_back(Seconds(t0) / kDevices);
    t0 = std::chrono::steady_clock::now();
    for (std::string const& u : upper) misses += map.find(u) == map.end();
    mp.push_back(Seconds(t0) / kDevices);
    t0 = std::chrono::steady_clock::now();
    for (std::string const& n : order) misses += map.find(Upper(n)) == map.end();
    mpFold.push_back(Seconds(t0) / kDevices);
  }

  double const regMed = bench::Percentile(reg, 0.5);
  double const mapMed = bench::Percentile(mp, 0.5);
  double const foldMed = bench::Percentile(mpFold, 0.5);
  std::printf("registry of %d devices (%d rounds, median)\n", kDevices, kRounds);
  std::printf("  create all : registry %.1f ms, std::map %.1f ms, ratio %.1f\n", createReg * 1e3,
              createMap * 1e3, createReg / createMap);
  std::printf("  FindExisting %.3f us, std::map find %.3f us (upper-case key given), ratio %.2f\n",
              regMed * 1e6, mapMed * 1e6, regMed / mapMed);
  std::printf("  FindExisting %.3f us, std::map find %.3f us (upper-casing the name), ratio %.2f\n",
              regMed * 1e6, foldMed * 1e6, regMed / foldMed);
  if (misses != 0) std::printf("  ERROR: %zu names not found\n", misses);

  for (ZelDevice* d : devs) ZelDevice::Destroy(d);
  return misses == 0 ? 0 : 1;
}
