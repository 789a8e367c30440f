"""A fresh emulated board with its own System V keys, its card prepared as
the factory does (the bench tool), and the recorder on it. What the
recorder stored is read from the card image by card.py, not by the
programs' own store code."""
import os
import shutil
import signal
import subprocess
import time

import card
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
            "ZEL_BOARD_HOOKS": "1",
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

    def start(self, again=False, no_card=False):
        """Starts the recorder; again: once more on the same card after a
        power cut, with no hooks (the board's state is the new power-on's);
        no_card: the slot is empty, so no card check is waited for."""
        self.out_name = "recorder2.out" if again else "recorder.out"
        self.out = open(os.path.join(self.logs, self.out_name), "w")
        self.err = open(os.path.join(self.logs, "recorder2.err" if again else "recorder.err"), "w")
        env = dict(self.env)
        if again:
            env.pop("ZEL_BOARD_HOOKS", None)
            self.link = ipc.Link(self.link.request_key, self.link.reply_key, self.link.status_key)
        self.recorder = subprocess.Popen([os.path.join(self.build, "recorder/app/recorder")],
                                         env=env, stdout=self.out, stderr=self.err)
        deadline = time.monotonic() + 30
        if no_card:
            while not self.link.attach():
                if not self.running():
                    raise RuntimeError("the recorder ended during its start without a card")
                if time.monotonic() > deadline:
                    raise RuntimeError("the recorder's queues did not appear without a card")
                time.sleep(0.1)
            time.sleep(2.0)     # its threads come up
            return
        while not (self.log_has("QRX_SetModelInfo", self.out_name) and self.log_has("SD Mount Finish", self.out_name)):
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

    # ---- the board's hooks, applied inside the recorder's process
    def hooks_path(self):
        return os.path.join(self.root, ".board/hooks")

    def preset_hooks(self, lines):
        """Hooks the board applies before the recorder's first device open."""
        os.makedirs(os.path.dirname(self.hooks_path()), exist_ok=True)
        with open(self.hooks_path(), "a") as f:
            for line in lines:
                f.write(line + "\n")

    def hook(self, line, timeout=2.0):
        """Asks the board for a hook; True once the board did it."""
        try:
            with open(self.hooks_path()) as f:
                n = sum(1 for _ in f) + 1
        except OSError:
            n = 1
        with open(self.hooks_path(), "a") as f:
            f.write(line + "\n")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(self.hooks_path() + ".done") as f:
                    if str(n) in f.read().split():
                        return True
            except OSError:
                pass
            time.sleep(0.005)
        return False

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

    def card_image(self):
        return os.path.join(self.root, ".board/mmcblk0.img")

    def store(self, zones=(0, 1, 2, 3)):
        """Every record on the card, read from its image (card.py), oldest
        first; [] when the image cannot be read."""
        try:
            c = card.Card(self.card_image())
        except OSError:
            return []
        try:
            return c.records(zones)
        finally:
            c.close()
