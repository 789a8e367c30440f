"""Reads which camera took a decoded picture, its frame number and its
capture time, and where in the microphone's test signal a stretch of sound
lies. Only the drawings and the signal the emulated board makes are known
here; decoding is ffmpeg's, the rest numpy.

Pictures: every moving-scene picture carries a 64-bit word drawn as 4 rows
of 16 square blocks (bit 63 first, row by row, left to right; light for 1,
dark for 0) at x 0, just below the frame number's digits. Its fields from
bit 63 down: camera index (4 bits), frame number modulo 2^24 (24), capture
time in ms of the wall clock modulo 2^32 (32), and a check nibble (the
exclusive or of the fifteen nibbles above it and 0x5). The block side is the
largest of 16, 8, 4, 2 with which the strip fits the picture; its top is
the first multiple of the side below the digits, whose dots are s x s
pixels (s the largest of 1..4 that lets six 3 x 5 dot digits fit) from
pixel (2, 2).

Sound: frame n of channel c at rate r is
  12000 sin(2 pi (150 t + (f1 - 150) t^2 / 10) + c / 2) + 3000 (u(2n + c) - 1/2)
with t = (n mod 5r) / r, f1 = min(0.4 r, 3000), and u the splitmix64 of its
argument's top 53 bits as a fraction of one. The sweep gives the position
within five seconds, the noise which five seconds."""
import json
import subprocess

import numpy as np

DIGITS = 6
COLUMNS, ROWS = 16, 4


def dot_scale(width, height):
    s = min(4, (width - 4) // (DIGITS * 4), (height - 4) // 5)
    return max(s, 1)


def stamp_geometry(width, height):
    """(block side, top row) of the stamp in a picture of this size."""
    digits_end = 2 + 5 * dot_scale(width, height) + 1
    for side in (16, 8, 4):
        top = (digits_end + side - 1) // side * side
        if side * COLUMNS <= width and top + side * ROWS <= height:
            return side, top
    side = 2
    return side, (digits_end + side - 1) // side * side


def check_nibble(word):
    c = 0x5
    for n in range(1, 16):
        c ^= (word >> (4 * n)) & 0xF
    return c


def read_stamp(y):
    """(camera, frame, capture ms) from a luma plane, or None when no valid
    stamp is there."""
    h, w = y.shape
    side, top = stamp_geometry(w, h)
    if top + side * ROWS > h or side * COLUMNS > w:
        return None
    # Each block's inner half: the encoder's ringing sits at its edges.
    q = side // 4
    blocks = y[top:top + side * ROWS, :side * COLUMNS].astype(np.float32)
    blocks = blocks.reshape(ROWS, side, COLUMNS, side)[:, q:side - q, :, q:side - q].mean(axis=(1, 3))
    bits = (blocks > 125).reshape(-1)
    word = 0
    for b in bits:
        word = (word << 1) | int(b)
    if word & 0xF != check_nibble(word):
        return None
    return (word >> 60) & 0xF, (word >> 36) & 0xFFFFFF, (word >> 4) & 0xFFFFFFFF


def video_size(path, fmt=None):
    cmd = ["ffprobe", "-v", "error"] + (["-f", fmt] if fmt else []) + [
        "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "json", path]
    out = subprocess.run(cmd, capture_output=True, text=True, check=False)
    try:
        st = json.loads(out.stdout)["streams"][0]
        return int(st["width"]), int(st["height"])
    except (ValueError, KeyError, IndexError):
        return None


def read_video(path, fmt=None):
    """The stamp of every picture ffmpeg decodes from the file, in order
    (None for a picture without a readable stamp); None when ffmpeg cannot
    decode the file at all. Only the top of each picture is decoded out."""
    size = video_size(path, fmt)
    if size is None:
        return None
    w, h = size
    side, top = stamp_geometry(w, h)
    rows = min(h, top + side * ROWS)
    cmd = ["ffmpeg", "-v", "error"] + (["-f", fmt] if fmt else []) + [
        "-i", path, "-vf", "crop=%d:%d:0:0" % (w, rows), "-f", "rawvideo", "-pix_fmt", "gray", "-"]
    out = subprocess.run(cmd, capture_output=True, check=False)
    frame = w * rows
    data = np.frombuffer(out.stdout, dtype=np.uint8)
    pictures = []
    for i in range(len(data) // frame):
        y = data[i * frame:(i + 1) * frame].reshape(rows, w)
        # The crop keeps the stamp at its place: read it as in a whole picture.
        pictures.append(_read_cropped(y, w, h))
    return pictures


def _read_cropped(y, w, h):
    side, top = stamp_geometry(w, h)
    full = np.zeros((h, w), dtype=np.uint8) if y.shape[0] < h else y
    if y.shape[0] < h:
        full[:y.shape[0]] = y
    return read_stamp(full)


# ---- sound ----------------------------------------------------------------

_M64 = (1 << 64) - 1


def _mix(x):
    """splitmix64 of an array of uint64."""
    x = (x + np.uint64(0x9E3779B97F4A7C15)) & np.uint64(_M64)
    x = (x ^ (x >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    x = (x ^ (x >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return x ^ (x >> np.uint64(31))


def noise(first, count, channel=0):
    n = np.arange(first, first + count, dtype=np.uint64)
    with np.errstate(over="ignore"):
        u = _mix(n * np.uint64(2) + np.uint64(channel))
    return (u >> np.uint64(11)).astype(np.float64) / 9007199254740992.0 - 0.5


def sweep(first, count, rate, channel=0):
    cycle = int(5 * rate)
    f0, f1 = 150.0, min(rate * 0.4, 3000.0)
    t = ((np.arange(first, first + count) % cycle) / rate).astype(np.float64)
    return np.sin(2 * np.pi * (f0 * t + (f1 - f0) * t * t / 10.0) + channel * 0.5)


def test_signal(first, count, rate, channel=0):
    return 12000.0 * sweep(first, count, rate, channel) + 3000.0 * noise(first, count, channel)


def locate_sound(samples, rate, lo, hi, channel=0):
    """The frame index within [lo, hi) at which the stretch of sound (at
    least 100 ms of it) begins in the microphone's signal, and a confidence
    (the noise correlation at the found place over the best other one), or
    (None, 0) when nothing fits."""
    x = np.asarray(samples, dtype=np.float64)
    n = len(x)
    cycle = int(5 * rate)
    # The sweep: its place within the five seconds, by correlation over one cycle.
    ref = 12000.0 * sweep(0, cycle + n, rate, channel)
    corr = np.correlate(ref, x, mode="valid")[:cycle]
    phase = int(np.argmax(corr))
    # The noise: which cycle, by what is left once the sweep is taken out.
    best = []
    first_cycle = (lo - phase) // cycle
    for k in range(first_cycle, (hi - phase) // cycle + 2):
        start = phase + k * cycle
        if start < lo or start + n > hi + n:
            continue
        residual = x - 12000.0 * sweep(start, n, rate, channel)
        best.append((float(np.dot(residual, noise(start, n, channel))), start))
    if not best:
        return None, 0.0
    best.sort(reverse=True)
    top = best[0][0]
    if top <= 0:
        return None, 0.0
    second = best[1][0] if len(best) > 1 else 0.0
    return best[0][1], top / max(abs(second), 1e-9)
