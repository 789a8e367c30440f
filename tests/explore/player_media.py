"""What the player is given and what leaves it, read without its code.

Given: recordings made by the recorder on an emulated board (two cameras,
each picture stamped with its camera's frame number; the microphone's test
signal beside them), an MP4 made by ffmpeg whose pictures carry the same
stamp, and a sound-only file. Read back: the display's dump (the panel, turned,
with the picture scaled into it) as (wall time, camera, frame) and the
speaker's WAV file as (wall time of each period, the test-signal sample it
begins with)."""
import json
import os
import subprocess
import time

import numpy as np

import ipc
import stamp

CAMERA_FPS = 30
MIC_RATE = 8000
FF_FPS = 25
FF_CAMERA = 9           # the camera index the ffmpeg file's stamps give
FF_SIZE = (640, 360)
FF_SECONDS = 12
FF_KEY = 25             # its key-picture interval


# ---- the microphone's test signal ----------------------------------------
def _mix(x):
    x = x + np.uint64(0x9E3779B97F4A7C15)
    x = (x ^ (x >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    x = (x ^ (x >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return x ^ (x >> np.uint64(31))


def test_signal(n, rate, channel=0):
    """The board microphone's sample of frame n (a rising sweep restarting
    every 5 s under noise drawn from the frame index)."""
    with np.errstate(over="ignore"):
        n = np.asarray(n, dtype=np.uint64)
        f0, f1 = 150.0, min(rate * 0.4, 3000.0)
        t = (n % np.uint64(int(5.0 * rate))).astype(np.float64) / rate
        phase = 2.0 * np.pi * (f0 * t + (f1 - f0) * t * t / (2.0 * 5.0)) + channel * 0.5
        noise = (_mix(n * np.uint64(2) + np.uint64(channel)) >> np.uint64(11)).astype(np.float64) \
            / 9007199254740992.0 - 0.5
        return np.rint(12000.0 * np.sin(phase) + 3000.0 * noise).astype(np.int16)


def _keys(s):
    s = s.astype(np.uint64) & np.uint64(0xFFFF)
    return (s[:-2] << np.uint64(32)) | (s[1:-1] << np.uint64(16)) | s[2:]


class SignalIndex:
    """Where three samples in a row sit in the microphone's signal."""

    def __init__(self, seconds):
        ref = test_signal(np.arange(int(seconds * MIC_RATE)), MIC_RATE)
        k = _keys(ref)
        self.order = np.argsort(k, kind="stable")
        self.sorted = k[self.order]

    def locate(self, samples):
        """The signal position of each sample (-1 where it is not found)."""
        if len(samples) < 3:
            return np.full(len(samples), -1, dtype=np.int64)
        k = _keys(np.asarray(samples))
        i = np.minimum(np.searchsorted(self.sorted, k), len(self.sorted) - 1)
        pos = np.where(self.sorted[i] == k, self.order[i], -1).astype(np.int64)
        return np.concatenate([pos, [-1, -1]])


# ---- the display's dump --------------------------------------------------
def _unturn(plane, box, size):
    """The picture as the camera made it: the panel shows it turned a quarter
    to the left (its top along the panel's left edge), scaled to fit."""
    t, b, l, r = box
    src = plane[t:b + 1, l:r + 1][::-1, :].T
    w, h = size
    ys = np.arange(h) * src.shape[0] // h
    xs = np.arange(w) * src.shape[1] // w
    return src[ys][:, xs]


def read_shown(root, sizes):
    """[(wall us, camera, frame, capture ms)] of every picture the display
    showed, in order; camera as the stamp says (FF_CAMERA for the ffmpeg
    file), None for a picture without a readable stamp (a black panel).
    sizes: the source sizes to try; the first whose stamp reads wins."""
    times = []
    try:
        with open(os.path.join(root, ".board/display/overlay.times")) as f:
            for line in f:
                w = line.split()
                if len(w) == 2 and not line.startswith("#"):
                    times.append(int(w[1]))
    except OSError:
        return []
    out = []
    try:
        f = open(os.path.join(root, ".board/display/overlay.y4m"), "rb")
    except OSError:
        return []
    with f:
        head = f.readline().split()
        if len(head) < 3:
            return []
        W = int(head[1][1:])
        H = int(head[2][1:])
        n = W * H * 3
        for i in range(len(times)):
            if f.read(6) != b"FRAME\n":
                break
            raw = f.read(n)
            if len(raw) != n:
                break
            y = np.frombuffer(raw, np.uint8, count=W * H).reshape(H, W)
            cols = np.nonzero(y.max(axis=0) > 24)[0]
            rows = np.nonzero(y.max(axis=1) > 24)[0]
            got = (times[i], None, None, None)
            if len(cols) >= 16 and len(rows) >= 16:
                box = (rows[0], rows[-1], cols[0], cols[-1])
                for size in sizes:
                    st = stamp.read_stamp(_unturn(y, box, size))
                    if st is not None:
                        got = (times[i], st[0], st[1], st[2])
                        break
            out.append(got)
    return out


class Heard:
    """The speaker's WAV file and the times its periods began to play: for
    any wall time, which position of the microphone's signal was heard."""

    def __init__(self, root, index):
        self.periods = []       # (wall us, first WAV frame)
        self.walls = []
        self.period_frames = 0
        self.pos = np.zeros(0, dtype=np.int64)
        self.samples = np.zeros(0, dtype=np.int16)
        self.rate = MIC_RATE
        try:
            data = open(os.path.join(root, ".board/alsa/playback.wav"), "rb").read()
            lines = open(os.path.join(root, ".board/alsa/playback.times")).read().split("\n")
        except OSError:
            return
        at, channels = 12, 2
        samples = np.zeros(0, dtype=np.int16)
        while at + 8 <= len(data):
            tag, ln = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
            if tag == b"fmt ":
                channels = int.from_bytes(data[at + 10:at + 12], "little")
                self.rate = int.from_bytes(data[at + 12:at + 16], "little")
            if tag == b"data":
                body = data[at + 8:at + 8 + ln]
                samples = np.frombuffer(body[:len(body) // (2 * channels) * 2 * channels], np.int16)
                break
            at += 8 + ln + (ln & 1)
        left = samples[::channels] if channels else samples
        self.samples = left
        if self.rate == MIC_RATE:
            self.pos = index.locate(left)
        else:
            self.pos = np.full(len(left), -1, dtype=np.int64)
        for line in lines:
            w = line.split()
            if len(w) == 2 and not line.startswith("#"):
                self.periods.append((int(w[1]), int(w[0])))
        self.walls = [p[0] for p in self.periods]
        # A period's length is the step between two periods that played one
        # after the other (their walls as far apart as their frames): the
        # first two lines need not be such a pair, since the periods a drop
        # or a new stream took out get no line, and a pause's line begins
        # inside a period.
        steps = {}
        for (w0, f0), (w1, f1) in zip(self.periods, self.periods[1:]):
            if f1 > f0 and abs((w1 - w0) - (f1 - f0) * 1000000 // self.rate) <= 2000:
                steps[f1 - f0] = steps.get(f1 - f0, 0) + 1
        if not steps and len(self.periods) > 1:
            steps = {self.periods[1][1] - self.periods[0][1]: 1}
        self.period_frames = max(steps, key=lambda k: (steps[k], -k)) if steps else 0

    def frame_at(self, wall_us):
        """The WAV frame heard at wall_us, or None when no period played then."""
        import bisect
        k = bisect.bisect_right(self.walls, wall_us) - 1
        if k < 0:
            return None
        wall, frame = self.periods[k]
        nxt = self.periods[k + 1][1] if k + 1 < len(self.periods) else len(self.pos)
        span = min(nxt - frame, self.period_frames or nxt - frame)
        off = (wall_us - wall) * self.rate // 1000000
        if off >= span or frame + off >= len(self.pos):
            return None
        return frame + off

    def position_at(self, wall_us):
        """The signal position heard at wall_us: None when no period played
        then, -1 when what played was not the signal (silence, another
        sound)."""
        frame = self.frame_at(wall_us)
        return None if frame is None else int(self.pos[frame])

    def located_at(self, wall_us, lo, hi):
        """The signal position heard at wall_us found from the 100 ms of
        sound heard from then on, for a sound that does not keep the
        signal's samples (AAC): None when no period played then, -1 when
        those 100 ms are not a stretch of the signal within [lo, hi). The
        player plays 8 kHz AAC at twice the rate: every other sample is the
        signal's."""
        frame = self.frame_at(wall_us)
        if frame is None:
            return None
        step = self.rate // MIC_RATE
        if step * MIC_RATE != self.rate:
            return -1
        n = MIC_RATE // 10
        for phase in range(step):
            x = self.samples[frame + phase:frame + phase + n * step:step].astype(np.float64)
            if len(x) < n or not np.any(x):
                return -1
            pos, confidence = stamp.locate_sound(x, MIC_RATE, max(0, lo), hi)
            if pos is None or confidence < 3.0:
                continue
            # The sweep's place is found anywhere in its cycle: the stretch
            # must also be the signal there, not just correlate best with it.
            if np.sqrt(np.mean((x - stamp.test_signal(pos, n, MIC_RATE)) ** 2)) <= 500.0:
                return int(pos)
        return -1

    def began_after(self, wall_us):
        """Walls of the periods that began to play after wall_us."""
        return [w for w in self.walls if w > wall_us]


# ---- the fixtures --------------------------------------------------------
def stamp_word(camera, frame, capture_ms):
    word = (camera & 0xF) << 60 | (frame & 0xFFFFFF) << 36 | (capture_ms & 0xFFFFFFFF) << 4
    return word | stamp.check_nibble(word)


def _draw_stamp(y, camera, frame, capture_ms):
    h, w = y.shape
    side, top = stamp.stamp_geometry(w, h)
    word = stamp_word(camera, frame, capture_ms)
    for b in range(64):
        on = (word >> (63 - b)) & 1
        r, c = divmod(b, stamp.COLUMNS)
        y[top + r * side:top + (r + 1) * side, c * side:(c + 1) * side] = 235 if on else 16


def make_ffmpeg_mp4(path):
    """An MP4 made by ffmpeg: pictures stamped as the board's cameras stamp
    theirs (camera FF_CAMERA, frame k, capture time k / FF_FPS s) at 25 a
    second with a key picture every second, and the microphone's signal in
    AAC (sample n at n / MIC_RATE s; ffmpeg's decoding keeps it there, its
    edit list taking out the encoder's delay): 100 ms of what is heard
    locates itself though AAC does not keep the samples."""
    w, h = FF_SIZE
    os.makedirs(os.path.dirname(path), exist_ok=True)
    source = path + ".signal.wav"
    make_sound_file(source, FF_SECONDS)
    frames = []
    for k in range(FF_SECONDS * FF_FPS):
        y = np.full((h, w), 60 + (k % 50), dtype=np.uint8)
        y[:, w // 2:] = 90
        _draw_stamp(y, FF_CAMERA, k, k * 1000 // FF_FPS)
        uv = np.full((h // 2, w // 2), 128, dtype=np.uint8)
        frames.append(y.tobytes() + uv.tobytes() + uv.tobytes())
    os.makedirs(os.path.dirname(path), exist_ok=True)
    cmd = ["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "%dx%d" % (w, h),
           "-r", str(FF_FPS), "-i", "-", "-i", source,
           "-c:v", "libx264", "-g", str(FF_KEY), "-keyint_min", str(FF_KEY), "-sc_threshold", "0",
           "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-ac", "1", "-shortest", path]
    try:
        subprocess.run(cmd, input=b"".join(frames), check=True)
    finally:
        os.remove(source)


def make_sound_file(path, seconds=5):
    """A sound-only WAV file: the microphone's signal from its start."""
    pcm = test_signal(np.arange(seconds * MIC_RATE), MIC_RATE).tobytes()
    head = b"RIFF" + (36 + len(pcm)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little") + \
        (1).to_bytes(2, "little") + (1).to_bytes(2, "little") + MIC_RATE.to_bytes(4, "little") + \
        (2 * MIC_RATE).to_bytes(4, "little") + (2).to_bytes(2, "little") + (16).to_bytes(2, "little") + \
        b"data" + len(pcm).to_bytes(4, "little")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(head + pcm)


def key_pictures(path, fmt=None):
    """The indexes of the key pictures ffprobe finds in a video file."""
    cmd = ["ffprobe", "-v", "error"] + (["-f", fmt] if fmt else []) + [
        "-select_streams", "v:0", "-show_entries", "frame=key_frame", "-of", "csv=p=0", path]
    out = subprocess.run(cmd, capture_output=True, text=True).stdout.split()
    return [i for i, v in enumerate(out) if v.strip().startswith("1")]


def record_on_board(board, seconds_before_event=12, after_event_s=6):
    """A recorder session on the board: continuous recording, an event, more
    continuous recording; the store then holds the records."""
    link = board.link

    def answered(line, code, wait=30):
        link.send(line)
        end = time.monotonic() + wait
        while time.monotonic() < end:
            for c, v in link.replies():
                if c == code:
                    return v
            time.sleep(0.05)
        raise RuntimeError("the recorder did not answer %r" % line)

    answered("open", 4)
    answered("on", 1)
    deadline = time.monotonic() + 30
    while "/INFINITE/" not in (link.status() or {}).get("rec_path", ""):
        if time.monotonic() > deadline:
            raise RuntimeError("no continuous recording within 30 s")
        link.send("autorec")
        time.sleep(1.0)
    time.sleep(seconds_before_event)
    link.send("event")
    deadline = time.monotonic() + 60
    while "/EVENT/" not in (link.status() or {}).get("rec_path", ""):
        if time.monotonic() > deadline:
            raise RuntimeError("no event recording")
        time.sleep(0.2)
    while "/EVENT/" in (link.status() or {}).get("rec_path", ""):
        if time.monotonic() > deadline:
            raise RuntimeError("the event did not end")
        time.sleep(0.3)
    time.sleep(after_event_s)
    link.send("stop")
    time.sleep(1.0)
    answered("off", 2)
    answered("close", 3)
    link.send("exit")
    if board.wait_end(30) is None:
        board.kill()
        raise RuntimeError("the recorder did not end after exit")


class Record:
    """One file the player may be given, and what the judge knows of it: for
    each camera its pictures' frame numbers in file order, which are key
    pictures, and each one's media time (ms from the file's start); for the
    sound, where each stored stretch sits in the microphone's signal and its
    media time."""

    def __init__(self, path, kind, frames, keys, times, sound, duration_ms):
        self.path, self.kind = path, kind
        self.name = path.rsplit("/", 1)[-1]
        self.frames = frames          # camera -> [frame numbers in file order]
        self.keys = keys              # camera -> [key frame numbers]
        self.times = times            # camera -> [media ms of each picture]
        self.sound = sound            # [(signal position, media ms, samples)]
        self.duration_ms = duration_ms
        self.at = {c: {f: t for f, t in zip(frames[c], times[c])} for c in frames}

    def media_ms(self, camera, frame):
        return self.at.get(camera, {}).get(frame)

    def key_at_or_before(self, camera, ms):
        best = None
        for f in self.keys.get(camera, []):
            t = self.at[camera].get(f)
            if t is not None and t <= ms + 1:
                best = f if best is None or t > self.at[camera][best] else best
        return best

    def sound_ms(self, position):
        """The media time of a position of the microphone's signal in this
        file's stored sound, or None."""
        for pos, ms, count in self.sound:
            if pos <= position < pos + count:
                return ms + (position - pos) * 1000.0 / MIC_RATE
        return None

    def to_json(self):
        return {"path": self.path, "kind": self.kind, "duration_ms": self.duration_ms, "sound": self.sound,
                "frames": {str(c): v for c, v in self.frames.items()},
                "keys": {str(c): v for c, v in self.keys.items()},
                "times": {str(c): v for c, v in self.times.items()}}

    @staticmethod
    def from_json(j):
        def m(d):
            return {int(c): v for c, v in d.items()}
        return Record(j["path"], j["kind"], m(j["frames"]), m(j["keys"]), m(j["times"]),
                      [tuple(s) for s in j["sound"]], j["duration_ms"])


def _stored_record(board, rec, index):
    """What the store holds of one record, read from the card image: each
    channel's pictures decoded by ffmpeg and read by their stamps, the
    packets' media times, the sound located in the microphone's signal."""
    frames, keys, times = {}, {}, {}
    for channel in (0, 1):
        packets = rec.video(channel)
        if not packets:
            continue
        path = os.path.join(board.videos, "%s_ch%d.h264" % (rec.name, channel))
        with open(path, "wb") as f:
            f.write(rec.annexb(channel))
        read = stamp.read_video(path, "h264") or []
        kidx = set(key_pictures(path, "h264"))
        cam = None
        fl, kl, tl = [], [], []
        for i, st in enumerate(read):
            if st is None or i >= len(packets):
                continue
            cam = st[0]
            fl.append(st[1])
            tl.append(packets[i].time)
            if i in kidx:
                kl.append(st[1])
        if cam is not None:
            frames[cam], keys[cam], times[cam] = fl, kl, tl
    sound = []
    for p in rec.packets:
        if p.media != 2 or len(p.payload) < 6:
            continue
        pcm = np.frombuffer(p.payload[:len(p.payload) // 2 * 2], np.int16)
        pos = index.locate(pcm[:3])[0]
        if pos >= 0:
            sound.append((int(pos), int(p.time), int(len(pcm))))
    # A record lasts to the end of its last picture, as an MP4 track does.
    dur = max((t[-1] + _period_ms(t) for t in times.values() if t), default=0)
    return frames, keys, times, sound, dur


def _period_ms(times):
    gaps = sorted(b - a for a, b in zip(times, times[1:]))
    return gaps[len(gaps) // 2] if gaps else 0


def make_fixtures(board, log=print):
    """Records on the board's card (made by the recorder), the ffmpeg file
    and the sound file; gives the list of Records."""
    board.fresh()
    board.start()
    log("fixtures: recording on the emulated board (about 45 s)")
    record_on_board(board)
    index = SignalIndex(600)
    records = []
    for rec in board.store():
        if not rec.name.endswith("_2.qrx"):
            continue
        folder = "EVENT" if rec.name.startswith("EVT_") else "INFINITE"
        head = "/mnt/SD0/%s/%s_0.mp4" % (folder, rec.name[:-len("_2.qrx")])
        if not os.path.exists(board.root + head):
            continue
        frames, keys, times, sound, dur = _stored_record(board, rec, index)
        if len(frames) == 2:
            records.append(Record(head, "recording", frames, keys, times, sound, dur))
    ff = "/mnt/SD0/USER/zel_ffmpeg_stamped.mp4"
    make_ffmpeg_mp4(board.root + ff)
    read = stamp.read_video(board.root + ff) or []
    kidx = set(key_pictures(board.root + ff))
    nums = [st[1] for st in read if st is not None]
    records.append(Record(ff, "ffmpeg", {FF_CAMERA: nums},
                          {FF_CAMERA: [nums[i] for i in sorted(kidx) if i < len(nums)]},
                          {FF_CAMERA: [n * 1000 // FF_FPS for n in nums]},
                          [(0, 0, FF_SECONDS * MIC_RATE)], FF_SECONDS * 1000))
    snd = "/mnt/SD0/USER/zel_sound.wav"
    make_sound_file(board.root + snd)
    records.append(Record(snd, "sound", {}, {}, {}, [], 5000))
    return records, index
