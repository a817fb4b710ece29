"""Sending on the simulated CAN bus as the program's ports do
(sim/sim_canport.cpp): a frame goes to every other "*.can" socket of the
bus directory. A receiver that does not read loses frames and never holds
the sender: when its queue is full the frame for it is dropped at once;
each frame so lost is counted as that port's overrun in the file
"<socket>.lost" that the port keeps next to its socket: one 32-bit word in
the host's byte order that every sender adds 1 to in place (an atomic add on
a shared mapping), so the file keeps its 4 bytes. Only a regular file of this
user's with one link and that size is counted in, and it is opened without
waiting; anything else there (a FIFO, a link, a directory; a bare socket
without one) counts nothing. Each receiver gets a sending socket of its own,
so that frames waiting in one full queue never hold up the frames to the
others."""

import ctypes
import mmap
import os
import socket
import stat
import struct
import threading

LOST_SUFFIX = ".lost"
LOST_SIZE = 4


def _atomic_add():
    """The C library's atomic add on a 32-bit word, as the ports use it
    (None where libatomic is missing: the add is then not atomic)."""
    try:
        add = getattr(ctypes.CDLL("libatomic.so.1"), "__atomic_fetch_add_4")
    except (OSError, AttributeError):
        return None
    add.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int]
    add.restype = ctypes.c_uint32
    return add


_ADD = _atomic_add()


class LostCount:
    """A port's count of lost frames, mapped to count in; open() gives None
    when path holds no count."""

    def __init__(self, mapped):
        self._map = mapped
        self._word = ctypes.c_uint32.from_buffer(mapped)

    @staticmethod
    def open(path):
        try:
            fd = os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_NOCTTY | os.O_CLOEXEC)
        except OSError:
            return None
        try:
            st = os.fstat(fd)
            if (not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid() or st.st_nlink != 1
                    or st.st_size != LOST_SIZE):
                return None
            return LostCount(mmap.mmap(fd, LOST_SIZE, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE))
        except OSError:
            return None
        finally:
            os.close(fd)

    def add(self, n=1):
        if _ADD is not None:
            _ADD(ctypes.addressof(self._word), n, 0)
        else:
            self._word.value += n

    def close(self):
        del self._word
        self._map.close()


def lost_count(path):
    """The count in the port's count file path (the socket's path with
    ".lost"), None when there is none."""
    try:
        with open(path, "rb") as f:
            data = f.read(LOST_SIZE + 1)
    except OSError:
        return None
    return struct.unpack("=I", data)[0] if len(data) == LOST_SIZE else None


def realtime_thread():
    """Runs the calling thread under SCHED_FIFO, above the programs' own
    threads, where the machine allows it: a thread that stands in for a
    device on the bus must not be held up by a busy host past the time
    limits the node keeps for the device (a real device is not). It must
    never spin. True when it took the priority; otherwise it runs on as it
    was."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(os.sched_get_priority_max(os.SCHED_FIFO) - 1))
    except (AttributeError, OSError):
        return False
    return True


class Sender:
    def __init__(self, directory, own_name):
        self.dir = directory
        self.own = own_name
        self._peers = {}            # socket name -> [sending socket, stalled, LostCount or None]
        self._lock = threading.Lock()

    def send(self, buf):
        with self._lock:
            try:
                names = [e for e in os.listdir(self.dir) if e.endswith(".can") and e != self.own]
            except FileNotFoundError:
                return
            for gone in set(self._peers) - set(names):
                self._forget(self._peers.pop(gone))
            for name in names:
                peer = self._peers.get(name)
                if peer is None:
                    out = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                    out.setblocking(False)
                    peer = self._peers[name] = [out, False, None]
                self._send_one(peer, buf, os.path.join(self.dir, name))

    @staticmethod
    def _forget(peer):
        peer[0].close()
        if peer[2] is not None:
            peer[2].close()
            peer[2] = None

    @staticmethod
    def _send_one(peer, buf, path):
        try:
            peer[0].sendto(buf, path)
        except BlockingIOError:
            # Lost for this receiver: counted in its file, mapped while it
            # stays full.
            if not peer[1]:
                peer[1] = True
                peer[2] = LostCount.open(path + LOST_SUFFIX)
            if peer[2] is not None:
                peer[2].add()
            return
        except OSError:
            return              # a port of a process that ended
        if peer[1]:
            peer[1] = False
            if peer[2] is not None:
                peer[2].close()
                peer[2] = None

    def close(self):
        with self._lock:
            for peer in self._peers.values():
                self._forget(peer)
            self._peers.clear()
