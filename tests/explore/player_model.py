"""What the player must show and play for a sequence of controls, written
from its command table, its UI's state rules and its play control, not from
its code; and the judge that compares it with what left the player.

The player's threads run in real time, so the model says only what must
hold whatever the interleaving. Its state is the UI's copy of the play state
as the console's answers tell it; while an answer is outstanding (or a scan,
which answers nothing when it works, was sent) the state is unknown and the
commands that depend on it may or may not be answered. Pictures are judged
from SETTLE_S after the answer of the control that set them up until the
next control is sent."""
import re

import player_media as pm

ANSWER_S = 10.0       # a command answered later than this is not answered
SETTLE_S = 1.0        # from a control's answer to the pictures and sound judged
SYNC_MS = 40.0        # a picture and its own sound
LANDING_LOOK_S = 1.5  # after a jump's landing picture: how long its first sound is looked for
LEAD_IN_MS = 200      # the silence a sound whose first block begins after the landing may start with
SCAN_SETTLE_S = 1.5   # a scan has no answer: from its send
START_MS = 1000       # a backward scan this near the start has reached it
RESYNC_DROP = 30      # H.264 pictures left out when a key picture restarts normal play from another speed
STOPPED, PLAYING, PAUSED, SCANNING = 2, 3, 4, 5

HEADERS = [("Play Information", "play"), ("Pause Information", "pause"), ("Resume Information", "resume"),
           ("Stop Information", "stop"), ("Seek  Information", "seek"), ("SEEK FAILED", "seekfail"),
           ("AB Repeat  Information", "ab"), ("Volume Information", "vol"), ("ZEL Error Message :", "error")]
# What the last judgement looked at (for the run's log): pictures judged,
# offsets measured and their extremes.
STATS = {}
STATE_AFTER = {"play": PLAYING, "pause": PAUSED, "resume": PLAYING, "stop": STOPPED}
# The console's refusals, by the command they answer.
STATE_REFUSAL = "This State don't execute your command"
SEEK_REFUSALS = (STATE_REFUSAL, "The Seek Time is out of Track total Time", "Fail Process operation",
                 "ZEL_CMD_ERROR_UNSUPPORTED_SCAN_ERROR", "ZEL_CMD_ERROR_NO_AUDIO_STREAM")
SCAN_REFUSALS = ("ZEL_CMD_ERROR_UNSUPPORTED_SCAN_ERROR",)
AB_REFUSALS = ("Start Time Setting Error", "There are not Start Time")
UI_REFUSALS = (STATE_REFUSAL, "The Seek Time is out of Track total Time") + SCAN_REFUSALS + AB_REFUSALS
FILE_REFUSALS = ("ZEL_CMD_ERROR", "We don't support", "This is wrong file name", "Audio Codec Open Failed")
# Commands after which the pictures of a play may change.
QUIET = ("vol", "chan")


class Difference:
    def __init__(self, rule, step, text):
        self.rule, self.step, self.text = rule, step, text

    def __str__(self):
        return "[%s] step %d: %s" % (self.rule, self.step, self.text)

    __repr__ = __str__



# Rules the caller asked not to judge (scripts/explore --leave-out).
LEFT_OUT = set()

def parse_answers(lines):
    """The console's answers: dicts of kind, wall and what they tell."""
    events = []
    for k, (wall, text) in enumerate(lines):
        for head, kind in HEADERS:
            if head in text:
                e = {"kind": kind, "wall": wall, "text": text.strip()}
                follow = [t for _, t in lines[k + 1:k + 8]]
                if kind == "play":
                    for t in follow:
                        m = re.search(r"#Track Name = (.*)", t)
                        if m:
                            e["name"] = m.group(1).strip()
                            break
                if kind == "error":
                    e["text"] = text.split("ZEL Error Message :", 1)[1].strip()
                if kind == "ab":
                    e["working"] = any("Working" in t for t in follow[:2])
                    ms = [int(x) for t in follow[:4] for x in re.findall(r"\((\d+)ms\)", t)]
                    e["a"], e["b"] = (ms + [0, 0])[:2]
                events.append(e)
                break
    events.sort(key=lambda e: e["wall"])
    return events


def option(cmd, letter):
    m = re.search(r"-%s(-?[0-9.]+)" % letter, cmd)
    return m.group(1) if m else None


# The answers a claim's kind may be, by the words of the steps that get it.
CLAIM_WORDS = {"seek": ("seek",), "pause": ("pause", "contcap"), "resume": ("resume", "scan"), "play": ("play", "next", "prev")}


def judge(steps, sends, lines, eos, shown, heard, records, end_wall, late=frozenset()):
    """late: steps that may or may not be answered whose answer is taken
    also after the next step of the same word was sent."""
    diffs = []
    STATS.clear()
    STATS.update({"pictures": 0, "synced": 0, "worst_ms": 0.0, "landings": 0, "quiet": 0})
    events = parse_answers(lines)
    by_path = {r.path: r for r in records}
    by_name = {r.name: r for r in records}
    # A recording has a head file per camera; the playlist holds both, and
    # either plays the camera the channel word chooses.
    for r in records:
        if r.kind == "recording" and r.name.endswith("_0.mp4"):
            by_name[r.name[:-len("_0.mp4")] + "_1.mp4"] = r
    used = set()
    answers = [None] * len(steps)   # the event each step's answer is
    expect = [None] * len(steps)

    def take(i, kinds, must, texts=None, until=None, names=None):
        """The first free answer of one of the kinds after step i's send;
        a step that may or may not be answered takes one only before the
        next step of the same word is sent."""
        limit = sends[i] + ANSWER_S
        if not must and i not in late:
            word = steps[i][1].split()[0]
            for j in range(i + 1, len(steps)):
                if steps[j][1].split()[0] == word:
                    limit = min(limit, sends[j])
                    break
        if until is not None:
            limit = min(limit, until)
        for k, e in enumerate(events):
            if k in used or e["kind"] not in kinds or e["wall"] < sends[i]:
                continue
            if e["kind"] == "error" and texts is not None and not any(e["text"].startswith(t) for t in texts):
                continue
            if e["kind"] == "play" and names is not None and e.get("name") not in names:
                continue
            if e["wall"] > limit:
                break
            used.add(k)
            return e
        return None

    # ---- answers, step by step ---------------------------------------
    channel = 0
    channel_at = []
    for i, (gap, cmd) in enumerate(steps):
        word = cmd.split()[0]
        channel_at.append(channel)
        # The UI's state at this send, from the answers seen before it.
        state = STOPPED
        last = -1.0
        unknown = False
        eos_risk = False
        for k in range(i):
            a = answers[k]
            if expect[k] == "may" and a is None and sends[i] - sends[k] < ANSWER_S:
                unknown = True
            if a is None:
                continue
            if a["wall"] >= sends[i]:
                unknown = True
                continue
            kind = a["kind"]
            if kind == "error" and steps[k][1].split()[0] in ("play", "next", "prev"):
                kind = "stop"
            if kind in STATE_AFTER and a["wall"] > last:
                last, state = a["wall"], STATE_AFTER[kind]
        for k in range(i):
            w = steps[k][1].split()[0]
            if w == "scan" and sends[k] > last:
                unknown = True
            if expect[k] == "must" and answers[k] is None:
                unknown = True
        # At the end of a file the main thread stops the play and the UI's
        # state follows what it is told then (not a console answer).
        if any(last < t <= sends[i] for t in eos):
            unknown = True
        if any(last < t < sends[i] + ANSWER_S for t in eos):
            eos_risk = True
        U = None if unknown else state

        def need(kinds, rule_text, must=True, texts=None):
            expect[i] = "must" if must else "may"
            a = take(i, kinds, must, texts)
            answers[i] = a
            if must and a is None:
                diffs.append(Difference("answer", i, "%r got no answer (%s) within %d s"
                                        % (cmd, rule_text, ANSWER_S)))
            return a

        if word == "chan":
            channel = int(cmd.split()[1])
        elif word in ("play", "next", "prev"):
            path = None
            if word == "play":
                m = re.search(r"-f(\S+)", cmd)
                path = m.group(1) if m else None
            r = by_path.get(path)
            # A play's answer names the file it plays.
            names = None
            if path is not None:
                base = path.rsplit("/", 1)[-1]
                names = {base} | {n for n, rr in by_name.items() if rr is r}
            if word == "play" and r is not None and r.kind == "sound":
                # The player plays sound files as well as recordings: its
                # answer is the play information or a refusal of the file.
                expect[i] = "must"
                a = take(i, ("play",), True, names=names) or take(i, ("error",), True, FILE_REFUSALS)
                answers[i] = a
                if a is None:
                    diffs.append(Difference("answer", i, "%r got no answer (its play information or a refusal"
                                            " of the file) within %d s" % (cmd, ANSWER_S)))
            else:
                expect[i] = "must"
                a = take(i, ("play",), True, names=names) or take(i, ("error",), True, FILE_REFUSALS)
                answers[i] = a
                if a is None:
                    diffs.append(Difference("answer", i, "%r got no play information within %d s"
                                            % (cmd, ANSWER_S)))
                elif a["kind"] == "error":
                    diffs.append(Difference("answer", i, "%r was refused: %s" % (cmd, a["text"])))
            if word in ("play", "next", "prev") and (U in (PLAYING, PAUSED, SCANNING) or U is None):
                # The play stops the one before it first.
                a = answers[i]
                take(i, ("stop",), False, until=a["wall"] if a is not None else None)
        elif word == "pause":
            if U == PLAYING:
                need(("pause",), "pause information")
            elif U is None:
                need(("pause",), "", must=False)
            else:
                expect[i] = "none"
        elif word == "resume":
            if U == PAUSED:
                need(("resume",), "resume information")
            elif U is None:
                need(("resume",), "", must=False)
            else:
                expect[i] = "none"
        elif word == "stop":
            if U in (PLAYING, PAUSED, SCANNING) and not eos_risk:
                need(("stop",), "stop information")
            elif U is None or eos_risk:
                need(("stop",), "", must=False)
            else:
                expect[i] = "none"
        elif word == "seek":
            t = int(option(cmd, "t") or 0)
            if U in (PLAYING, PAUSED):
                need(("seek", "seekfail", "error"), "seek information or its refusal", texts=SEEK_REFUSALS)
            elif U is None:
                need(("seek", "seekfail", "error"), "", must=False, texts=SEEK_REFUSALS)
            else:
                need(("error",), "the state's refusal", texts=(STATE_REFUSAL,))
            del t
        elif word == "scan":
            # A backward scan that reaches the file's start plays on at
            # normal speed, answered as a resume.
            speed = float(option(cmd, "s") or 0)
            need(("error", "resume") if speed < 0 else ("error",), "", must=False, texts=SCAN_REFUSALS)
        elif word == "ab":
            if U == PLAYING:
                need(("ab", "error"), "the A-B answer or its refusal", texts=AB_REFUSALS)
            elif U is None:
                need(("ab", "error"), "", must=False, texts=AB_REFUSALS)
            else:
                expect[i] = "none"
        elif word == "contcap":
            # A capture of several pictures started while paused plays
            # through them and, once the last is captured, pauses the play
            # again: that pause is answered as the pause command's is. A
            # single picture is taken where the play stands, without a pause.
            count = int(option(cmd, "i") or 0)
            if count >= 2 and (U == PAUSED or U is None):
                need(("pause",), "", must=False)
            else:
                expect[i] = "none"
        elif word == "vol":
            need(("vol",), "volume information")
        else:
            expect[i] = "none"

    unclaimed = [e for k, e in enumerate(events) if k not in used and e["kind"] in CLAIM_WORDS]
    # The main thread answers its requests in the order they were posted,
    # each when it is done: a seek waits up to 5 s for the clock, so its
    # answer may come after the next seek was sent. An answer no step took
    # is such a late answer of an earlier step that may have been posted;
    # with it taken, the steps after it take theirs in order.
    for e in unclaimed:
        for i in reversed(range(len(steps))):
            if i in late or expect[i] != "may" or answers[i] is not None or \
                    steps[i][1].split()[0] not in CLAIM_WORDS[e["kind"]] or sends[i] >= e["wall"]:
                continue
            again = judge(steps, sends, lines, eos, shown, heard, records, end_wall, late | {i})
            # Taken in order, every step keeps an answer it had to get.
            if sum(d.rule == "claim" for d in again) < len(unclaimed) and \
                    sum(d.rule == "answer" for d in again) <= sum(d.rule == "answer" for d in diffs):
                return again
    for e in unclaimed:
        diffs.append(Difference("claim", -1, "an answer no command could get: %s at %.3f" % (e["kind"], e["wall"])))

    # ---- pictures and sound ------------------------------------------
    diffs += judge_pictures(steps, sends, answers, channel_at, eos, shown, heard, by_path, by_name, end_wall)
    return diffs


def judge_pictures(steps, sends, answers, channel_at, eos, shown, heard, by_path, by_name, end_wall):
    diffs = []
    pics = [(w / 1e6, c, f) for w, c, f, _ in shown if c is not None]
    # The speaker's file starts afresh when a play opens the device in
    # another format (the ffmpeg file's sound is decoded at another rate):
    # what played before its first period is not in it.
    heard_from = heard.periods[0][0] / 1e6 if heard.periods else float("inf")
    if not any(a is not None and a.get("name") in by_name and by_name[a["name"]].kind == "ffmpeg" for a in answers):
        heard_from = float("-inf")

    def next_send(i, skip=QUIET):
        """When the next control that may change the pictures was sent (an
        A-B request only when its answer says the repeat works)."""
        for j in range(i + 1, len(steps)):
            w = steps[j][1].split()[0]
            if w in skip:
                continue
            if w == "ab" and not (answers[j] is not None and answers[j].get("working")):
                continue
            return sends[j]
        return end_wall

    def cut_by_eos(a, e):
        for t in eos:
            if a < t < e:
                return t
        return e

    def scan_speed_at(i):
        """The speed of a scan (neither 0 nor 1.0) in force when step i is
        carried out, else None, as the answers before it tell: a play, a
        resume, a seek and a scan back at the start play on at 1.0, a pause
        holds at 0, a refused control changes nothing."""
        speed = None
        for j in range(i):
            w = steps[j][1].split()[0]
            a = answers[j]
            if w in ("play", "next", "prev", "resume", "stop") and a is not None and a["kind"] != "error":
                speed = None
            elif w == "pause" and a is not None and a["kind"] == "pause":
                speed = None
            elif w == "seek" and a is not None and a["kind"] == "seek":
                speed = None
            elif w == "scan":
                if a is None:
                    s = float(option(steps[j][1], "s") or 0)
                    speed = None if s in (0.0, 1.0) else s
                elif a["kind"] == "resume":
                    speed = None
        return speed

    current = None   # (record, camera) of the play the pictures come from
    volume = 100
    capture = False
    ab = None
    said = set()

    def once(rule, step, text):
        key = (rule, step)
        if key in said or rule in LEFT_OUT:
            return
        said.add(key)
        diffs.append(Difference(rule, step, text))

    def judge_window(i, rec, cam, a, e, target=None, sync=True, direction=1, since=None, from_scan=False):
        """Pictures of one play between a + settle and e."""
        win = [p for p in pics if a + SETTLE_S < p[0] < e]
        if direction < 0:
            # Back at the start the play goes on forward by itself, maybe
            # before the answer settled: nothing after that is judged.
            back = [w for w, c, f in pics if sends[i] < w < e and c == cam and
                    (rec.media_ms(cam, f) if c == cam else None) is not None and rec.media_ms(cam, f) <= START_MS]
            if back:
                win = [p for p in win if p[0] < back[0]]
        prev = None
        for wall, c, f in win:
            m = rec.media_ms(cam, f) if c == cam else None
            if m is None:
                once("picture", i, "a picture of camera %s frame %s, not of %s camera %s (%.3f s after the send)"
                     % (c, f, rec.name, cam, wall - sends[i]))
                continue
            if direction < 0 and m <= START_MS:
                # Back at the start the play goes on forward by itself.
                break
            if prev is not None and (m - prev) * direction < -1 and not capture and ab is None:
                once("order", i, "picture %d (%.0f ms) shown after one of %.0f ms" % (f, m, prev))
            prev = m
            STATS["pictures"] += 1
            if ab is not None and m > ab[1] + 1000:
                once("ab", i, "picture of %.0f ms shown while A-B repeats %d..%d ms" % (m, ab[0], ab[1]))
            if sync and rec.kind == "recording" and rec.sound and volume == 100 and not capture \
                        and rec.sound[0][1] <= m <= rec.sound[-1][1] + rec.sound[-1][2] * 1000.0 / pm.MIC_RATE \
                    and wall >= heard_from:
                pos = heard.position_at(int(wall * 1e6))
                if pos is None or pos < 0:
                    once("sound", i, "picture %d (%.0f ms) shown %.3f s after the answer with %s" % (
                        f, m, wall - a, "no sound playing" if pos is None else "a sound not of the signal"))
                    continue
                sm = rec.sound_ms(pos)
                if sm is None:
                    once("sound", i, "picture %d (%.0f ms) shown with the sound of another file" % (f, m))
                    continue
                STATS["synced"] += 1
                if abs(sm - m) > abs(STATS["worst_ms"]):
                    STATS["worst_ms"] = sm - m
                if abs(sm - m) > SYNC_MS:
                    once("sync", i, "picture %d (%.0f ms) heard with the sound of %.0f ms (%+.0f ms)"
                         % (f, m, sm, sm - m))
        if target is not None and not capture:
            land(i, rec, cam, a, e, target, from_scan)

    def land(i, rec, cam, a, e, target, from_scan=False):
        """The play starts at the key picture at or before the target (at
        most two key intervals before it): the landing is the last picture
        between the send and the answer's settling that does not follow the
        picture shown before it (another camera or file, a jump, or a pause
        in the pictures).

        The main thread carries out its requests in the order they were
        posted: a jump sent while the controls before it still wait for
        their answers starts only once those are carried out, so the
        pictures until their answers are theirs (the start of a play queued
        before this one among them), not this jump's landing. An answer the
        UI shows late only narrows what is judged: a play that went on from
        before it shows no landing after it.

        A jump out of a scan (slow play included) goes on at 1.0 from its key
        picture, and the video decoder, restarted on that key picture at
        normal speed, leaves out the next RESYNC_DROP pictures when the
        pictures before it came at the other speed: they cover those decoded
        at it that are still on their way to the screen, and the sound
        resumes with the picture after them. Whether a picture of the scan
        reached the decoder before the jump is a matter of the threads'
        timing (a jump sent at once after the scan may find none), so either
        landing is the jump's."""
        start = max([sends[i]] + [answers[k]["wall"] for k in range(i) if answers[k] is not None])
        before = [p for p in pics if p[0] <= start]
        prev = before[-1] if before else None
        landing = None
        for wall, c, f in pics:
            if wall <= start:
                continue
            if wall >= min(e, a + SETTLE_S):
                break
            m = rec.media_ms(cam, f) if c == cam else None
            if m is not None:
                pm_ = rec.media_ms(cam, prev[2]) if prev is not None and prev[1] == cam else None
                if pm_ is None or m < pm_ - 1 or m > pm_ + 1000 or wall - prev[0] > 0.5:
                    landing = (m, f, wall)
            prev = (wall, c, f)
        if landing is None:
            return
        m, f, shown_at = landing
        STATS["landings"] += 1
        # A jump sent before this one's answer may already be on its way: the
        # sound of a place left at once is not judged.
        left_at_once = any(steps[j][1].split()[0] in ("seek", "play", "next", "prev") and sends[j] < a
                           for j in range(i + 1, len(steps)))
        if sound_judged(rec, m) and not left_at_once:
            landing_sound(i, rec, m, shown_at, e)
        keys = rec.keys.get(cam, [])
        gop = 1000.0
        if len(keys) > 1:
            gop = rec.media_ms(cam, keys[1]) - rec.media_ms(cam, keys[0])

        def lands_for(t, key_ms=m):
            # A plain MP4's seek lands on the key picture after the target
            # when it lies ahead of the play, else on the one before it.
            if rec.kind == "ffmpeg":
                return t - gop - 100 <= key_ms <= t + gop + 40
            return t - 2 * gop - 100 <= key_ms <= t + 40

        # A seek sent before this control's answer may be run before the
        # answer comes: its landing may be the last one seen here.
        targets = [target] + [int(option(steps[j][1], "t") or 0) for j in range(i + 1, len(steps))
                              if steps[j][1].split()[0] == "seek" and sends[j] < a]
        frames = rec.frames.get(cam, [])
        left_out_from = None
        if from_scan and f in frames and frames.index(f) >= RESYNC_DROP:
            k = frames[frames.index(f) - RESYNC_DROP]
            if k in keys:
                left_out_from = rec.media_ms(cam, k)
        if left_out_from is not None and any(lands_for(t, left_out_from) for t in targets):
            return
        if f not in keys:
            once("landing", i, "the play began at picture %d (%.0f ms), not a key picture" % (f, m))
        elif not any(lands_for(t) for t in targets):
            once("landing", i, "the play began at %.0f ms for the target %d ms" % (m, target))

    def sound_judged(rec, m):
        """Whether the sound a picture of m ms meets can be told: the file's
        sound lies around it and plays as stored."""
        if rec.kind not in ("recording", "ffmpeg") or not rec.sound or volume != 100 or capture:
            return False
        end = rec.sound[-1][1] + rec.sound[-1][2] * 1000.0 / pm.MIC_RATE
        return rec.sound[0][1] + 200 <= m <= end - LANDING_LOOK_S * 1000

    def heard_ms(rec, wall):
        """The media time of the sound of rec heard at wall (s), None when
        none of it is heard then."""
        if wall < heard_from:
            return None
        if rec.kind == "ffmpeg":
            pos = heard.located_at(int(wall * 1e6), rec.sound[0][0], rec.sound[-1][0] + rec.sound[-1][2])
        else:
            pos = heard.position_at(int(wall * 1e6))
        if pos is None or pos < 0:
            return None
        return rec.sound_ms(pos)

    def landing_sound(i, rec, m, shown_at, e):
        """After a jump the sound starts at the sample of the first picture
        shown: the first sound of the new place heard (the first that does
        not go on from the sound before it) is within SYNC_MS of the landing
        picture's time, or, led in by at most LEAD_IN_MS of silence (the
        file's sound begins its block after the picture), meets the pictures
        in time."""
        step = 0.002 if rec.kind == "recording" else 0.02
        start = max(sends[i], shown_at - LANDING_LOOK_S)
        t = start - 0.3   # the sound heard then is the one before the jump
        end = min(e, shown_at + LANDING_LOOK_S)
        last = None   # (wall, media ms) of the last sound heard
        found = None
        while t < end:
            s = heard_ms(rec, t)
            if s is not None:
                # The play before the jump goes on until the jump is made,
                # with gaps where its sound is not told.
                goes_on = last is not None and abs(s - last[1] - (t - last[0]) * 1000) <= 20
                # A sound heard for a moment only (what the device held of
                # the play before, let go as it is dropped) is not the start.
                later = heard_ms(rec, t + 0.03) if not goes_on and t >= start else None
                lasts = later is not None and abs(later - s - 30) <= 20
                if not goes_on and lasts and abs(s - m) < 3000:
                    found = (t, s)
                    break
                last = (t, s)
            t += step
        if found is None:
            return
        t, s = found
        if rec.kind != "recording":
            # The grid is coarse: the sound began up to a step before.
            t0 = t - step
            while t0 < t:
                s0 = heard_ms(rec, t0)
                if s0 is not None and abs(s0 - s + (t - t0) * 1000) <= 20:
                    t, s = t0, s0
                    break
                t0 += 0.002
        STATS["landing_sound"] = STATS.get("landing_sound", 0) + 1
        in_time = abs(s - m - (t - shown_at) * 1000) <= SYNC_MS
        if abs(s - m) <= SYNC_MS or (m < s <= m + LEAD_IN_MS and in_time):
            return
        once("landing-sound", i, "the play landed at picture of %.0f ms (shown %.3f s after the send); the first"
             " sound heard after it, %.3f s after the send, is of %.0f ms (%+.0f ms)"
             % (m, shown_at - sends[i], t - sends[i], s, s - m))

    def quiet_after(i, a, what):
        """No picture and no sound from a on until a control that may start
        them again is sent."""
        e = next_send(i, skip=("vol", "chan", "pause", "stop"))
        late = [p for p in pics if a < p[0] < e]
        STATS["quiet"] += 1
        if late:
            once("after-stop", i, "%d pictures shown after %s (the first %.3f s after it)"
                 % (len(late), what, late[0][0] - a))
        began = [w for w in heard.began_after(int(a * 1e6)) if w / 1e6 < e]
        if began:
            once("after-stop", i, "sound played after %s (%.3f s after it)" % (what, began[0] / 1e6 - a))

    for i, (gap, cmd) in enumerate(steps):
        word = cmd.split()[0]
        a = answers[i]
        # The controls after this one are run after it: none changes the
        # pictures before its answer.
        e = next_send(i) if a is None else max(next_send(i), a["wall"])
        if word == "vol":
            volume = int(option(cmd, "l") or 0)
            continue
        if word == "chan":
            continue
        if word in ("play", "next", "prev"):
            capture = False
            ab = None
            if a is None:
                current = None
                continue
            if a["kind"] == "error":
                current = None
                quiet_after(i, a["wall"], "the play's refusal")
                continue
            rec = None
            if word == "play":
                m = re.search(r"-f(\S+)", cmd)
                rec = by_path.get(m.group(1)) if m else None
            else:
                rec = by_name.get(a.get("name", ""))
                if rec is None:
                    once("claim", i, "%r played %r, no file of the card" % (cmd, a.get("name")))
            if rec is not None and rec.kind == "sound":
                current = None
                e2 = cut_by_eos(a["wall"], e)
                late = [p for p in pics if a["wall"] + 0.2 < p[0] < e2]
                if late:
                    once("picture", i, "%d pictures shown while a file without pictures plays" % len(late))
                continue
            if rec is None:
                current = None
                continue
            if rec.kind == "recording":
                # The word is read when the player opens the stream, after
                # the send: a word changed before the play's answer may be
                # the one read. Of those, the camera whose pictures came.
                cams = [channel_at[i] & 0xFF]
                for j in range(i + 1, len(steps)):
                    if sends[j] >= a["wall"]:
                        break
                    if steps[j][1].split()[0] == "chan":
                        cams.append(int(steps[j][1].split()[1]) & 0xFF)
                cam = cams[0]
                if len(cams) > 1:
                    came = [c for w, c, _ in pics if a["wall"] < w < e]
                    cam = max(dict.fromkeys(cams), key=came.count)
            else:
                cam = pm.FF_CAMERA
            if cam not in rec.frames:
                current = None
                continue
            target = int(option(cmd, "t") or 0)
            # A start at or past the end plays from the start.
            if target >= rec.duration_ms or target < 0:
                target = 0
            current = (rec, cam)
            e2 = cut_by_eos(a["wall"], e)
            judge_window(i, rec, cam, a["wall"], e2, target=target)
            if e2 < e:
                quiet_after(i, e2, "the end of the file")
        elif current is None:
            continue
        elif word == "seek" and a is not None and a["kind"] == "seek":
            rec, cam = current
            ab = None
            capture = False
            e2 = cut_by_eos(a["wall"], e)
            judge_window(i, rec, cam, a["wall"], e2, target=int(option(cmd, "t") or 0),
                         from_scan=scan_speed_at(i) is not None)
        elif word == "resume" and a is not None:
            rec, cam = current
            e2 = cut_by_eos(a["wall"], e)
            judge_window(i, rec, cam, a["wall"], e2)
        elif word in ("pause", "contcap") and a is not None:
            # (a capture's answer is the pause it ends with)
            capture = capture or word == "contcap"
            rec, cam = current
            win = [p for p in pics if a["wall"] + 0.3 < p[0] < e]
            frames = {(c, f) for _, c, f in win}
            before = [p for p in pics if p[0] <= a["wall"] + 0.3]
            if before:
                frames.discard((before[-1][1], before[-1][2]))
            if frames:
                once("pause", i, "%d other pictures shown while paused" % len(frames))
        elif word == "stop" and a is not None and a["kind"] == "stop":
            current = None
            quiet_after(i, a["wall"], "the stop's answer")
        elif word == "scan":
            rec, cam = current
            ab = None
            speed = float(option(cmd, "s") or 0)
            # The main thread carries out its requests in the order they
            # were posted: a scan sent while the controls before it wait for
            # their answers is carried out after them (the pictures until
            # then are theirs, a play's start among them), so it settles from
            # the last of those answers, not from its send.
            taken = max([sends[i]] + [answers[k]["wall"] for k in range(i) if answers[k] is not None])
            if a is not None and a["kind"] == "resume":
                # Back at the start: normal play from the resume on.
                judge_window(i, rec, cam, taken + SCAN_SETTLE_S - SETTLE_S, a["wall"], sync=False,
                             direction=-1)
                judge_window(i, rec, cam, a["wall"], cut_by_eos(a["wall"], e))
                continue
            if a is not None:   # refused
                continue
            if speed == 1.0:
                judge_window(i, rec, cam, taken + SCAN_SETTLE_S - SETTLE_S, cut_by_eos(sends[i], e),
                             sync=True)
            else:
                judge_window(i, rec, cam, taken + SCAN_SETTLE_S - SETTLE_S, cut_by_eos(sends[i], e),
                             sync=False, direction=1 if speed > 0 else -1)
        elif word == "ab" and a is not None and a["kind"] == "ab":
            if a.get("working"):
                # The repeat jumps back to A each time B is passed: the
                # pictures stay between them (B plus the 300 ms poll and the
                # seek's wait), unordered.
                ab = (a["a"], a["b"])
                rec, cam = current
                judge_window(i, rec, cam, a["wall"], cut_by_eos(a["wall"], e), sync=False)
        elif word == "contcap":
            capture = True
    return diffs
