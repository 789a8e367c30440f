#!/usr/bin/env python3
"""CPU the player's own code spends playing a 720p recording.

Plays a 720p30 H.264/AAC MP4 file on a fresh emulated board, driven through
the player's controller queues (zel_controller), and samples the player
process with perf for the measured window (cpu-clock, 1000 Hz: one sample is
1 ms of a core). Samples in the emulated devices are set apart: the
libavcodec/libswscale/libx264 code, libasound with the board's PCM plugin,
and everything in board::emu. Kernel, libc and libstdc++ samples of a thread
go to the player's code and the devices in proportion to that thread's other
samples (all to the player in a thread without device code: the split
thread's wake-ups are the player's). What the player's code is left with is
its own CPU.

Run by hand on a release build (it takes about (window + 15 s) per run):

    python3 tests/player_client/player_cpu_bench.py build/release \\
        [--player before=/path/to/old/player] [--runs 5] [--seconds 60]

Without --player it measures build/release/player/app/player. With several
--player entries the runs rotate their order (ABBA...) and the medians are
printed per entry.
"""
import argparse
import collections
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

EMULATED_DSO = re.compile(r"(libavcodec|libavutil|libavformat|libswscale|libswresample|libx264|libasound)", re.I)
EMULATED_SYM = re.compile(r"board::emu::")


def make_file(path, seconds):
    subprocess.run(["ffmpeg", "-v", "error", "-y",
                    "-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate=30:duration={seconds}",
                    "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
                    "-ac", "2", "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main",
                    "-pix_fmt", "yuv420p", "-g", "30", "-b:v", "4M", "-c:a", "aac", "-b:a", "128k",
                    "-movflags", "+faststart", path], check=True)


def proc_cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def classify(perf_data, program):
    """Per thread: the samples in the player's own code, in the emulated
    devices, and the ambiguous rest (kernel, libc, libstdc++), which goes to
    the two in proportion to the thread's unambiguous samples (to the player
    when the thread has none). Returns (total, own, own kernel part, threads),
    threads as (own samples, label) with the thread's most sampled own symbol."""
    out = subprocess.run(["perf", "script", "-i", perf_data, "-F", "tid,ip,sym,dso"], capture_output=True,
                         text=True, check=True).stdout
    line_re = re.compile(r"^\s*(\d+)\s+[0-9a-f]+\s+(.*?)\s*\(([^()]*)\)\s*$")
    program = os.path.realpath(program)
    per = collections.defaultdict(lambda: {"own": 0, "emu": 0, "amb": 0, "amb_kernel": 0,
                                           "syms": collections.Counter()})
    total = 0
    for line in out.splitlines():
        m = line_re.match(line)
        if not m:
            continue
        total += 1
        tid, sym, dso = int(m.group(1)), m.group(2), m.group(3)
        t = per[tid]
        kernel = "kernel" in dso or dso.startswith("[")
        if kernel:
            t["amb"] += 1
            t["amb_kernel"] += 1
        elif EMULATED_DSO.search(os.path.basename(dso)) or EMULATED_SYM.search(sym):
            t["emu"] += 1
        elif os.path.realpath(dso) == program and not sym.endswith("@plt"):
            t["own"] += 1
            t["syms"][sym] += 1
        else:
            t["amb"] += 1
    own = own_kernel = 0.0
    threads = []
    for tid, t in per.items():
        clear = t["own"] + t["emu"]
        share = t["own"] / clear if clear else 1.0
        mine = t["own"] + share * t["amb"]
        own += mine
        own_kernel += share * t["amb_kernel"]
        label = t["syms"].most_common(1)[0][0] if t["syms"] else "(no own symbol)"
        threads.append((mine, f"thread {tid}: {label}"))
    threads.sort(reverse=True)
    return total, own, own_kernel, threads[:8]


def run_once(args, player, media, keys):
    root = tempfile.mkdtemp(prefix="zel-cpu-bench-")
    try:
        os.makedirs(f"{root}/mnt/SD0/USER")
        os.link(media, f"{root}/mnt/SD0/USER/BENCH720.MP4")
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZEL_")}
        env.update(ZEL_BOARD_ROOT=root, ZEL_IPC_STATUS_KEY=str(keys), ZEL_IPC_REQUEST_KEY=str(keys + 1),
                   ZEL_IPC_REPLY_KEY=str(keys + 2), ZEL_IPC_REMOVE_AT_EXIT="1")
        ctl = [os.path.join(args.build, "tools/bench/zel_controller")]
        log = open(f"{root}/player.log", "w")
        p = subprocess.Popen([player], env=env, cwd=root, stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.time() + 30
            while subprocess.run(ctl + ["-t", "1000", "-w", "ready"], env=env, capture_output=True).returncode != 0:
                if p.poll() is not None or time.time() > deadline:
                    raise RuntimeError("the player did not get ready; see " + root)
            subprocess.run(ctl + ["play -f/mnt/SD0/USER/BENCH720.MP4"], env=env, capture_output=True, check=True)
            time.sleep(args.warmup)
            data = f"{root}/perf.data"
            t0, c0 = time.time(), proc_cpu_ticks(p.pid)
            subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "1000", "-p", str(p.pid), "-o", data,
                            "--", "sleep", str(args.seconds)], capture_output=True, check=True)
            t1, c1 = time.time(), proc_cpu_ticks(p.pid)
            if p.poll() is not None:
                raise RuntimeError("the player ended during the window")
            subprocess.run(ctl + ["exit"], env=env, capture_output=True)
            p.wait(30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            log.close()
        wall = t1 - t0
        total, own, own_kernel, top = classify(data, player)
        whole = (c1 - c0) / os.sysconf("SC_CLK_TCK") / wall * 100
        return {"whole": whole, "sampled": total / 1000 / wall * 100, "own": own / 1000 / wall * 100,
                "own_kernel": own_kernel / 1000 / wall * 100, "top": top, "wall": wall}
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default="build/release")
    ap.add_argument("--player", action="append", default=[], help="name=path of a player program")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warmup", type=float, default=3)
    ap.add_argument("--keep", action="store_true", help="keep each run's board root")
    args = ap.parse_args()
    # The programs run in their board root, so every path given is made absolute first.
    args.build = os.path.abspath(args.build)
    players = [tuple(e.split("=", 1)) for e in args.player] or [("player", os.path.join(args.build, "player/app/player"))]
    players = [(name, os.path.abspath(path)) for name, path in players]
    work = tempfile.mkdtemp(prefix="zel-cpu-media-")
    media = f"{work}/bench720.mp4"
    make_file(media, int(args.seconds + args.warmup + 15))
    results = collections.defaultdict(list)
    keys = random.randrange(0x5000_0000, 0x6000_0000, 16)
    try:
        for run in range(args.runs):
            order = players if run % 2 == 0 else list(reversed(players))
            for name, path in order:
                keys += 16
                r = run_once(args, path, media, keys)
                results[name].append(r)
                print(f"run {run + 1} {name}: player process {r['whole']:.2f} % of a core, "
                      f"player's own code {r['own']:.2f} % (of which kernel {r['own_kernel']:.2f} %)", flush=True)
                for n, label in r["top"]:
                    print(f"    {n / 1000 / r['wall'] * 100:6.3f} %  {label}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\nmedians over", args.runs, "runs of", args.seconds, "s:")
    for name, _ in players:
        rs = results[name]
        print(f"  {name}: process {statistics.median(r['whole'] for r in rs):.2f} %, "
              f"own code {statistics.median(r['own'] for r in rs):.2f} % "
              f"(kernel {statistics.median(r['own_kernel'] for r in rs):.2f} %), "
              f"own runs: {', '.join('%.2f' % r['own'] for r in rs)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
