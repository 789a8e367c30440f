"""The controller's side of the recorder's System V link, spoken with libc
through ctypes: command lines go out on the request queue without waiting,
result codes are collected from the reply queue as they come, and the shared
status block is read word by word. Only the wire layouts of the link are
used here, none of the programs' code."""
import ctypes
import ctypes.util
import struct
import time

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
_libc.msgrcv.restype = ctypes.c_ssize_t
_libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmat.restype = ctypes.c_void_p
_libc.shmdt.argtypes = [ctypes.c_void_p]

IPC_NOWAIT = 0o4000
SHM_RDONLY = 0o10000
COMMAND_BODY = 108  # code, length and a 100-byte text
REPLY_BODY = 12     # code, length, value
STATUS_SIZE = 288

# The result code each answered command line comes back with.
ANSWER_CODES = {"on": 1, "off": 2, "close": 3, "open": 4, "vbitrate": 5, "rescan": 6,
                "mreconf": 7, "motion": 8, "event": 10, "user": 10, "fps": 13}
CAMERA_REPORT = 12


def free_key_base(start):
    """The first base from start on (in steps of 8) whose three keys no
    queue or block uses yet, so that no other recorder on this machine
    reads our commands."""
    base = start
    while True:
        used = (_libc.shmget(base, 0, 0) >= 0 or _libc.msgget(base + 1, 0) >= 0
                or _libc.msgget(base + 2, 0) >= 0)
        if not used:
            return base
        base += 8


class Link:
    def __init__(self, request_key, reply_key, status_key):
        self.request_key, self.reply_key, self.status_key = request_key, reply_key, status_key
        self.request = self.reply = -1

    def attach(self):
        self.request = _libc.msgget(self.request_key, 0)
        self.reply = _libc.msgget(self.reply_key, 0)
        return self.request >= 0 and self.reply >= 0

    def send(self, line):
        text = line.encode()[:100]
        buf = struct.pack("@lii100s", 1, 0, len(text), text)
        rc = _libc.msgsnd(self.request, buf, COMMAND_BODY, IPC_NOWAIT)
        return rc == 0

    def replies(self):
        """Every reply waiting now, as (code, value)."""
        out = []
        buf = ctypes.create_string_buffer(ctypes.sizeof(ctypes.c_long) + REPLY_BODY + 8)
        while True:
            n = _libc.msgrcv(self.reply, buf, REPLY_BODY, 0, IPC_NOWAIT)
            if n != REPLY_BODY:
                return out
            _, code, _, value = struct.unpack_from("@liii", buf.raw)
            out.append((code, value))

    def status(self):
        """The status block's words the judge reads, or None without a block."""
        sid = _libc.shmget(self.status_key, 0, 0)
        if sid < 0:
            return None
        at = _libc.shmat(sid, None, SHM_RDONLY)
        if at in (None, ctypes.c_void_p(-1).value):
            return None
        try:
            raw = ctypes.string_at(at, STATUS_SIZE)
        finally:
            _libc.shmdt(at)
        path = raw[32:160].split(b"\0", 1)[0].decode(errors="replace")
        return {"rec_path": path,
                "gps_letter": struct.unpack_from("<i", raw, 0)[0],
                "recording_type": struct.unpack_from("<i", raw, 16)[0],
                "channels": struct.unpack_from("<i", raw, 8)[0],
                "signal": struct.unpack_from("<i", raw, 280)[0],
                "pictures_lost": struct.unpack_from("<i", raw, 180)[0]}


def now():
    return time.monotonic()
