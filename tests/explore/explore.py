"""The explorers' command line: picks the explorer, the build and the
seed, and hands over. Kept small so that both explorers share it."""
import argparse
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def parse(argv):
    p = argparse.ArgumentParser(prog="scripts/explore")
    which = p.add_mutually_exclusive_group(required=True)
    which.add_argument("--recorder", action="store_true")
    which.add_argument("--player", action="store_true")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--minutes", type=float, default=1.0,
                   help="how long to explore: seeds N, N+1, ... (each run takes about a minute)")
    p.add_argument("--runs", type=int, default=None, help="exactly this many seeds from N on")
    p.add_argument("--seed-step", type=int, default=1,
                   help="seeds N, N+K, N+2K, ... (the recorder's every third seed acts at a roll)")
    p.add_argument("--build", default=None, help="build folder (default: build/release)")
    p.add_argument("--source", default=os.path.dirname(os.path.dirname(HERE)))
    p.add_argument("--work", default=None, help="folder for boards and logs (default: a temporary one)")
    p.add_argument("--replay", action="append", default=None,
                   help="a sequence printed by an earlier run, replayed as it is (repeatable: each in turn,"
                        " on the same fixtures)")
    p.add_argument("--repeats", type=int, default=3, help="replays of a failing sequence")
    p.add_argument("--no-shrink", action="store_true")
    p.add_argument("--leave-out", action="append", default=[], metavar="RULE",
                   help="a rule of the player's model not judged (repeatable)")
    args = p.parse_args(argv)
    if args.build is None:
        args.build = os.path.join(args.source, "build", "release")
    args.build = os.path.abspath(args.build)
    return args


def main(argv=None):
    sys.stdout.reconfigure(line_buffering=True)
    # A stopped explorer takes its recorder with it (the finally clauses run).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.recorder:
        import recorder_explore
        return recorder_explore.main(args)
    try:
        import player_explore
    except ImportError:
        print("explore: the player explorer (tests/explore/player_explore.py) is not there yet",
              file=sys.stderr)
        return 2
    return player_explore.main(args)


if __name__ == "__main__":
    sys.exit(main())
