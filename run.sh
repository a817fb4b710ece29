#!/usr/bin/env bash
# Builds and starts a program on a simulated board with the demo data
# directory; the console shell is this terminal.
#   ./run.sh [--nalb] [--board-type N] [--macid N]
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)
. tools/setup.sh
zel_install cmake ninja-build g++ libgtest-dev libgmock-dev libfuse-dev fuse

app=zelapp-mirt
while [ $# -gt 0 ]; do
  case "$1" in
    --nalb) app=zelapp-nalb; export ZEL_SIM_BOARD_TYPE=${ZEL_SIM_BOARD_TYPE:-23} ;;
    --mirt) app=zelapp-mirt ;;
    --board-type) export ZEL_SIM_BOARD_TYPE="$2"; shift ;;
    --macid) export ZEL_SIM_MACID="$2"; shift ;;
    *) echo "usage: $0 [--mirt|--nalb] [--board-type N] [--macid N]" >&2; exit 2 ;;
  esac
  shift
done

cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_TESTS=OFF -DZEL_BENCH=OFF >/dev/null
cmake --build build/run --target "$app" >/dev/null
mkdir -p build/run/node
cp -rn demo/. build/run/node/ 2>/dev/null || true
cd build/run/node
exec "$top/build/run/src/ZelApp/$app"
