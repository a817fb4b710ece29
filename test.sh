#!/usr/bin/env bash
# Builds and runs every test inside a private network namespace: the sanitizer
# build with all unit and integration tests, the ThreadSanitizer build with
# the tests that start threads, a short run of every fuzz target (clang,
# libFuzzer), then the PowerPC cross-build with the unit tests under qemu-ppc.
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)
# Code above the OS layer locks with the OS layer's Mutex (OS/locks.h:
# priority inheritance, the checked lock order); only src/OS wraps the
# standard library's mutexes.
if grep -rnE --include='*.h' --include='*.cpp' \
    'std::(recursive_|timed_|recursive_timed_|shared_|shared_timed_)?mutex\b' src |
    grep -v '^src/OS/' | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//'; then
  echo "test.sh: a standard library mutex above src/OS (lines above): use Mutex of OS/locks.h" >&2
  exit 1
fi
. tools/setup.sh
zel_install cmake ninja-build g++ libgtest-dev libgmock-dev libfuse-dev clang libclang-rt-14-dev \
  libtsan2 g++-powerpc-linux-gnu qemu-user iproute2 util-linux sharutils fuse tshark telnet
jobs=$(nproc)
# The CPUs this command may use; scripts that pin their programs to one CPU
# take the first of them unless CTest hands them another.
cpus=$(python3 -c 'import os; print(" ".join(str(c) for c in sorted(os.sched_getaffinity(0))))')
export ZEL_IT_CPU=${cpus%% *}
# Unity builds: each target's sources compiled eight at a time as one unit,
# which shares the parsing of the common headers and the code of the
# templates they use (cmake/unity.cmake lists the files compiled alone).
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)
# Each step prints its time, so a slow step shows in the log.
step_start=$SECONDS
step_done() {
  echo "--- $1: $((SECONDS - step_start)) s"
  step_start=$SECONDS
}

echo "=== sanitizer build (x86-64, ASan + UBSan)"
# -O1 with line tables: the sanitizers' own advice, and well under half the
# compile time of -O2 -g. With the unity batches a 2-core machine builds the
# tree in about 12 minutes (35 at -O2 -g without them), and the whole test
# command takes about 42. Without NDEBUG, so the lock-order check runs.
# -foptimize-strlen, on at -O2 only, is the pass behind the warnings of
# string copies that may be cut: with it this build warns of them as the
# -O2 build of ./run.sh does, at no measurable cost.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_WERROR=ON -DZEL_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -foptimize-strlen" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -foptimize-strlen" "${unity[@]}" >/dev/null
cmake --build build/asan -j "$jobs"
step_done "sanitizer build"

# Every test runs in a network namespace of its own making: nothing a test
# sends can leave this machine. In it, a Unix datagram socket queues up to
# 256 datagrams (the namespace's own setting; the host's stays as it is), so
# that a simulated CAN controller's receive queue is as deep as a real
# controller's socket: a receiver that falls behind for a moment under load
# loses no frames, one that stops reading still does.
netns=(unshare -n)
[ "$(id -u)" -ne 0 ] && netns=(unshare -rn)
status=0
"${netns[@]}" bash -c '
  ip link set lo up && ip link set lo multicast on && echo 256 >/proc/sys/net/unix/max_dgram_qlen || exit 1
  ctest --test-dir build/asan --output-on-failure -j "$1"
' _ "$jobs" || status=1
step_done "sanitizer tests"

echo "=== ThreadSanitizer build (x86-64, the tests that start threads)"
# Only the test programs whose tests start threads and the integration
# scripts (these once with real-time priorities on one CPU, where allowed).
# A race or lock-order report fails its test; every report is kept in
# build/tsan/reports and shown here.
# -O1 with line tables only: a third less compile time, reports still name
# file and line.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_WERROR=ON -DZEL_TSAN=ON \
  -DZEL_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" "${unity[@]}" >/dev/null
cmake --build build/tsan -j "$jobs"
step_done "ThreadSanitizer build"
rm -rf build/tsan/reports && mkdir -p build/tsan/reports
# The integration scripts run one per CPU at a time, each pinned to its CPU:
# CTest hands out the CPUs this command may use, from a resource file. The
# last of them is left to the unit tests, which real-time programs on every
# CPU would starve (on one CPU, that one is used all the same).
rtcpus=$cpus
[ "${cpus% *}" != "$cpus" ] && rtcpus=${cpus% *}
{
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": ['
  sep=""
  for c in $rtcpus; do printf '%s{"id": "%s", "slots": 1}' "$sep" "$c"; sep=", "; done
  printf ']}]}\n'
} > build/tsan/cpus.json
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 \
suppressions=$top/tests/tsan.supp log_path=$top/build/tsan/reports/tsan"
"${netns[@]}" bash -c '
  ip link set lo up && ip link set lo multicast on && echo 256 >/proc/sys/net/unix/max_dgram_qlen || exit 1
  ctest --test-dir build/tsan --output-on-failure -j "$1" --resource-spec-file "$PWD/build/tsan/cpus.json"
' _ "$jobs" || status=1
if compgen -G "build/tsan/reports/tsan.*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  cat build/tsan/reports/tsan.*
  status=1
fi
unset TSAN_OPTIONS
step_done "ThreadSanitizer tests"

echo "=== fuzz build (clang, libFuzzer)"
# Only the fuzz targets and the libraries under them are built here; each
# fuzzer runs a short time over a copy of its seed corpus.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_WERROR=ON \
  -DZEL_FUZZ=ON -DZEL_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" "${unity[@]}" >/dev/null
cmake --build build/fuzz -j "$jobs" --target zel_fuzz_all
step_done "fuzz build"
"${netns[@]}" bash -c '
  ip link set lo up && ip link set lo multicast on && echo 256 >/proc/sys/net/unix/max_dgram_qlen || exit 1
  ctest --test-dir build/fuzz -L fuzz --output-on-failure -j "$1" &&
    cat build/fuzz/tests/fuzz/run/*/summary.txt
' _ "$jobs" || status=1
step_done "fuzz runs"

echo "=== PowerPC cross-build (qemu-ppc)"
gtest_prefix=$top/build/gtest-ppc/install
if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B build/gtest-ppc/build -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/powerpc-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_prefix" >/dev/null
  cmake --build build/gtest-ppc/build -j "$jobs"
  cmake --install build/gtest-ppc/build >/dev/null
fi
step_done "PowerPC googletest"
# -O1 with line tables, as the other builds: about a third less compile
# time than -O2 -g.
cmake -S . -B build/ppc -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/powerpc-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_WERROR=ON -DZEL_PLATFORM=board -DZEL_BENCH=OFF -DZEL_FUSE=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" "${unity[@]}" >/dev/null
cmake --build build/ppc -j "$jobs"
step_done "PowerPC build"
"${netns[@]}" bash -c '
  ip link set lo up && ip link set lo multicast on && echo 256 >/proc/sys/net/unix/max_dgram_qlen || exit 1
  ZEL_UNDER_QEMU=1 GTEST_DEATH_TEST_STYLE=fast ctest --test-dir build/ppc --output-on-failure -j "$1" --timeout 240
' _ "$jobs" || status=1
step_done "PowerPC tests"

# The failures of every stage once more at the end, where a short view of
# the log shows them: first the last lines each failed test printed (why it
# failed), then the list.
for b in asan tsan fuzz ppc; do
  f=build/$b/Testing/Temporary/LastTestsFailed.log
  [ -s "$f" ] || continue
  cut -d: -f2- "$f" | while IFS= read -r t; do
    echo "--- the end of what $t printed (build/$b):"
    awk -v t="$t" '
      $0 ~ "^[0-9]+/[0-9]+ Testing: " && substr($0, index($0, ": ") + 2) == t { on = 1; n = 0; next }
      on && /^<end of output>$/ { on = 0 }
      on { l[n++] = $0 }
      END {
        # A googletest failure names its check well above the end.
        for (i = 0; i < n && shown < 12; i++)
          if (l[i] ~ /: Failure$/) for (j = i; j < n && j < i + 4; j++) { print "  " l[j]; shown++ }
        if (shown) print "  ..."
        for (i = (n > 15 ? n - 15 : 0); i < n; i++) print "  " l[i]
      }
    ' "build/$b/Testing/Temporary/LastTest.log" 2>/dev/null || true
  done
done
for b in asan tsan fuzz ppc; do
  f=build/$b/Testing/Temporary/LastTestsFailed.log
  [ -s "$f" ] && { echo "failed in build/$b:"; sed 's/^/  /' "$f"; }
done
[ "$status" = 0 ] || echo "test.sh: FAILED (see the stages above)"
exit $status
