#!/usr/bin/env python3
"""The cabinet's field devices on its simulated CAN buses, until ended by a
signal: on network 1 a servo drive on DeviceNet ("mac20/UltraDrive" of node
1), a servo drive on the drive link ("mac21/iDrive") and a remote I/O node
("mac30/Digin1".."16", "mac30/Digout1".."16"); on the second controller's
bus the pressure-regulation unit ("can2/Kolv1" of node 1).
  cabinet_peers.py <network 1 bus directory> <can1 bus directory> <peers' directory>"""
import signal
import sys
import threading

sys.path.insert(0, sys.argv[3])
import idrvpeer  # noqa: E402
from kolvpeer import KolvPeer  # noqa: E402
from udrvpeer import UltraDrive  # noqa: E402
from zovnode import ZovNode  # noqa: E402

net1, can1 = sys.argv[1], sys.argv[2]
ended = threading.Event()
for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(s, lambda *_: ended.set())
peers = [UltraDrive(net1, 20), idrvpeer.Drive(net1, 21),
         ZovNode(net1, 30, vendor=0x1234, product_code=77, product_name=b"CABIO", input_size=2,
                 output_size=2, cos_size=2, points={9: 16, 8: 16}),
         KolvPeer(can1)]
# The DeviceNet nodes answer only once their duplicate MAC id check has
# passed, as on a real bus.
for p in peers[0], peers[2]:
    if not p.check_mac():
        print("field device at MAC id %d: its MAC id is taken on the bus" % p.mac, flush=True)
        sys.exit(1)
print("field devices up: UltraDrive mac20, iDrive mac21, remote I/O mac30, Kolv1 on can1", flush=True)
while not ended.wait(1):
    pass
for p in peers:
    p.close()
