"""What the recorder must do for a sequence of controller commands, written
from its command table and state rules, not from its code.

The programs' threads run in real time, so the model only says what must
hold whatever the interleaving: a reply's presence and value where the
camera state makes it certain, and the stretches of wall time in which
recording surely runs (with margins for the time a command waits in the
queues and for the encoder's key-frame grouping). Where the truth depends on
timing the model says "unknown" and the judge passes either outcome."""

# Commands answered on the reply queue, with their result code.
ANSWERED = {"open": 4, "on": 1, "off": 2, "close": 3}
EVENT_CODE = 10

PRE_EVENT_S = 10    # the client's defaults
POST_EVENT_S = 10
FRAME_RATE = 30     # the configuration record's default for every camera

START_MARGIN_S = 2.0   # a request accepted until it records for sure
END_MARGIN_S = 1.0     # pictures still in the encoder when recording stops
EVENT_END_MARGIN_S = 5.0  # an event's last key frame and file closes
QUALITY_RANGE = range(1, 6)


def rconfig_effect(line):
    """True when the line is an accepted recording configuration that
    reconfigures (and restarts) the cameras; False when it is refused."""
    words = line.split()
    cam = qual = None
    for w in words[1:]:
        try:
            if w.startswith("-i"):
                cam = int(w[2:])
            elif w.startswith("-n"):
                qual = int(w[2:])
        except ValueError:
            return False
    if cam is None or qual is None or cam < 0 or qual not in QUALITY_RANGE:
        return False
    return cam <= 2


class Step:
    def __init__(self, index, line, sent, sent_wall):
        self.index, self.line, self.sent, self.sent_wall = index, line, sent, sent_wall
        self.word = line.split()[0] if line.split() else ""


class Expectation:
    """Built step by step as the run goes (it needs the replies' arrival
    times to bound when a command was served), finished at the end."""

    def __init__(self):
        self.state = 0            # the UI's camera state: 0 closed, 1 open, 2 running; None unknown
        self.replies = []         # (step, code, expected value: 1, "refused" or None for either)
        self.events = []          # [step, "yes"/"no"/"maybe", running-until upper bound]
        self.continuous = []      # (from, to) monotonic stretches surely in continuous records
        self.event_spans = []     # (step, from, to): pictures surely in that event's record
        self.event_reply = {}     # step index -> the arrival of its answer
        self.sessions = []        # camera sessions: dict(a, b, wall_a, fps, end, anchored)
        self.recording_since = None   # continuous recording surely runs from here (None: not)
        self.event_running = None     # (step, sure-start, upper end) of the running event
        self.last_served = 0.0    # no command is served before the replies of those before it
        self.ended = None
        self.notes = []

    # ---- helpers -----------------------------------------------------------
    def _open_session(self, t_from, t_to, wall, anchored=True):
        self.sessions.append({"a": t_from, "b": t_to, "wall_a": wall, "fps": FRAME_RATE,
                              "end": None, "anchored": anchored})

    def _close_session(self, t):
        if self.sessions and self.sessions[-1]["end"] is None:
            self.sessions[-1]["end"] = t

    def _stop_recording(self, t):
        """Every recording and event ends no earlier than t (the stop's send)."""
        if self.recording_since is not None:
            self.continuous.append((self.recording_since, t - END_MARGIN_S))
            self.recording_since = None
        if self.event_running is not None:
            step, start, _ = self.event_running
            self.event_spans.append((step, start, min(t, start + POST_EVENT_S) - END_MARGIN_S))
            self.event_running = None

    def _event_done_by(self, t):
        """An event running whose post-event seconds are surely over by t ends
        there, and continuous recording surely runs after it."""
        if self.event_running is None:
            return
        step, start, until = self.event_running
        if t >= until:
            self.event_spans.append((step, start, start + POST_EVENT_S - END_MARGIN_S))
            self.event_running = None
            if self.state == 2:
                self.recording_since = until

    # ---- the steps ---------------------------------------------------------
    def command(self, step, reply_time_of):
        """One command sent at step.sent; reply_time_of(code, after) gives the
        arrival time of the next reply of that code, or None."""
        t = step.sent
        self._event_done_by(t)
        served_from = max(t, self.last_served)
        w = step.word
        if step.line.startswith("open"):
            w = "open"
        elif step.line.startswith("off"):
            w = "off"
        elif step.line.startswith("on"):
            w = "on"
        if w in ANSWERED:
            self._answered(step, w, served_from)
        elif w == "autorec":
            if self.state == 2 and self.recording_since is None and self.event_running is None:
                self.recording_since = served_from + START_MARGIN_S
        elif w == "stop":
            if self.state == 2 or self.state is None:
                self._stop_recording(t)
        elif w in ("event", "user"):
            self._event(step, served_from)
        elif w == "rconfig":
            if rconfig_effect(step.line):
                self._stop_recording(t)
                self._close_session(t)
                self.state = None   # the restart's outcome is not answered
                self.notes.append("step %d: the cameras restart, state unknown until an answer" % step.index)
        # cap, unknown words, refused options: no answer, nothing changes

    def _answered(self, step, w, served_from):
        t = step.sent
        s = self.state
        if s is None:
            self.replies.append((step, ANSWERED[w], None))
            return
        ok = {"open": s == 0, "on": s in (0, 1), "off": s == 2, "close": s in (1, 2)}[w]
        self.replies.append((step, ANSWERED[w], 1 if ok else "refused"))
        if not ok:
            return
        if w == "open":
            self.state = 1
        elif w == "on":
            self.state = 2
            self._open_session(t, None, step.sent_wall)   # b: the answer's arrival
        elif w in ("off", "close"):
            self._stop_recording(t)
            self._close_session(t)
            self.state = 1 if w == "off" else 0

    def answer_arrived(self, step, code, value, when):
        """Called for each answer matched to an answered command."""
        self.last_served = max(self.last_served, when)
        if self.sessions and self.sessions[-1]["b"] is None and step.word.startswith("on"):
            self.sessions[-1]["b"] = when
        if self.state is None and value is not None:
            # An answer tells the state after a restart nobody answered.
            w = [k for k, c in ANSWERED.items() if c == code][0]
            if value == 1:
                self.state = {"open": 1, "on": 2, "off": 1, "close": 0}[w]
                if w == "on":
                    self._open_session(step.sent, when, step.sent_wall)
            else:
                self.state = {"open": 1 if value == 0x90005004 else 2, "on": 2,
                              "off": 1 if value == 0x90005004 else 0, "close": 0}[w]
                if self.state == 2:
                    self._open_session(step.sent, when, step.sent_wall, anchored=False)

    def _event(self, step, served_from):
        t = step.sent
        if self.state != 2:
            verdict = "no" if self.state in (0, 1) else "maybe"
        elif self.event_running is not None:
            _, start, until = self.event_running
            # Surely still running when served only if served well before its end.
            verdict = "no" if served_from + 3 < start - START_MARGIN_S + POST_EVENT_S else "maybe"
        else:
            verdict = "yes"
        self.events.append([step, verdict])
        if verdict == "yes":
            self._start_event(step, served_from)

    def _start_event(self, step, served_from):
        if self.recording_since is not None:
            self.continuous.append((self.recording_since, step.sent - END_MARGIN_S))
            self.recording_since = None
        # Sure start: no earlier than the send; the reply bounds it from above
        # (filled in by event_answered).
        self.event_running = (step.index, step.sent, step.sent + POST_EVENT_S + 30)

    def event_answered(self, step, when):
        """The event's answer came: it started between its send and now."""
        self.event_reply[step.index] = when
        if self.event_running is not None and self.event_running[0] != step.index:
            # An earlier event has ended, or this one could not have started.
            prev, start, _ = self.event_running
            self.event_spans.append((prev, start, start + POST_EVENT_S - END_MARGIN_S))
            self.event_running = None
        if self.event_running is None and self.state == 2:
            self._start_event(step, when)   # the answer claims an event the model left open
        if self.event_running is not None and self.event_running[0] == step.index:
            self.event_running = (step.index, step.sent, when + POST_EVENT_S + EVENT_END_MARGIN_S)
        self.last_served = max(self.last_served, when)

    def end(self, t):
        """exit or SIGTERM sent at t."""
        self._event_done_by(t)
        self._stop_recording(t)
        self._close_session(t)
        self.ended = t
