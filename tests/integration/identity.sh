#!/bin/sh
# What both programs tell of themselves and of their board, as a person and
# a peer read it:
# - one product notice line: under the logo, under the version line of the
#   start-up banner and in the telnet welcome;
# - the board serial number made from the boot loader's Ethernet address
#   00:11:22:33:44:55: bytes 3 to 6, 22334455, on the DeviceNet node's
#   banner.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the telnet client"; exit 0; }
make_work identity
tport=13195

# The telnet welcome of the node on $tport up to its closing line of stars,
# without its line ends, in $work/$1.welcome.
welcome() {
  python3 - "$tport" >"$work/$1.welcome" <<'PY' || fail "$1: no telnet welcome: $(cat "$work/$1.welcome")"
import socket, sys, time
deadline = time.monotonic() + 20
while True:
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.1)
got = b""
while got.count(b"*" * 80) < 2 and time.monotonic() < deadline:
    data = s.recv(4096)
    if not data:
        break
    got += data
s.close()
text = got.decode("latin-1").replace("\r", "")
print(text)
sys.exit(0 if text.count("*" * 80) >= 2 else 1)
PY
}

check() {
  name=$1
  start_node "$2" "$name" ETHADDRESS=00:11:22:33:44:55 ZEL_TELNET_ADDR=127.0.0.1 ZEL_TELNET_PORT=$tport
  grep -qF "$(printf '\tSerial no    : 22334455')" "$out" ||
    fail "$name: serial number: $(grep -F 'Serial no' "$out")"
  # The notice under the logo and under the version line.
  logo=$(sed -n 's/^      \*\*\* \(.*\) \*\*\*$/\1/p' "$out" | head -n 1)
  [ -n "$logo" ] || fail "$name: no notice under the logo"
  v=$(grep -n '^ZEL version ' "$out" | head -n 1 | cut -d: -f1)
  [ -n "$v" ] || fail "$name: no version line"
  [ "$(sed -n "$((v + 1))p" "$out")" = "    $logo" ] ||
    fail "$name: the banner's notice lines differ: \"$logo\", \"$(sed -n "$((v + 1))p" "$out")\""
  welcome "$name"
  grep -qxF "     $logo" "$work/$name.welcome" ||
    fail "$name: the telnet welcome has another notice line than \"$logo\": $(cat "$work/$name.welcome")"
  kill_program
}

check mirt "$mirt"
check nalb "$nalb"
echo "PASS: one notice line on the banner and the telnet welcome, board serial 22334455, on both programs"
exit 0
