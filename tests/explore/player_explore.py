"""The player explorer: seeded sequences of the player's controls, sent over
its controller queue at random spacings (0 ms among them), judged by a model
of what must be shown and heard and by what left the player: the display's
dump, the speaker's file, its notices and its console.

    scripts/explore --player --seed N --minutes M [--build DIR]
    scripts/explore --player --build DIR --replay 'GAP:COMMAND|GAP:COMMAND|...'

A failing sequence is replayed to tell a fault that always shows from a race
that sometimes does, then shrunk (steps removed, spacings shortened) to the
shortest that still fails, and printed as a command line that replays it."""
import argparse
import ctypes
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import board  # noqa: E402
import ipc  # noqa: E402
import player_media as pm  # noqa: E402
import player_model as model  # noqa: E402

PLAYER_CHANNEL_OFFSET = 168
TAIL_S = 3.0          # the sequence's last control is judged this long
EXIT_S = 15.0
QUIET_S = 1.5         # a console silent this long has answered what it will


def _log(*a):
    print("player explore:", *a, flush=True)


# ---- the player on the board ---------------------------------------------
class PlayerProcess:
    """The player program on the fixtures' board root, on keys of its own;
    every console line is kept with the wall time it came."""

    def __init__(self, build, root, logs, key_base):
        self.build, self.root, self.logs = build, root, logs
        self.status_key, self.request_key, self.reply_key = key_base, key_base + 3, key_base + 4
        self.link = ipc.Link(self.request_key, self.reply_key, self.status_key)
        self.lines = []       # (wall s, text) of standard error, as it came
        self.eos = []         # wall s of each "player eos"
        self.proc = None

    def clear_outputs(self):
        shutil.rmtree(os.path.join(self.root, ".board/display"), ignore_errors=True)
        for f in ("playback.wav", "playback.times"):
            try:
                os.remove(os.path.join(self.root, ".board/alsa", f))
            except OSError:
                pass

    def start(self):
        self.clear_outputs()
        env = dict(os.environ)
        env.update({"ZEL_BOARD_ROOT": self.root, "ZEL_IPC_STATUS_KEY": str(self.status_key),
                    "ZEL_IPC_REQUEST_KEY": str(self.request_key), "ZEL_IPC_REPLY_KEY": str(self.reply_key),
                    "ZEL_IPC_REMOVE_AT_EXIT": "1", "ZEL_DISPLAY_DUMP": "1"})
        self.out = open(os.path.join(self.logs, "player.out"), "w")
        self.err_file = open(os.path.join(self.logs, "player.err"), "w")
        self.proc = subprocess.Popen([os.path.join(self.build, "player/app/player")], env=env,
                                     stdout=self.out, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read_err, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + 30
        while not self.link.attach():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the player's queues did not appear")
            time.sleep(0.02)
        while True:
            if any(code == 1 for code, _ in self.link.replies()):
                return
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("no \"player ready\" within 30 s")
            time.sleep(0.02)

    def _read_err(self):
        for raw in self.proc.stderr:
            text = raw.decode(errors="replace")
            self.lines.append((time.time(), text))
            self.err_file.write(text)
        self.err_file.flush()

    def poll(self):
        for code, _ in self.link.replies():
            if code == 2:
                self.eos.append(time.time())

    def wait(self, seconds):
        end = time.monotonic() + seconds
        while True:
            self.poll()
            left = end - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(0.01, left))

    def send(self, line):
        return self.link.send(line)

    def set_channel(self, value):
        """What the controller does to choose the camera: the player channel
        word of the shared status block."""
        sid = ipc._libc.shmget(self.status_key, 0, 0)
        if sid < 0:
            return False
        at = ipc._libc.shmat(sid, None, 0)
        if at in (None, ctypes.c_void_p(-1).value):
            return False
        ctypes.c_int32.from_address(at + PLAYER_CHANNEL_OFFSET).value = value
        ipc._libc.shmdt(ctypes.c_void_p(at))
        return True

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def finish(self):
        """Sends exit; the exit status, or None when the player did not end."""
        if not self.running():
            return self.proc.returncode
        self.send("exit")
        try:
            rc = self.proc.wait(timeout=EXIT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            rc = None
        self.reader.join(timeout=5)
        self.out.close()
        return rc


# ---- sequences -----------------------------------------------------------
def encode(steps):
    return "|".join("%d:%s" % (gap, cmd) for gap, cmd in steps)


def decode(text):
    steps = []
    for part in text.split("|"):
        if not part.strip():
            continue
        gap, cmd = part.split(":", 1)
        steps.append((int(gap), cmd))
    return steps


def resolve(records, cmd):
    """A command with its files named by their fixture ("@N": the Nth file
    the fixtures made, the same at every run) as the player gets it."""
    return re.sub(r"@(\d+)", lambda m: records[int(m.group(1))].path, cmd)


def generate(seed, records, seconds):
    """The sequence a seed gives: controls and spacings, about `seconds` long."""
    rnd = random.Random(seed)
    videos = [r for r in records if r.kind in ("recording", "ffmpeg")]
    sounds = [r for r in records if r.kind == "sound"]

    def gap():
        k = rnd.random()
        if k < 0.15:
            return 0
        if k < 0.35:
            return rnd.randint(1, 300)
        if k < 0.65:
            return rnd.randint(300, 1500)
        return rnd.randint(1500, 5000)

    def play():
        r = rnd.choice(videos)
        if rnd.random() < 0.35:
            return "play -f%s -t%d" % (token(r), rnd.randint(0, r.duration_ms + 2000))
        return "play -f%s" % token(r)

    def token(r):
        return "@%d" % records.index(r)

    def seek():
        return "seek -t%d" % rnd.choice([rnd.randint(0, 20000), rnd.randint(0, 12000), rnd.randint(-500, 500)])

    choices = [
        (3.0, play),
        (3.0, seek),
        (2.0, lambda: "pause"),
        (2.0, lambda: "resume"),
        (1.2, lambda: "stop"),
        (2.0, lambda: "scan -s%s" % rnd.choice(["-8", "-4", "-2", "2", "4", "8", "1", "0.5", "1.0"])),
        (1.5, lambda: "ab -m%d" % rnd.choice([0, 0, 1, 1, 2])),
        (0.7, lambda: "next"),
        (0.7, lambda: "prev"),
        (1.0, lambda: "chan %d" % rnd.choice([0, 1])),
        (0.5, lambda: "contcap -i%d" % rnd.choice([1, 3, 5])),
        (1.0, lambda: "vol -l%d" % rnd.choice([100, 100, 90, 50, 0])),
        (0.3, lambda: "play -f%s" % token(rnd.choice(sounds)) if sounds else "pause"),
    ]
    total = sum(w for w, _ in choices)
    steps = [(rnd.randint(0, 300), play())]
    spent = steps[0][0]
    while spent < seconds * 1000:
        k = rnd.random() * total
        for w, make in choices:
            k -= w
            if k <= 0:
                break
        g = gap()
        steps.append((g, make()))
        spent += g
    return steps


# ---- one run -------------------------------------------------------------
class Context:
    def __init__(self, build, work):
        self.build, self.work = build, work
        self.key_base = ipc.free_key_base(0x5c000000 + (os.getpid() & 0xfff) * 64)
        self.board = board.Board(build, os.path.join(work, "board"), self.key_base)
        self.records, self.index = pm.make_fixtures(self.board, _log)
        self.sizes = []
        for r in self.records:
            if r.kind == "recording":
                size = pm.stamp.video_size(self.board.root + r.path)
                if size and size not in self.sizes:
                    self.sizes.append(size)
        if pm.FF_SIZE not in self.sizes:
            self.sizes.append(pm.FF_SIZE)
        self.runs = 0
        for i, r in enumerate(self.records):
            _log("fixture @%d: %s (%s)" % (i, r.path, r.kind))


def run(ctx, steps, label):
    """Plays the sequence on a fresh player; gives the model's differences."""
    ctx.runs += 1
    logs = os.path.join(ctx.work, "run-%03d" % ctx.runs)
    shutil.rmtree(logs, ignore_errors=True)
    os.makedirs(logs)
    with open(os.path.join(logs, "sequence"), "w") as f:
        f.write(encode(steps) + "\n")
    steps = [(gap, resolve(ctx.records, cmd)) for gap, cmd in steps]
    p = PlayerProcess(ctx.build, ctx.board.root, logs, ipc.free_key_base(ctx.key_base + 8))
    try:
        p.start()
    except RuntimeError as e:
        p.finish() if p.proc else None
        return [model.Difference("start", -1, str(e))], logs
    sends = []
    ended_early = None
    for i, (gap, cmd) in enumerate(steps):
        p.wait(gap / 1000.0)
        if not p.running():
            ended_early = i
            break
        t = time.time()
        if cmd.startswith("chan "):
            p.set_channel(int(cmd.split()[1]))
        else:
            p.send(cmd)
        sends.append(t)
    # The last controls' answers: until the console has been quiet for a
    # while (at most the time any answer may take).
    p.wait(TAIL_S)
    tail_end = time.monotonic() + model.ANSWER_S
    while time.monotonic() < tail_end and p.lines and time.time() - p.lines[-1][0] < QUIET_S:
        p.wait(0.1)
    end_wall = time.time()
    alive = p.running()
    rc = p.finish()
    shown = pm.read_shown(ctx.board.root, ctx.sizes)
    heard = pm.Heard(ctx.board.root, ctx.index)
    lines = list(p.lines)
    diffs = model.judge(steps[:len(sends)], sends, lines, p.eos, shown, heard, ctx.records, end_wall)
    if ended_early is not None or not alive:
        diffs.append(model.Difference("crash", ended_early if ended_early is not None else len(sends) - 1,
                                      "the player ended during the sequence (status %s)" % rc))
    elif rc is None:
        diffs.append(model.Difference("exit", len(sends) - 1, "the player did not end within %d s of exit"
                                      % EXIT_S))
    elif rc != 0:
        diffs.append(model.Difference("exit", len(sends) - 1, "the player ended with status %s" % rc))
    with open(os.path.join(logs, "judged"), "w") as f:
        f.write("%s\n" % label)
        for i, (gap, cmd) in enumerate(steps[:len(sends)]):
            f.write("step %d at %.3f (+%d ms): %s\n" % (i, sends[i], gap, cmd))
        for d in diffs:
            f.write("DIFF %s\n" % d)
        f.write("shown %d pictures, %d sound periods; judged %s\n" % (len(shown), len(heard.periods), model.STATS))
    with open(os.path.join(logs, "shown"), "w") as f:
        f.write(summary(shown, heard))
    with open(os.path.join(logs, "console"), "w") as f:
        for wall, text in lines:
            f.write("%.3f %s" % (wall, text if text.endswith("\n") else text + "\n"))
        for wall in p.eos:
            f.write("%.3f player eos (notice)\n" % wall)
    # The dump is large: what was judged of it is in the logs.
    shutil.rmtree(os.path.join(ctx.board.root, ".board/display"), ignore_errors=True)
    return diffs, logs


def summary(shown, heard):
    """The shown pictures as runs (camera, first and last frame, wall times)
    and each period's signal position: what a reader of a failure needs."""
    out = []
    run_ = None
    for wall, cam, frame, _ in shown:
        if run_ and run_[0] == cam and frame is not None and run_[2] is not None and 0 <= frame - run_[2] <= 3:
            run_[2], run_[4], run_[5] = frame, wall, run_[5] + 1
            continue
        if run_:
            out.append("pictures camera %s frames %s..%s at %.3f..%.3f (%d)" % tuple(
                [run_[0], run_[1], run_[2], run_[3] / 1e6, run_[4] / 1e6, run_[5]]))
        run_ = [cam, frame, frame, wall, wall, 1]
    if run_:
        out.append("pictures camera %s frames %s..%s at %.3f..%.3f (%d)" % tuple(
            [run_[0], run_[1], run_[2], run_[3] / 1e6, run_[4] / 1e6, run_[5]]))
    for wall, frame in heard.periods:
        pos = int(heard.pos[frame]) if frame < len(heard.pos) else None
        out.append("sound at %.3f: WAV frame %d, signal position %s" % (wall / 1e6, frame, pos))
    return "\n".join(out) + "\n"


def rules(diffs):
    return {d.rule for d in diffs}


def fails_like(ctx, steps, wanted, tries=1):
    for _ in range(tries):
        diffs, _ = run(ctx, steps, "shrink")
        if rules(diffs) & wanted:
            return True
    return False


def shrink(ctx, steps, wanted, budget_s, tries):
    """The shortest sequence found within the budget that still fails with
    one of the wanted rules: the steps after the first failing one cut, then
    chunks and single steps removed, then spacings shortened."""
    deadline = time.monotonic() + budget_s
    best = list(steps)
    # Chunks of halving size, then single steps, from the end.
    size = max(1, len(best) // 2)
    while size >= 1 and time.monotonic() < deadline:
        i = len(best) - size
        while i >= 0 and time.monotonic() < deadline:
            trial = best[:i] + best[i + size:]
            if trial and fails_like(ctx, trial, wanted, tries):
                best = trial
                _log("shrunk to %d steps" % len(best))
            i -= size
        size //= 2
    for i in range(len(best)):
        if time.monotonic() >= deadline:
            break
        gap, cmd = best[i]
        for shorter in (0, gap // 4):
            if shorter >= gap:
                continue
            trial = best[:i] + [(shorter, cmd)] + best[i + 1:]
            if fails_like(ctx, trial, wanted, tries):
                best = trial
                break
    return best


def replay_line(build, steps):
    return "scripts/explore --player --build %s --replay %s" % (shlex.quote(build), shlex.quote(encode(steps)))


def report_failure(ctx, args, seed, steps, diffs):
    first = min((d.step for d in diffs if d.step >= 0), default=len(steps) - 1)
    steps = steps[:first + 1 + 2]   # what came after cannot have caused it (two kept for the answers' time)
    wanted = rules(diffs)
    _log("seed %s: %d differences; replaying %d times" % (seed, len(diffs), args.repeats))
    for d in diffs[:12]:
        _log("  ", d)
    seen = 1
    for _ in range(args.repeats - 1):
        again, _ = run(ctx, steps, "replay")
        seen += bool(rules(again) & wanted)
    kind = "a fault that always shows" if seen == args.repeats else \
        "a race: shown in %d of %d runs" % (seen, args.repeats)
    _log("seed %s: %s" % (seed, kind))
    if not args.no_shrink:
        steps = shrink(ctx, steps, wanted, args.shrink_minutes * 60, 1 if seen == args.repeats else 2)
        final, _ = run(ctx, steps, "shrunk")
        if rules(final) & wanted:
            diffs = final
    print("FAILED seed %s (%s): %d steps" % (seed, kind, len(steps)))
    for i, (gap, cmd) in enumerate(steps):
        print("  step %d: after %d ms: %s" % (i, gap, resolve(ctx.records, cmd)))
    for d in diffs:
        print("  difference:", d)
    print("replay:", replay_line(ctx.build, steps))
    sys.stdout.flush()


def parse(argv):
    p = argparse.ArgumentParser(prog="scripts/explore --player")
    p.add_argument("--player", action="store_true")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--minutes", type=float, default=1.0)
    p.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(HERE)), "build", "release"))
    p.add_argument("--work", default=None)
    p.add_argument("--replay", action="append", default=None)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--no-shrink", action="store_true")
    p.add_argument("--shrink-minutes", type=float, default=8.0)
    p.add_argument("--sequence-seconds", type=float, default=25.0)
    return p.parse_args(argv)


def main(argv):
    """argv: the command line's words, or the namespace of explore.py."""
    args = argv if isinstance(argv, argparse.Namespace) else parse(list(argv))
    if not hasattr(args, "shrink_minutes"):
        # Shrinking takes longer the longer the search: up to as long, within 2..8 minutes.
        args.shrink_minutes = max(2.0, min(8.0, args.minutes))
    for name, default in (("sequence_seconds", 25.0), ("work", None),
                          ("replay", None), ("repeats", 3), ("no_shrink", False), ("leave_out", [])):
        if not hasattr(args, name):
            setattr(args, name, default)
    model.LEFT_OUT = set(args.leave_out)
    build = os.path.abspath(args.build)
    if not os.access(os.path.join(build, "player/app/player"), os.X_OK):
        print("player explore: no player in %s" % build, file=sys.stderr)
        return 2
    work = args.work or os.path.join("/tmp", "zel-explore-player-%d" % os.getpid())
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    _log("work folder %s" % work)
    started = time.monotonic()
    ctx = Context(build, work)
    failed = False
    if args.replay:
        for replay in [args.replay] if isinstance(args.replay, str) else args.replay:
            steps = decode(replay)
            diffs, logs = run(ctx, steps, "replay")
            if diffs:
                report_failure(ctx, args, "replay", steps, diffs)
                failed = True
            else:
                _log("the sequence ran without a difference (%s)" % logs)
    else:
        seed = args.seed
        while True:
            steps = generate(seed, ctx.records, args.sequence_seconds)
            _log("seed %d: %d steps" % (seed, len(steps)))
            diffs, logs = run(ctx, steps, "seed %d" % seed)
            if diffs:
                report_failure(ctx, args, seed, steps, diffs)
                failed = True
                break
            _log("seed %d: nothing differed (%s)" % (seed, logs))
            seed += 1
            runs = getattr(args, "runs", None)
            if runs is not None:
                if seed >= args.seed + runs:
                    break
            elif time.monotonic() - started > args.minutes * 60:
                break
    if not failed and not os.environ.get("ZEL_EXPLORE_KEEP"):
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
