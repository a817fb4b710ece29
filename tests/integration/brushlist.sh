#!/bin/sh
# The brush devices' table directories of zelapp-nalb (QAL 263/0) on a node
# with 120 brush devices, more than one reply holds: a client asks as for
# the device list (258/0), again from the last name while a reply ends with
# the end mark 2, and learns every device's directory once, in order.
#   $1 path of zelapp-mirt (not used), $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }
make_work brushlist

port=13199
# Each device keeps its tables in a folder of its own with a long name.
tables=brush_tables_of_the_painting_robot
{
  echo "ZEL:CFG_2.0::"
  echo "BRUSHDEVICE:"
  i=0
  while [ "$i" -lt 120 ]; do
    mkdir -p "$work/$tables$i" || fail "folder"
    printf -- '-name "itBrushList%03d" -use_file "%s%d"\n' "$i" "$tables" "$i"
    i=$((i + 1))
  done
  echo "CFG_END"
} >"$work/brushes.cfg"

start_node "$nalb" nalb ZEL_SIM_BOARD_TYPE=23 ZEL_QAL_PORT=$port
ask "cfg load brushes.cfg" "\$" 300 || fail "brush devices not loaded"
poll "zel ld" "itBrushList119" || fail "no brush devices"

cat >"$work/client.py" <<'PY'
import sys
from qalclient import Client, expect, text

c = Client(int(sys.argv[1]), timeout=5)
names, homes, after, parts = [], [], "", 0
while parts < 120:
    parts += 1
    msg = c.exchange([0xFF, 263 - 255, 0] + (text(after) if after else []))
    expect(not msg[0] & 0x80, "263/0 from %r: error %s" % (after, msg[1:].hex()))
    body = msg[1:]
    cut = len(body) > 0 and body[-1] == 2
    texts = (body[:-1] if cut else body).split(b"\0")
    expect(texts[-1] == b"", "a text without its end: %r" % body[-20:])
    texts = [t.decode() for t in texts[:-1]]
    expect(texts and len(texts) % 2 == 0, "not pairs of texts: %r" % texts[:4])
    names += texts[0::2]
    homes += texts[1::2]
    if not cut:
        break
    after = names[-1]
print("%d devices in %d replies" % (len(names), parts))
want = ["itBrushList%03d" % i for i in range(120)]
expect(names == want, "listed %d devices, not the 120 in order: %r" % (len(names), names[:3]))
expect(parts > 2, "120 devices of 50 bytes in %d replies" % parts)
want = [sys.argv[2] + str(i) for i in range(120)]
expect(homes == want, "directories: %r" % homes[:3])
print("client done")
PY
run_client "$port" "$tables"
cat "$work/client.out"
kill -0 "$pid" || fail "program ended"
echo "PASS: 120 brush devices' directories over 263/0 in parts"
