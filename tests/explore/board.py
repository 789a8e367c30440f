"""A fresh emulated board with its own System V keys, its card prepared as
the factory does, and the recorder on it."""
import os
import shutil
import signal
import subprocess
import time

import ipc


class Board:
    def __init__(self, build, folder, key_base):
        self.build = os.path.realpath(build)
        self.folder = os.path.realpath(folder)
        self.root = os.path.join(self.folder, "zel-root")
        self.logs = os.path.join(self.folder, "logs")
        self.videos = os.path.join(self.folder, "videos")
        self.recorder = None
        self.env = dict(os.environ)
        self.env.update({
            "ZEL_BOARD_ROOT": self.root,
            "ZEL_IPC_STATUS_KEY": str(key_base),
            "ZEL_IPC_REQUEST_KEY": str(key_base + 1),
            "ZEL_IPC_REPLY_KEY": str(key_base + 2),
            "ZEL_IPC_REMOVE_AT_EXIT": "1",
            "ZEL_FONT_DIR": os.path.join(self.build, "recorder/app/font"),
        })
        self.link = ipc.Link(key_base + 1, key_base + 2, key_base)

    def card_checked(self):
        try:
            with open(os.path.join(self.root, ".board/ttyprintk.log"), errors="replace") as f:
                return "@@@@ [MKFS CHECK FINISH]" in f.read()
        except OSError:
            return False

    def tool(self, name):
        return os.path.join(self.build, "tools/bench", name)

    def fresh(self, partition_units=500):
        shutil.rmtree(self.folder, ignore_errors=True)
        for d in (self.root, self.logs, self.videos):
            os.makedirs(d)
        with open(os.path.join(self.logs, "card-prepare.log"), "w") as err:
            rc = subprocess.run([self.tool("zel_card"), "prepare", "-p", str(partition_units)],
                                env=self.env, stdout=err, stderr=err).returncode
        if rc != 0:
            raise RuntimeError("card preparation failed (see %s)" % err.name)

    def start(self):
        self.out = open(os.path.join(self.logs, "recorder.out"), "w")
        self.err = open(os.path.join(self.logs, "recorder.err"), "w")
        self.recorder = subprocess.Popen([os.path.join(self.build, "recorder/app/recorder")],
                                         env=self.env, stdout=self.out, stderr=self.err)
        deadline = time.monotonic() + 30
        while not (self.log_has("QRX_SetModelInfo") and self.log_has("SD Mount Finish")):
            if not self.running():
                raise RuntimeError("the recorder ended during its start")
            if time.monotonic() > deadline:
                raise RuntimeError("the recorder did not come up within 30 s")
            time.sleep(0.1)
        while not self.card_checked():
            if not self.running():
                raise RuntimeError("the recorder ended during its card check")
            if time.monotonic() > deadline:
                raise RuntimeError("the card check did not end within 30 s")
            time.sleep(0.1)
        while not self.link.attach():
            if time.monotonic() > deadline:
                raise RuntimeError("the recorder's queues did not appear")
            time.sleep(0.1)

    def log_text(self, which="recorder.out"):
        try:
            with open(os.path.join(self.logs, which), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_has(self, text, which="recorder.out"):
        return text in self.log_text(which)

    def running(self):
        return self.recorder is not None and self.recorder.poll() is None

    def signal(self, sig=signal.SIGTERM):
        if self.running():
            self.recorder.send_signal(sig)

    def wait_end(self, seconds):
        try:
            return self.recorder.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.running():
            self.recorder.kill()
            self.recorder.wait()

    def records(self):
        """(zone, name, seconds) of every record in the store."""
        out = subprocess.run([self.tool("zel_card"), "list"], env=self.env, capture_output=True,
                             text=True, timeout=120)
        records = []
        for line in out.stdout.splitlines():
            words = line.split()
            if len(words) >= 4 and words[0] == "zone":
                records.append((int(words[1]), words[2], int(words[3])))
        return records

    def export(self, zone, name, channel):
        path = os.path.join(self.videos, "%d_%s_ch%d.h264" % (zone, name, channel))
        rc = subprocess.run([self.tool("zel_card"), "export", str(zone), name, str(channel), path],
                            env=self.env, capture_output=True, timeout=120).returncode
        return path if rc == 0 and os.path.getsize(path) > 0 else None
