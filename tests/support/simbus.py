"""Sending on the simulated CAN bus as the program's ports do
(sim/sim_canport.cpp): a frame goes to every other "*.can" socket of the
bus directory. A receiver that does not read loses frames and never holds
the sender: when its queue is full the frame for it is dropped at once;
each frame so lost is counted as that port's overrun, one byte appended to
the file "<socket>.lost" that the port keeps next to its socket (a bare
socket without one counts nothing). Each receiver gets a sending socket of
its own, so that frames waiting in one full queue never hold up the frames
to the others."""

import os
import socket
import threading


class Sender:
    def __init__(self, directory, own_name):
        self.dir = directory
        self.own = own_name
        self._peers = {}            # socket name -> [sending socket, stalled]
        self._lock = threading.Lock()

    def send(self, buf):
        with self._lock:
            try:
                names = [e for e in os.listdir(self.dir) if e.endswith(".can") and e != self.own]
            except FileNotFoundError:
                return
            for gone in set(self._peers) - set(names):
                self._peers.pop(gone)[0].close()
            for name in names:
                peer = self._peers.get(name)
                if peer is None:
                    out = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                    out.setblocking(False)
                    peer = self._peers[name] = [out, False]
                self._send_one(peer, buf, os.path.join(self.dir, name))

    @staticmethod
    def _send_one(peer, buf, path):
        try:
            peer[0].sendto(buf, path)
            peer[1] = False
            return
        except BlockingIOError:
            peer[1] = True
        except OSError:
            return              # a port of a process that ended
        try:
            fd = os.open(path + ".lost", os.O_WRONLY | os.O_APPEND)
        except OSError:
            return
        try:
            os.write(fd, b"\1")
        finally:
            os.close(fd)

    def close(self):
        with self._lock:
            for out, _ in self._peers.values():
                out.close()
            self._peers.clear()
