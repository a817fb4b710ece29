# Installs the Debian packages that building and testing need (sourced by
# run.sh and test.sh). Usage: zel_install pkg...
zel_install() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq || true
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

# Configures build/run and builds target $2 there, one build of build/run at
# a time (run.sh and demo/cabinet.sh both build there), showing the build's
# progress and errors; $1 names the caller in its messages. Ends the caller
# when configuring or building fails.
zel_build_run() {
  mkdir -p build/run
  exec 8>build/run/build.lock
  flock -n 8 || { echo "$1: waiting for another build in build/run ..."; flock 8; }
  if ! cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_TESTS=OFF -DZEL_BENCH=OFF \
      >build/run/configure.log 2>&1; then
    cat build/run/configure.log >&2
    echo "$1: configuring build/run failed (above; build/run/configure.log)" >&2
    exit 1
  fi
  echo "$1: building $2 in build/run (the first build takes a few minutes)"
  if ! cmake --build build/run --target "$2"; then
    echo "$1: the build of $2 failed (the compiler's errors are above)" >&2
    exit 1
  fi
  exec 8>&-
}
