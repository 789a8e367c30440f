"""Reads which camera took a decoded picture and its frame number.

The emulated cameras draw the frame number as six 3 x 5 dot digits in the
picture's top left corner (light dots on dark, each dot s x s pixels, s the
largest of 1..4 that lets the number fit, from pixel (2, 2), one blank dot
column between digits) and give each sensor its own colour cast: the front
camera's blue-difference plane sits around neutral, the others' well below.
This reader knows only that drawing; it decodes with ffmpeg."""
import json
import subprocess

import numpy as np

DIGITS = 6
GLYPHS = [
    (7, 5, 5, 5, 7), (2, 6, 2, 2, 7), (7, 1, 7, 4, 7), (7, 1, 7, 1, 7), (5, 5, 7, 1, 1),
    (7, 4, 7, 1, 7), (7, 4, 7, 5, 7), (7, 1, 1, 1, 1), (7, 5, 7, 5, 7), (7, 5, 7, 1, 7),
]
_GLYPH_BITS = np.array([[[(rows[r] >> (2 - c)) & 1 for c in range(3)] for r in range(5)] for rows in GLYPHS],
                       dtype=bool)


def dot_scale(width, height):
    s = min(4, (width - 4) // (DIGITS * 4), (height - 4) // 5)
    return max(s, 1)


def read_number(y):
    """The frame number drawn into a luma plane, or None when unreadable."""
    h, w = y.shape
    s = dot_scale(w, h)
    if 2 + 5 * s > h or 2 + DIGITS * 4 * s > w:
        return None
    # The mean of each dot's inner pixels: the encoder's ringing sits at the edges.
    inner = slice(s // 4, s - s // 4) if s >= 3 else slice(0, s)
    number = 0
    for d in range(DIGITS):
        bits = np.zeros((5, 3), dtype=bool)
        for r in range(5):
            for c in range(3):
                x0, y0 = 2 + (d * 4 + c) * s, 2 + r * s
                cell = y[y0:y0 + s, x0:x0 + s][inner, inner]
                bits[r, c] = cell.mean() > 125
        match = np.nonzero((_GLYPH_BITS == bits).all(axis=(1, 2)))[0]
        if len(match) != 1:
            return None
        number = number * 10 + int(match[0])
    return number


def read_camera(u):
    """0 for the front camera's colour cast, 1 for a rear one."""
    return 0 if float(u.mean()) > 96 else 1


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
    """(camera, frame number or None) for every picture ffmpeg decodes from
    the file; None when ffmpeg cannot decode it at all."""
    size = video_size(path, fmt)
    if size is None:
        return None
    w, h = size
    cmd = ["ffmpeg", "-v", "error"] + (["-f", fmt] if fmt else []) + [
        "-i", path, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"]
    out = subprocess.run(cmd, capture_output=True, check=False)
    frame = w * h * 3 // 2
    data = np.frombuffer(out.stdout, dtype=np.uint8)
    pictures = []
    for i in range(len(data) // frame):
        p = data[i * frame:(i + 1) * frame]
        y = p[:w * h].reshape(h, w)
        u = p[w * h:w * h + (w // 2) * (h // 2)]
        pictures.append((read_camera(u), read_number(y)))
    return pictures
