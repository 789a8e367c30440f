"""The recorder explorer: seeded sequences of controller commands at spacings
that include 0 ms and the edges around a file's roll and an event's end, run
against the recorder on a fresh board, judged by the model (model.py) and by
what left the program: the reply queue, the status block and the card image
(card.py), whose pictures are known by their stamps (stamp.py).

A sequence is written as comma-separated steps "WAIT:LINE"; WAIT is a
number of milliseconds after the previous step, or "roll-N" / "roll+N"
(N ms before or after the current continuous file's roll is due) or
"evend-N" / "evend+N" (around the running event's end). LINE is a command
line, "!term" for SIGTERM, or one of the board's events: "!impact" (a
shock on the G-sensor), "!gps-lose" / "!gps-regain" (the GPS fix),
"!gps-unplug" / "!gps-plug" (the GPS module), "!card-eject" /
"!card-insert", "!no-card" and "!gps-attached" (first: the slot is empty,
the GPS module attached at the start), and "!cut" (the power goes: the card loses
what was not synced, the program is killed and started again on it)."""
import os
import random
import re
import shutil
import signal
import sys
import tempfile
import time

import numpy as np

import board
import ipc
import model
import stamp

FILE_S = 60              # the continuous files' length
RUN_BUDGET_S = 40.0      # plain waits of one generated sequence
SHRINK_BUDGET_S = 600.0  # the runs spent on shrinking one failure
END_GRACE_S = 3.0        # commands this close to the end may go unserved
PERIOD_MS = 1000.0 / model.FPS

# Commands with valid and refused values; weights make recording happen.
COMMANDS = [
    ("on", 4), ("off", 1.5), ("open", 1), ("close", 1), ("rec", 6), ("autorec", 1), ("stop", 2),
    ("user", 2), ("event", 1), ("motion off", 1), ("vbitrate -i0 -n4", 1), ("fps -i0 -n31", 1),
    ("rconfig -i0 -n9", 1), ("auto_time -t59", 1), ("info", 1), ("help", 1), ("bogus", 1),
    ("getrect -i0", 1), ("getevet -i0", 1), ("mute off", 1), ("time", 1),
]
WAITS = [(0, 5), (10, 2), (50, 2), (200, 3), (500, 3), (1000, 3), (2000, 3), (4000, 3), (8000, 2),
         (15000, 1)]
EDGES = ["roll-1000", "roll-200", "roll-50", "roll+0", "roll+100", "evend-500", "evend-100",
         "evend+0", "evend+200"]
# Commands that end what records, tried at a roll's or an event's edge.
EDGE_COMMANDS = [("stop", 3), ("off", 2), ("close", 1), ("user", 2), ("rec", 1)]


def pick(rng, table):
    total = sum(w for _, w in table)
    x = rng.uniform(0, total)
    for v, w in table:
        x -= w
        if x <= 0:
            return v
    return table[-1][0]


def generate(seed, budget_s):
    """A sequence whose plain waits add up to about budget_s. Every third
    seed first records up to a file's roll and acts at its edge."""
    rng = random.Random(seed)
    steps = [(0, "on"), (rng.choice([0, 500, 2000]), "rec")]
    if seed % 3 == 0:
        steps.append((rng.choice(EDGES[:5]), pick(rng, EDGE_COMMANDS + [("!term", 1)])))
        if steps[-1][1] == "!term":
            return add_board_events(seed, steps)
    spent = 0.0
    while spent < budget_s:
        if rng.random() < 0.12:
            wait = rng.choice(EDGES)
            line = pick(rng, EDGE_COMMANDS)
        elif rng.random() < 0.15:
            # Back to recording, so that most of a run records something.
            steps += [(pick(rng, WAITS), "on"), (pick(rng, WAITS[:4]), "rec")]
            continue
        else:
            wait = pick(rng, WAITS)
            spent += wait / 1000.0
            line = pick(rng, COMMANDS)
        steps.append((wait, line))
    steps.append((rng.choice([0, 200, 1000, 3000]), "!term"))
    return add_board_events(seed, steps)


# The board's events, drawn apart from the commands so that a seed's commands
# stay what they were; about half the seeds get some.
BOARD_EVENTS = [("!impact", 4), ("!gps-lose", 2), ("!card-eject", 1.5)]
BOARD_PAIRS = {"!gps-lose": "!gps-regain", "!card-eject": "!card-insert", "!gps-unplug": "!gps-plug"}


def add_board_events(seed, steps):
    rng = random.Random(seed * 7919 + 17)
    if rng.random() < 0.5 or len(steps) < 3:
        return steps
    steps = list(steps)
    for _ in range(rng.randint(1, 4)):
        line = pick(rng, BOARD_EVENTS)
        at = rng.randint(2, len(steps) - 1)
        steps.insert(at, (pick(rng, WAITS), line))
        if line in BOARD_PAIRS and rng.random() < 0.8:
            back = rng.randint(at + 1, len(steps) - 1)
            steps.insert(back, (pick(rng, WAITS), BOARD_PAIRS[line]))
    if rng.random() < 0.35:
        # The power goes instead of the orderly end.
        steps[-1] = (steps[-1][0], "!cut")
    if any(line.startswith("!gps") for _, line in steps) and rng.random() < 0.7:
        # A GPS module attached from the start, sometimes taken away.
        steps.insert(0, (0, "!gps-attached"))
        if rng.random() < 0.5:
            at = rng.randint(2, len(steps) - 1)
            steps.insert(at, (pick(rng, WAITS), "!gps-unplug"))
            if rng.random() < 0.7:
                steps.insert(rng.randint(at + 1, len(steps) - 1), (pick(rng, WAITS), "!gps-plug"))
    if rng.random() < 0.2:
        # No card in the slot at the start; often put in later.
        steps.insert(0, (0, "!no-card"))
        if not any(line == "!card-insert" for _, line in steps) and rng.random() < 0.8:
            steps.insert(rng.randint(2, len(steps) - 1), (pick(rng, WAITS), "!card-insert"))
    return steps


def encode(steps):
    return ",".join("%s:%s" % (w, l) for w, l in steps)


def decode(text):
    steps = []
    for part in text.split(","):
        w, l = part.split(":", 1)
        steps.append((int(w) if w.lstrip("-").isdigit() else w, l))
    return steps


class Run:
    """What came out of one run."""

    def __init__(self):
        self.sent = []        # (step index, line, monotonic, wall) per step done
        self.replies = []     # (monotonic arrival, code, value)
        self.status = []      # (monotonic, rec_path)
        self.end = None       # (monotonic of the SIGTERM, exit status or None)
        self.wall0 = self.mono0 = 0.0
        self.differences = []
        self.store = []
        self.lost = 0         # pictures the cameras lost for want of a buffer
        self.gps = []         # (monotonic, status block's GPS letter) at each change
        self.cut = None       # monotonic of a power cut
        self.kinds = []       # (monotonic, (rec_path, recording type)) at each change


class Runner:
    def __init__(self, args, folder):
        self.args = args
        self.folder = folder

    def poll(self, b, run):
        now = time.monotonic()
        for code, value in b.link.replies():
            run.replies.append((now, code, value))
        st = b.link.status()
        path = st["rec_path"] if st else None
        if st:
            run.lost = max(run.lost, st["pictures_lost"])
        if not run.status or run.status[-1][1] != path:
            run.status.append((now, path))
        kind = (path, st["recording_type"]) if st else None
        if not run.kinds or run.kinds[-1][1] != kind:
            run.kinds.append((now, kind))
        letter = st["gps_letter"] if st else None
        if not run.gps or run.gps[-1][1] != letter:
            run.gps.append((now, letter))

    def wait_until(self, b, run, t):
        while True:
            now = time.monotonic()
            if now >= t:
                return
            self.poll(b, run)
            time.sleep(min(0.01, max(0.0, t - now)))

    def edge_time(self, run, wait, now):
        """The moment an edge wait names, or now when it names nothing."""
        kind, off = wait[:5], wait[5:]
        off = int(off) / 1000.0
        if kind == "roll+" or kind == "roll-":
            # The newest continuous file's open, as the status block told it.
            opened = None
            for t, path in reversed(run.status):
                if path and "REC_" in path:
                    opened = t
                elif opened is not None:
                    break
            if opened is None or run.status[-1][1] is None or "REC_" not in (run.status[-1][1] or ""):
                return now
            due = opened + FILE_S
            while due + off < now:
                due += FILE_S
            return due + off if due + off - now < FILE_S + 5 else now
        # The running event's end: its reply plus the post-event seconds.
        ev = [t for t, c, _ in run.replies if c == model.CODE["event"]]
        if not ev:
            return now
        t = ev[-1] + model.POST_EVENT_S + off
        return t if t > now else now

    def run(self, steps, tag):
        folder = os.path.join(self.folder, tag)
        b = board.Board(self.args.build, folder, ipc.free_key_base(47000 + (os.getpid() % 500) * 8))
        run = Run()
        run.folder = folder
        try:
            b.fresh()
            if any(line == "!cut" for _, line in steps):
                b.preset_hooks(["card-hold"])
            first = [line for _, line in steps[:2]]
            no_card = "!no-card" in first
            if no_card:
                b.preset_hooks(["card-eject"])
            if "!gps-attached" in first:
                b.preset_hooks(["gps-plug"])
            b.start(no_card=no_card)
        except RuntimeError as e:
            run.differences.append("board: %s" % e)
            b.kill()
            return run
        run.wall0, run.mono0 = time.time(), time.monotonic()
        at = time.monotonic()
        try:
            for i, (wait, line) in enumerate(steps):
                now = time.monotonic()
                if isinstance(wait, int):
                    at = max(at, now) if wait == 0 else at + wait / 1000.0
                    target = max(at, now) if wait == 0 else at
                else:
                    if wait.startswith("roll"):
                        # A recording just asked for: its file opens within seconds.
                        until = now + 5.0
                        while time.monotonic() < until and "REC_" not in ((run.status[-1][1] if run.status else "") or ""):
                            self.poll(b, run)
                            time.sleep(0.01)
                        now = time.monotonic()
                    target = self.edge_time(run, wait, now)
                self.wait_until(b, run, target)
                at = time.monotonic()
                if line == "!term":
                    run.sent.append((i, line, at, time.time()))
                    b.signal(signal.SIGTERM)
                    break
                if line == "!cut":
                    run.sent.append((i, line, at, time.time()))
                    self.power_cut(b, run, i)
                    at = time.monotonic()
                    break
                if not b.running():
                    run.differences.append("the recorder ended by itself before step %d" % i)
                    break
                if line in ("!no-card", "!gps-attached"):
                    pass        # the board was so at the start
                elif line.startswith("!"):
                    if not b.hook(line[1:]):
                        run.differences.append("board: the hook %s of step %d was not applied" % (line, i))
                    at = time.monotonic()
                else:
                    b.link.send(line)
                run.sent.append((i, line, at, time.time()))
            else:
                at = time.monotonic()
                run.sent.append((len(steps), "!term", at, time.time()))
                b.signal(signal.SIGTERM)
            end = time.monotonic() + model.END_S
            while b.running() and time.monotonic() < end:
                self.poll(b, run)
                time.sleep(0.02)
            self.poll(b, run)
            rc = b.recorder.poll() if b.recorder else None
            run.end = (at, rc)
            if rc is None:
                run.differences.append("hang: the recorder did not end within %d s of SIGTERM" % model.END_S)
            elif rc != 0:
                run.differences.append("the recorder ended with status %s" % rc)
        finally:
            b.kill()
        run.store = b.store((0, 1))
        run.folder = folder
        return run

    def power_cut(self, b, run, step):
        """The power goes: the card drops or tears what was not synced, the
        program dies at once; then the board powers on and the recorder
        starts again on the same card, and is asked to end."""
        self.poll(b, run)
        b.hook("power-cut %d" % (step + 1))
        run.cut = time.monotonic()
        b.kill()
        try:
            b.start(again=True)
        except RuntimeError as e:
            run.differences.append("after the power cut: %s" % e)
            return
        settle = time.monotonic() + 2.0
        while time.monotonic() < settle:
            self.poll(b, run)
            time.sleep(0.02)
        b.signal(signal.SIGTERM)


# ---- the judge ---------------------------------------------------------------

def full_ms(ms32, near_ms):
    """A capture time (ms modulo 2^32) unwrapped near a known time."""
    base = int(near_ms) - (1 << 31)
    return base + ((ms32 - base) % (1 << 32))


def judge(run, steps):
    diffs = list(run.differences)
    m = model.Model()
    to_mono = lambda wall_ms: run.mono0 + (wall_ms / 1000.0 - run.wall0)

    # Replies by code, in order; each model reply takes the next of its code.
    queues = {}
    for t, code, value in run.replies:
        queues.setdefault(code, []).append([t, value, False])

    def reply_of(code, sent):
        for r in queues.get(code, []):
            if not r[2] and r[0] >= sent:
                return (r[0], r[1])
        return None

    # Done messages the commands do not post: those of the program's start
    # and of a file's close (a roll, an event's end), seen as a change of
    # the status block's path.
    m.done_posted(run.mono0, drainable=False)
    for (_, p0), (t1, p1) in zip(run.status, run.status[1:]):
        if p0 != p1:
            m.done_posted(t1)
    m.stops = [t for _, line, t, _ in run.sent
               if line == "!term" or model.command_word(line) in ("stop", "off", "close", "exit")]
    for i, line, t, _ in run.sent:
        if line == "!term":
            m.end(t)
            break
        if line.startswith("!"):
            if board_event(run, m, i, line, t, reply_of):
                break
            continue
        model.board_command(m, i, line, t, reply_of)
    else:
        m.end(run.sent[-1][2] if run.sent else 0)

    # What was asked just before the end may never be served: the program
    # stops serving once it has begun to end.
    end_t = next((t for _, line, t, _ in run.sent if line in ("!term", "!cut")), None)
    for e in m.expected:
        if end_t is not None and e.after > end_t - END_GRACE_S:
            e.sure = False
    # Each expected reply takes the next of its code that came after its
    # command; one that may not come takes none that came after the next
    # command of its code was sent (that one is the later command's), unless
    # more replies came from then on than the later commands of its code can
    # take (commands sent together are answered in their order).
    for k, e in enumerate(m.expected):
        later = [n.after for n in m.expected[k + 1:] if n.code == e.code]
        q = queues.get(e.code, [])
        for i, r in enumerate(q):
            if not r[2] and r[0] >= e.after:
                left = sum(1 for x in q[i:] if not x[2])
                if e.sure or not later or r[0] < later[0] or left > len(later):
                    r[2] = True
                    e.got = (r[0], r[1])
                break
    for e in m.expected:
        got = getattr(e, "got", None)
        if got is None:
            if e.sure:
                diffs.append("step %d (%s): no reply with code %d" % (e.step, line_of(run, e.step), e.code))
            continue
        if got[0] - e.after > model.ANSWER_S:
            diffs.append("step %d (%s): its reply came after %.1f s" % (e.step, line_of(run, e.step),
                                                                        got[0] - e.after))
        if e.values is not None and got[1] not in e.values:
            diffs.append("step %d (%s): reply value 0x%x, expected %s" % (
                e.step, line_of(run, e.step), got[1] & 0xFFFFFFFF, "/".join("0x%x" % (v & 0xFFFFFFFF) for v in e.values)))
    for code, q in queues.items():
        for t, value, used in q:
            if not used and code != 12:
                diffs.append("a reply nobody asked for: code %d value 0x%x at %.2f s" % (
                    code, value & 0xFFFFFFFF, t - run.mono0))

    for a, b in getattr(m, "card_out", []):
        m.idle.append((a, b if b is not None else run.sent[-1][2]))
    diffs += judge_status(run, m)
    diffs += judge_gps(run, m)
    diffs += judge_status_kind(run, m)
    diffs += judge_store(run, m, to_mono)
    return diffs, m


def board_event(run, m, step, line, t, reply_of):
    """Tells the model of one of the board's events; True when it ends the run."""
    if line == "!impact":
        model.impact(m, step, t, reply_of)
    elif line in ("!gps-lose", "!gps-regain"):
        model.gps_fix(m, t, line == "!gps-regain")
    elif line in ("!gps-unplug", "!gps-plug"):
        model.gps_module(m, t, line == "!gps-plug")
    elif line in ("!card-eject", "!no-card"):
        model.card_out(m, step, t, last_file_open(run, t))
    elif line == "!card-insert":
        model.card_in(m, t)
    elif line == "!cut":
        model.power_cut(m, step, t, last_file_open(run, t))
        return True
    return False


def last_file_open(run, t):
    """The moment the newest file named before t was opened (t when none)."""
    last = t
    for when, p in run.status:
        if when > t:
            break
        last = when if p else t
    return last


def judge_gps(run, m):
    """No fix claimed while the receiver has none."""
    diffs = []
    for a, b in getattr(m, "gps_lost", []) + getattr(m, "gps_gone", []):
        b = b if b is not None else run.cut or (run.end[0] if run.end else a)
        if b <= a:
            continue    # found again within the grace
        points = [(a, letter_at(run, a))] + [x for x in run.gps if a < x[0] <= b]
        for when, letter in points:
            if letter == 65:
                diffs.append("status block says a GPS fix ('A') at %.2f s while the receiver has none "
                             "(%.2f-%.2f s)" % (max(when, a) - run.mono0, a - run.mono0, b - run.mono0))
                break
    return diffs


def judge_after_cut(run, r):
    """After a power cut and the restart, a record's list entry claims no
    picture that its chain does not hold."""
    if run.cut is None:
        return []
    diffs = []
    for ch in range(model.CHANNELS):
        stored = len(r.video(ch))
        if r.frames[ch] > stored:
            diffs.append("record %s channel %d: its entry claims %d pictures, its chain holds %d" % (
                r.name, ch, r.frames[ch], stored))
    return diffs


# The folder of each kind of recording file and the recording type the
# status block gives for it.
FOLDER_TYPES = {"/INFINITE/": 1, "/USER/": 1, "/EVENT/": 2, "/PARKING/": 3}
EVENT_FOLDERS = ("/EVENT/", "/USER/", "/PARKING/")
SETTLE_S = 0.5          # the path and the type are written one after the other


def judge_status_kind(run, m):
    """The status block's recording type agrees with the file it names, a
    continuous window names a continuous file and an event's window an
    event's file (a roll or the event's start empties or changes it for a
    moment only)."""
    diffs = []
    rel = lambda t: t - run.mono0
    points = run.kinds + [(run.kinds[-1][0] if run.kinds else 0, None)]
    for (t0, k0), (t1, _) in zip(points, points[1:]):
        if not k0 or not k0[0] or t1 - t0 <= SETTLE_S:
            continue
        want = next((v for f, v in FOLDER_TYPES.items() if f in k0[0]), None)
        if want is not None and k0[1] != want:
            diffs.append("status block names %s with recording type %d at %.2f s (its type is %d)" % (
                k0[0], k0[1], rel(t0), want))
            break

    def named(a, b, folders, why):
        inner = [(a, path_at(run, a))] + [x for x in run.status if a < x[0] <= b] + [(b, None)]
        for (t0, p0), (t1, _) in zip(inner, inner[1:]):
            if p0 and not any(f in p0 for f in folders) and t1 - t0 > 1.0:
                diffs.append("status block names %s for %.2f-%.2f s while %s" % (p0, rel(t0), rel(t1), why))
                return

    for a, b, why in m.windows:
        named(a, b, ("/INFINITE/",), "recording continuously until %s" % why)
    for step, a, b in m.event_windows:
        # The event's file begins only after its request; its pre-event
        # seconds were recorded before.
        start = next((t for i, _, t, _ in run.sent if i == step), a) + model.EVENT_START_S
        if b > start:
            named(start, b, EVENT_FOLDERS, "the event of step %d records" % step)
    return diffs


def letter_at(run, t):
    letter = None
    for when, x in run.gps:
        if when > t:
            break
        letter = x
    return letter


def path_at(run, t):
    path = None
    for when, p in run.status:
        if when > t:
            break
        path = p
    return path


def judge_status(run, m):
    """The status block's recording path: empty while surely nothing
    records, a continuous file's while continuous recording surely runs
    (a roll empties it for a moment only)."""
    diffs = []
    rel = lambda t: t - run.mono0
    for a, b in m.idle:
        named = [(t, p) for t, p in [(a, path_at(run, a))] + [x for x in run.status if a < x[0] <= b] if p]
        if named:
            diffs.append("status block names %s at %.2f s while nothing records (%.2f-%.2f s)" % (
                named[0][1], rel(max(named[0][0], a)), rel(a), rel(b)))
    for a, b, why in m.windows:
        points = [(a, path_at(run, a))] + [x for x in run.status if a < x[0] <= b] + [(b, None)]
        for (t0, p0), (t1, _) in zip(points, points[1:]):
            if not p0 and t1 - t0 > 1.0:
                diffs.append("status block names no recording for %.2f-%.2f s while recording until %s" % (
                    rel(t0), rel(t1), why))
                break
    return diffs


def write_timeline(run, m, diffs):
    """What happened when, beside the run's logs, for the one who looks."""
    rows = [(t, "send %d: %s" % (i, line)) for i, line, t, _ in run.sent]
    rows += [(t, "reply code %d value 0x%x" % (c, v & 0xFFFFFFFF)) for t, c, v in run.replies]
    rows += [(t, "status path %r" % (p,)) for t, p in run.status]
    rows += [(t, "status GPS letter %r" % (chr(x) if x else x,)) for t, x in run.gps]
    rows += [(a, "GPS without fix from (until %s)" % ("%.3f" % (b - run.mono0) if b else "the end"))
             for a, b in getattr(m, "gps_lost", [])]
    if run.cut is not None:
        rows.append((run.cut, "power cut"))
    rows += [(a, "window from (until %.3f, %s)" % (b - run.mono0, why)) for a, b, why in m.windows]
    rows += [(a, "idle from (until %.3f)" % (b - run.mono0)) for a, b in m.idle]
    rows += [(a, "event window from (until %.3f, step %d)" % (b - run.mono0, s)) for s, a, b in m.event_windows]
    try:
        with open(os.path.join(run.folder, "timeline.txt"), "w") as f:
            for t, text in sorted(rows):
                f.write("%9.3f %s\n" % (t - run.mono0, text))
            for n in m.notes:
                f.write("note: %s\n" % n)
            for d in diffs:
                f.write("difference: %s\n" % d)
    except OSError:
        pass


def line_of(run, step):
    for i, line, _, _ in run.sent:
        if i == step:
            return line
    return "?"


AUDIO_RATE = 8000       # the recorder's sound: 16-bit mono PCM


def judge_sound(r):
    """Within a record each stretch of sound begins where the one before it
    ended in the microphone's signal: nothing lost, nothing twice."""
    diffs = []
    expect = None
    for k, p in enumerate(q for q in r.packets if q.media == 2):
        x = np.frombuffer(p.payload[:len(p.payload) // 2 * 2], dtype="<i2").astype(np.float64)
        if len(x) < AUDIO_RATE // 10:
            continue
        lo, hi = (0, AUDIO_RATE * 3600) if expect is None else (max(0, expect - AUDIO_RATE), expect + AUDIO_RATE)
        at, confidence = stamp.locate_sound(x[:AUDIO_RATE // 10], AUDIO_RATE, lo, hi)
        if (at is None or confidence < 2) and expect is not None:
            # Not near where it should be: wherever it is from.
            at, confidence = stamp.locate_sound(x[:AUDIO_RATE // 10], AUDIO_RATE, 0, AUDIO_RATE * 3600)
        if at is None or confidence < 2:
            diffs.append("record %s: sound packet %d is not the microphone's signal" % (r.name, k))
            return diffs
        if expect is not None and at != expect:
            diffs.append("record %s: sound packet %d begins %+d samples from where the one before ended" % (
                r.name, k, at - expect))
        expect = at + len(x)
    return diffs


def judge_store(run, m, to_mono):
    diffs = []
    near = run.wall0 * 1000.0
    pictures = {0: [], 1: []}      # channel -> (capture mono, frame, record name)
    continuous = {0: {}, 1: {}}    # channel -> capture ms -> record name
    newest = {}
    for r in run.store:
        newest[r.zone] = r
    for r in run.store:
        prefix = {0: "EVT_", 1: "REC_"}.get(r.zone)
        if not r.name.startswith(prefix) or not r.name.endswith("_%d.qrx" % model.CHANNELS):
            diffs.append("record %s in zone %d is misnamed" % (r.name, r.zone))
        ends = r.end_markers()
        diffs += judge_after_cut(run, r)
        if not ends and run.cut is not None and r is newest.get(r.zone):
            pass    # being written when the power went: the chain is all it has
        elif not ends:
            diffs.append("record %s has no end marker (%s)" % (r.name, r.chain_note))
        else:
            late = [p for p in r.packets[ends[0] + 1:] if p.media == 1]
            if late:
                diffs.append("record %s: %d pictures after its end marker" % (r.name, len(late)))
        diffs += judge_sound(r)
        for ch in range(model.CHANNELS):
            data = r.annexb(ch)
            if not data:
                diffs.append("record %s channel %d holds no pictures" % (r.name, ch))
                continue
            path = os.path.join(run.folder, "%s_ch%d.h264" % (r.name, ch))
            with open(path, "wb") as f:
                f.write(data)
            stamps = stamp.read_video(path, "h264")
            if stamps is None:
                diffs.append("record %s channel %d cannot be decoded" % (r.name, ch))
                continue
            if len(stamps) != len(r.video(ch)):
                diffs.append("record %s channel %d: %d pictures stored, %d decoded" % (
                    r.name, ch, len(r.video(ch)), len(stamps)))
            prev = None
            for k, s in enumerate(stamps):
                if s is None:
                    diffs.append("record %s channel %d picture %d has no readable stamp" % (r.name, ch, k))
                    continue
                cam, frame, ms = s
                if cam != ch:
                    diffs.append("record %s channel %d picture %d is camera %d's" % (r.name, ch, k, cam))
                t = full_ms(ms, near)
                if prev is not None and t <= prev:
                    diffs.append("record %s channel %d picture %d out of order (%d ms after %d)" % (
                        r.name, ch, k, t - run.wall0 * 1000, prev - run.wall0 * 1000))
                prev = t
                pictures[ch].append((to_mono(t), frame, r.name))
                if r.zone == 1:
                    if t in continuous[ch]:
                        diffs.append("picture of %.3f s (camera %d, frame %d) in two continuous records: "
                                     "%s and %s" % (to_mono(t) - run.mono0, ch, frame, continuous[ch][t], r.name))
                    continuous[ch][t] = r.name
    # Every window's pictures, in some record of each channel.
    windows = [(a, b, why) for a, b, why in m.windows] + \
              [(a, b, "event of step %d" % s) for s, a, b in m.event_windows]
    missing, count = [], 0
    for ch in range(model.CHANNELS):
        seen = sorted(set((round(t, 4), f) for t, f, _ in pictures[ch]))
        for a, b, why in windows:
            if b - a < 2 * PERIOD_MS / 1000.0:
                continue    # shorter than the pictures' spacing: none need fall in it
            inside = [x for x in seen if a <= x[0] <= b]
            rel = lambda t: t - run.mono0
            if not inside:
                diffs.append("channel %d: nothing stored of %.2f-%.2f s (recording until %s)" % (
                    ch, rel(a), rel(b), why))
                continue
            gaps = []
            if inside[0][0] - a > 2 * PERIOD_MS / 1000.0:
                gaps.append((a, inside[0][0]))
            if b - inside[-1][0] > 2 * PERIOD_MS / 1000.0:
                gaps.append((inside[-1][0], b))
            for x, y in zip(inside, inside[1:]):
                if y[0] - x[0] > 1.5 * PERIOD_MS / 1000.0:
                    gaps.append((x[0], y[0]))
            for g0, g1 in gaps:
                missing.append("channel %d: pictures of %.3f-%.3f s missing (%d) while recording until %s" % (
                    ch, rel(g0), rel(g1), round((g1 - g0) * model.FPS) - 1, why))
                count += round((g1 - g0) * model.FPS) - 1
    if count and count <= run.lost:
        # The cameras themselves lost that many (no free capture buffer):
        # the recorder could not store them.
        run.notes = ["the cameras lost %d pictures: %s" % (run.lost, "; ".join(missing))]
    else:
        diffs += missing
    return diffs


# ---- reproduce and shrink ------------------------------------------------------

def signature(difference):
    """A difference without its numbers: the same fault at other times and
    steps has the same signature."""
    return re.sub(r"0x[0-9a-f]+|[-+]?\d+(\.\d+)?", "#", difference.split(" while ")[0])


class Explorer:
    def __init__(self, args):
        self.args = args
        self.work = args.work or tempfile.mkdtemp(prefix="explore-recorder-")
        self.runner = Runner(args, self.work)
        self.count = 0

    def attempt(self, steps):
        self.count += 1
        run = self.runner.run(steps, "run%03d" % self.count)
        diffs, m = judge(run, steps)
        run.sure_s = sum(b - a for a, b, _ in m.windows) + sum(b - a for _, a, b in m.event_windows)
        run.events = len(m.event_windows)
        write_timeline(run, m, diffs)
        return diffs, run

    def shrink(self, steps, budget_s, diffs):
        """Removes steps and shortens waits while the sequence still fails
        in one of the ways it failed first."""
        deadline = time.monotonic() + budget_s
        best = list(steps)
        wanted = set(signature(d) for d in diffs)

        def fails(candidate):
            if time.monotonic() > deadline:
                return False
            d, _ = self.attempt(candidate)
            return bool(wanted & set(signature(x) for x in d))

        chunk = max(1, len(best) // 2)
        while chunk >= 1 and time.monotonic() < deadline:
            i = 0
            while i < len(best) - 1 and time.monotonic() < deadline:
                cand = best[:i] + best[i + chunk:]
                if cand and cand[-1][1] != "!term":
                    cand.append((0, "!term"))
                if len(cand) < len(best) and fails(cand):
                    best = cand
                else:
                    i += chunk
            chunk //= 2
        for i in range(len(best)):
            if time.monotonic() > deadline:
                break
            w, line = best[i]
            if isinstance(w, int) and w > 0:
                for shorter in (0, w // 4):
                    cand = best[:i] + [(shorter, line)] + best[i + 1:]
                    if fails(cand):
                        best = cand
                        break
        return best

    def replay_line(self, steps):
        return "scripts/explore --recorder --build %s --replay '%s'" % (self.args.build, encode(steps))


def main(args):
    for tool in ("ffmpeg", "ffprobe"):
        if shutil.which(tool) is None:
            print("explore: %s is needed" % tool, file=sys.stderr)
            return 2
    if not os.path.exists(os.path.join(args.build, "recorder/app/recorder")):
        print("explore: no recorder in %s (build it, or give --build)" % args.build, file=sys.stderr)
        return 2
    ex = Explorer(args)
    print("explore: boards and logs in %s" % ex.work)
    if args.replay:
        replays = [args.replay] if isinstance(args.replay, str) else args.replay
        sequences = [("replay", decode(r)) for r in replays]
    else:
        sequences = None
    seed = args.seed
    deadline = time.monotonic() + args.minutes * 60
    failed = False
    while True:
        if sequences is not None:
            if not sequences:
                break
            name, steps = sequences.pop(0)
        else:
            if args.runs is not None:
                if seed >= args.seed + args.runs * args.seed_step:
                    break
            elif time.monotonic() >= deadline and seed != args.seed:
                break
            name, steps = "seed %d" % seed, generate(seed, budget_s=RUN_BUDGET_S)
            seed += args.seed_step
        diffs, run = ex.attempt(steps)
        print("explore: %s: %d steps, %d records, %.0f s surely recorded, %d events: %s" % (
            name, len(steps), len(run.store), getattr(run, "sure_s", 0), getattr(run, "events", 0),
                                                       "%d differences" % len(diffs) if diffs else "as the model says"))
        for n in getattr(run, "notes", []):
            print("  note: " + n)
        if not diffs:
            continue
        failed = True
        for d in diffs:
            print("  " + d)
        shows = 1
        for _ in range(max(0, args.repeats - 1)):
            d2, _ = ex.attempt(steps)
            shows += bool(d2)
        print("explore: %s differed in %d of %d runs (%s)" % (
            name, shows, args.repeats, "a fault that always shows" if shows == args.repeats else "a race"))
        shrunk = steps
        if not args.no_shrink:
            shrunk = ex.shrink(steps, SHRINK_BUDGET_S, diffs)
            d3, _ = ex.attempt(shrunk)
            print("explore: shrunk to %d steps; it then differs by:" % len(shrunk))
            for d in d3:
                print("  " + d)
        print("explore: %s; replay with:\n  %s" % (name, ex.replay_line(shrunk)))
        if sequences is None:
            break
    if not failed and not args.work:
        shutil.rmtree(ex.work, ignore_errors=True)
    return 1 if failed else 0
