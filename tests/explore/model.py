"""What the recorder must do for a run of controller commands, written from
its command table and state rules, not from its code, and the judge that
holds a run's replies, status samples and card against it.

The programs' threads run in real time, so the model only says what must
hold whatever the interleaving: which replies must come (and with which
value), which must not, and the stretches of time whose pictures must be in
the store, with margins for a command's wait in the queues, the encoder's
key-picture grouping and the pictures still in flight at a stop.

Rules where the command table leaves a case open (what a user expects):
- a refused on/off/open/close/vbitrate/motion/fps is answered with the
  reason (same state, invalid operation or state or parameter); a refused
  event gets no reply, since code 10 tells only of an event that started;
- a picture captured while recording surely runs is stored in some record
  of its channel (continuous or event), whatever rolls or events happen;
- no picture is twice in the continuous records, and within a record the
  pictures are in capture order with nothing after the end marker;
- an accepted event (its reply came) is stored with its pre- and post-event
  seconds, cut short only by a stop, off, close or the end;
- within a record the sound is continuous: each stretch begins where the
  one before it ended in the microphone's signal;
- the status block names a file while continuous recording surely runs
  (a roll empties it for a moment only) and nothing from 3 s after a
  stop, off or close until the next command that may record;
- an accepted event is answered (code 10) unless a stop, off, close or the
  end comes within 3 s, before its file could begin;
- after an event, continuous recording is not assumed to resume;
- an orderly end (SIGTERM) ends the program within its time and leaves
  every record closed with its end marker.

The UI's camera state is copied from an open, close, on or off's done
message, which the UI thread takes one per turn of its loop, after the
command it was reading. So a command read before that done message was
taken sees the state from before it: while other done messages may wait
ahead of it (the program's start, a request of the camera thread or a file
closing just before), a command sent before the blocking command's reply
came is judged against the state before and the state after. What the UI
lets through is checked again by the camera thread against its own state,
which is always the newest."""

ANSWER_S = 30.0          # a reply later than this is a hang
END_S = 30.0             # SIGTERM to the program's end
START_MARGIN_S = 5.0     # a start until recording surely runs (graph start, key picture, queues;
                         # a sanitizer build on a loaded machine takes 4 s from a closed graph)
END_MARGIN_S = 1.5       # pictures still in the encoder and queues at a stop
PRE_EVENT_S = 10
POST_EVENT_S = 10
EVENT_SLACK_S = 6.0      # an event's last key picture and its close
EVENT_START_S = 3.0      # an event's request until its file is begun
IDLE_GRACE_S = 3.0       # a stop until its files are closed and the status says so
DONE_LAG_S = 3.0         # a request until its done message has surely been taken by the UI
FILE_DONE_S = 2.0        # a file's close until its report's done message has been taken
FPS = 30
CHANNELS = 2

OK = 1
INVALID_OPERATION = 0x90005000 - (1 << 32)   # the reply's value is a signed word
INVALID_PARAMETER = 0x90005001 - (1 << 32)
INVALID_STATE = 0x90005002 - (1 << 32)
SAME_STATE = 0x90005004 - (1 << 32)
SAME_PARAMETER = 0x90005005 - (1 << 32)

CODE = {"on": 1, "off": 2, "close": 3, "open": 4, "vbitrate": 5, "motion": 8, "event": 10, "fps": 13}
# The reason each refused state change is answered with, by camera state.
REFUSAL = {"on": {2: SAME_STATE}, "off": {1: SAME_STATE, 0: INVALID_OPERATION},
           "open": {1: SAME_STATE, 2: INVALID_OPERATION}, "close": {0: SAME_STATE}}
ALLOWED = {"on": (0, 1), "off": (2,), "open": (0,), "close": (1, 2)}
AFTER = {"on": 2, "off": 1, "open": 1, "close": 0}
BLOCKING = ("on", "off", "open", "close")
# Generated lines that post no request with a done message, and the states
# in which the UI lets the others through (any state when not named).
NO_DONE = (None, "help", "time", "fps", "rconfig")
NEEDS = {"rec": {2}, "autorec": {2}, "stop": {2}, "user": {2}, "event": {2}, "motion": {2},
         "getrect": {2}, "getevet": {2}, "vbitrate": {1}, "mute": {1, 2}}


def command_word(line):
    """The command table's row a line matches (first match in table order);
    the link itself takes "rescan", "mreconf" and "event" first."""
    for name in ("rescan", "mreconf", "event"):
        if line.startswith(name):
            return name
    for name in ("info", "open", "close", "audio", "video", "mux", "off", "view", "on", "rec",
                 "autorec", "stop", "time", "name", "exit", "help", "user", "motion", "fps",
                 "res", "vbitrate", "ifiv", "abitrate", "noa", "mute", "ain", "edisplay",
                 "mdisplay", "event_stime", "event_etime", "auto_time", "format", "set_md", "cap",
                 "acap", "getrect", "getevet", "vol", "cvol", "gps", "rtc", "gsensor", "ccn",
                 "sched", "start", "getdata", "rconfig"):
        if line.startswith(name):
            return name
    return None


class Expected:
    """One reply the model expects: sure (must come) or optional, with the
    values it may carry."""

    def __init__(self, step, code, values, sure, after):
        self.step, self.code, self.values, self.sure, self.after = step, code, values, sure, after


class Model:
    def __init__(self):
        self.state = 0              # the camera state after the commands so far (the UI's once it
                                    # has taken their done messages), None when unknown
        self.recording = False      # continuous recording surely runs
        self.rec_maybe = False      # it may run (after an event, a failed reply)
        self.window_start = None
        self.event = None           # (step, sent, reply or None) of a running event
        self.camera_since = None    # when the cameras surely deliver (on's reply)
        self.expected = []
        self.windows = []           # (from, to, why): pictures of both channels must be stored
        self.event_windows = []     # (step, from, to)
        self.free_at = 0.0          # the UI thread is free again (blocking replies)
        self.notes = []
        self.stops = []             # when a stop, off, close or the end was sent
        self.idle = []              # (from, to): surely nothing records
        self.idle_since = 0.0
        self.activity = []          # (when, drainable, within): a done message other than a blocking one
                                    # may be posted, and is taken within so many seconds
        self.drains = []            # (sent, reply) of blocking requests answered by their done message
        self.blocking = []          # [sent, reply or None, state before, may lag] per blocking command
        self.blocking_words = []

    def _may_record(self, t):
        """A command that may start recording ends a stretch of idleness."""
        if self.idle_since is not None and t > self.idle_since:
            self.idle.append((self.idle_since, t))
        self.idle_since = None

    def _now_idle(self, t):
        if self.idle_since is None:
            self.idle_since = t + IDLE_GRACE_S

    # ---- helpers
    def _end_recording(self, t, why):
        if self.recording and self.window_start is not None and t - END_MARGIN_S > self.window_start:
            self.windows.append((self.window_start, t - END_MARGIN_S, why))
        self.recording = False
        self.rec_maybe = False
        self.window_start = None

    def _end_event(self, t):
        if self.event is None:
            return
        step, sent, reply = self.event
        if reply is not None and self.camera_since is not None:
            a = max(reply - PRE_EVENT_S + START_MARGIN_S, self.camera_since + START_MARGIN_S)
            b = min(sent + POST_EVENT_S - END_MARGIN_S, t - END_MARGIN_S)
            if b > a:
                self.event_windows.append((step, a, b))
        self.event = None

    def _event_over_by(self, t):
        if self.event is not None:
            step, sent, reply = self.event
            end = (reply if reply is not None else sent) + POST_EVENT_S + EVENT_SLACK_S
            if t >= end:
                self._end_event(t)

    def _event_surely_off(self, t):
        return self.event is None

    def done_posted(self, t, drainable=True):
        """Something (the program's start, a file closing) may post a done
        message to the UI at about t. Drainable: a done message that answers
        a request sent later tells it has been taken (not so for the
        program's start, whose messages come when they will)."""
        self.activity.append((t, drainable, FILE_DONE_S if drainable else DONE_LAG_S))

    def _may_lag(self, sent):
        """Whether a blocking command sent now may find other done messages
        ahead of its own in the UI's queue."""
        for a, drainable, within in self.activity:
            if within == FILE_DONE_S:
                # A file closed while a blocking request was served: its
                # report waits in the camera's queue until that is done.
                a = max([a] + [b[1] for b in self.blocking if b[0] < a and b[1] is not None and b[1] > a][:1])
            if not sent - within <= a <= sent + 0.05:
                continue
            if drainable and any(s > a and r <= sent for s, r in self.drains):
                continue
            return True
        if self.blocking:
            last = self.blocking[-1]
            return last[3] and (last[1] is None or last[1] > sent)
        return False

    def _views(self, sent):
        """The camera states the UI may see for a command sent now."""
        views = {self.state}
        for before_sent, reply, before, lag in reversed(self.blocking):
            if reply is not None and reply <= sent:
                break
            if not lag:
                break
            views.add(before)
        return views

    # ---- the steps: sent is when the line went out; reply(code, after) the
    # arrival of the next reply of that code after a time (None: none came)
    def command(self, step, line, sent, reply_of):
        w = command_word(line)
        t = max(sent, self.free_at)
        self._event_over_by(t)
        s = self.state
        views = self._views(sent)
        if w not in NO_DONE and w not in BLOCKING and (None in views or views & NEEDS.get(w, views)):
            # The UI may let it through: its done message comes later.
            self.activity.append((sent, True, DONE_LAG_S))
        if w in BLOCKING:
            lag = self._may_lag(sent)
            r = reply_of(CODE[w], sent)
            if r is not None and r[1] == OK and all(
                    b[1] is not None and b[1] < sent for b, bw in zip(self.blocking, self.blocking_words) if bw == w):
                self.drains.append((sent, r[0]))
            self.blocking.append([sent, r[0] if r else None, s, lag])
            self.blocking_words.append(w)
            if r is not None:
                self.free_at = max(self.free_at, r[0])
            if len(views) > 1 and None not in views:
                self._stale_state_change(step, w, sent, t, views, r)
            else:
                self._state_change(step, w, sent, t, s, r)
            return
        if None in views:
            s = None
        elif len(views) > 1:
            s = "either"        # 2 and another state
            if 2 not in views:
                s = next(iter(views))
        if w in ("rec", "autorec"):
            self._may_record(sent)
            # Before the on's answer the UI may not be running yet, and
            # refuses the recording (invalid state).
            early = self.camera_since is not None and sent < self.camera_since
            if s == 2 and not early and not self.recording and not self.rec_maybe and self._event_surely_off(t):
                self.recording = True
                self.window_start = max(t, self.camera_since or t) + START_MARGIN_S
            elif s in (2, "either"):
                self.rec_maybe = True
        elif w == "stop":
            if s in (2, None, "either"):
                self._end_recording(t, "stop at step %d" % step)
                self._end_event(t)
                self._now_idle(t)
        elif w in ("user", "event", "start", "auto_time", "rescan"):
            self._may_record(sent)
        if w in ("user", "event"):
            if s not in (2, "either"):
                return      # refused by the UI: no reply
            if self.event is not None:
                # A second request while one runs is refused; whether it
                # still runs depends on timing.
                self.expected.append(Expected(step, CODE["event"], (OK,), False, sent))
                return
            r = reply_of(CODE["event"], sent)
            # Code 10 tells of an event file begun: a stop, off or close that
            # comes before the event's first key picture may leave none.
            cut = any(sent < x < max(t, self.camera_since or t) + EVENT_START_S for x in self.stops)
            self.expected.append(Expected(step, CODE["event"], (OK,), not cut and s == 2, sent))
            self._end_recording(t, "event at step %d" % step)
            self.event = (step, sent, r[0] if r else None)
        elif w in ("motion", "vbitrate"):
            # Only "motion off" is generated: no channel's detection is on.
            value = {"motion": lambda v: SAME_PARAMETER if v == 2 else INVALID_OPERATION,
                     "vbitrate": lambda v: OK if v == 1 else INVALID_STATE}[w]
            values = None if None in views else tuple(sorted(set(value(v) for v in views)))
            if w == "motion" and values is not None and sent < self.free_at:
                # A state change still in flight: the UI may pass it on in
                # the old state and the camera thread refuse it in the new.
                values = tuple(sorted(set(values) | {INVALID_STATE, INVALID_OPERATION, SAME_PARAMETER}))
            self.expected.append(Expected(step, CODE[w], values, True, sent))
        elif w == "fps":
            # Only refused rates are generated.
            self.expected.append(Expected(step, CODE["fps"], (INVALID_PARAMETER,), True, sent))
        # the rest generated here changes nothing and gets no reply

    def _state_change(self, step, w, sent, t, s, r):
        """on, off, open or close read by the UI in a known state s (None:
        unknown); r its reply."""
        ok = None if s is None else s in ALLOWED[w]
        if ok is False:
            # A refusal is answered with its reason.
            self.expected.append(Expected(step, CODE[w], (REFUSAL[w][s],), True, sent))
            return
        self.expected.append(Expected(step, CODE[w], (OK,) if ok else None, ok is True, sent))
        if ok is None:
            self.notes.append("step %d: %s in an unknown state" % (step, w))
            if r is not None and r[1] == OK:
                self.state = AFTER[w]
                self.camera_since = r[0] if w == "on" else None
            return
        self._changed(step, w, t, r)

    def _changed(self, step, w, t, r):
        if w in ("off", "close"):
            self._end_recording(t, "%s at step %d" % (w, step))
            self._end_event(t)
            self._now_idle(r[0] if r else t)
            self.state = AFTER[w]
            self.camera_since = None
        elif w == "open":
            self.state = 1
        else:
            self.state = 2
            if r is None or r[1] != OK:
                self.state = None
                self.camera_since = None
            else:
                self.camera_since = r[0]

    def _stale_state_change(self, step, w, sent, t, views, r):
        """on, off, open or close that the UI may read in any of the states
        views: what it lets through the camera thread judges in the newest
        state."""
        c = self.state
        values = set()
        for v in views:
            if v not in ALLOWED[w]:
                values.add(REFUSAL[w][v])
            else:
                values.add(OK if c in ALLOWED[w] else REFUSAL[w][c])
        self.expected.append(Expected(step, CODE[w], tuple(sorted(values)), True, sent))
        self.notes.append("step %d: %s read in state %s" % (
            step, w, " or ".join(str(v) for v in sorted(views))))
        if r is None:
            if OK in values:
                self.state = None
                self.camera_since = None
                self._end_recording(t, "%s at step %d" % (w, step))
                self._end_event(t)
            return
        if r[1] == OK and OK in values:
            self._changed(step, w, t, r)

    def end(self, t):
        self._may_record(t)
        self._event_over_by(t)
        self._end_recording(t, "end")
        self._end_event(t)


# ---- the board's events ------------------------------------------------------
# Rules for what the board does to the recorder (what a user expects where
# the command table says nothing):
# - an impact while the cameras are on is an event request of its own: it is
#   answered (code 10) and stored with its pre- and post-event seconds as a
#   user's event is; within 3 s of the impact before it, or while an event
#   runs, it may be ignored;
# - while the GPS has no fix (from 2 s after it lost it, a sentence set's
#   time, until it finds it again) the status block never says 'A'; nor
#   from 7.5 s after the module was taken away (its loss timer) until it is
#   back;
# - while the card is out (or just back), motion on/off may be answered with
#   the card's state (no card, not mounted);
# - a card pulled ends what must be stored at the start of the file being
#   written (what was closed before is on the card); until a stop and a new
#   recording nothing more must be stored, and from 3 s after the pull until
#   a card is back the status block names no recording file;
# - a power cut (the program killed, the card losing what was not synced)
#   keeps every record closed before it: what must be stored ends where the
#   file being written began; after the restart every record reads back
#   whole and its list entry claims no picture that its chain does not hold.

IMPACT_LATCH_S = 3.0     # the G-sensor's own rest between two requests
GPS_GRACE_S = 2.0        # the receiver's sentences come once a second


def impact(m, step, t, reply_of):
    """An impact on the G-sensor at t."""
    last = getattr(m, "last_impact", None)
    m.last_impact = t
    before = len(m.expected)
    board_command(m, step, "event", t, reply_of)
    if last is not None and t - last < IMPACT_LATCH_S + 0.5:
        for e in m.expected[before:]:
            e.sure = False


def _no_fix_spell(m, name, t, begins, after_s):
    """Opens (begins) or closes at t a spell without a fix in the list
    m.<name> of [start, end]; a spell opens after_s after its cause."""
    spells = getattr(m, name, [])
    setattr(m, name, spells)
    if begins and (not spells or spells[-1][1] is not None):
        spells.append([t + after_s, None])
    elif not begins and spells and spells[-1][1] is None:
        spells[-1][1] = t


def gps_fix(m, t, fixed):
    """The GPS receiver lost (fixed False) or found its fix at t."""
    _no_fix_spell(m, "gps_lost", t, not fixed, GPS_GRACE_S)


GPS_SILENT_S = 7.5       # a receiver fallen silent: its last set (1 s), its loss timer (5 s), slack


def gps_module(m, t, attached):
    """The GPS module taken away (attached False) or put back at t: a
    receiver that says nothing has no fix to claim."""
    _no_fix_spell(m, "gps_gone", t, not attached, GPS_SILENT_S)


def _cut_windows(m, t, safe_until, why, maybe=True):
    """Ends what must be stored at safe_until, the start of the file open at
    t: the pictures after it may be lost with that file."""
    if m.recording and m.window_start is not None and safe_until - END_MARGIN_S > m.window_start:
        m.windows.append((m.window_start, safe_until - END_MARGIN_S, why))
    m.recording = False
    m.rec_maybe = maybe
    m.window_start = None
    m.event = None      # its file was being written


def card_out(m, step, t, safe_until):
    # The card's loss stops every recording: none goes on by itself.
    _cut_windows(m, t, safe_until, "card pulled at step %d" % step, maybe=False)
    out = getattr(m, "card_out", [])
    if not out or out[-1][1] is not None:
        out.append([t + IDLE_GRACE_S, None])
    m.card_out = out


def card_in(m, t):
    out = getattr(m, "card_out", [])
    if out and out[-1][1] is None:
        out[-1][1] = t


def power_cut(m, step, t, safe_until):
    _cut_windows(m, t, safe_until, "power cut at step %d" % step)
    m.cut_at = t
    m._may_record(t)
    m.end(t)


CARD_BACK_S = 10.0       # a card put back until it is mounted and checked


def card_missing(m, t):
    """The card is out at t ("out"), or came back too lately for a file to
    open ("back"); None when it is in."""
    for a, b in getattr(m, "card_out", []):
        if a - IDLE_GRACE_S <= t and (b is None or t < b):
            return "out"
        if b is not None and b <= t < b + CARD_BACK_S:
            return "back"
    return None


def board_command(m, step, line, sent, reply_of):
    """A command while the card may be missing: nothing it starts must be
    stored, and an event may find no file to begin."""
    before = len(m.expected)
    m.command(step, line, sent, reply_of)
    missing = card_missing(m, sent)
    if not missing:
        return
    for e in m.expected[before:]:
        if e.code == CODE["event"]:
            e.sure = False
        elif e.code == CODE["motion"]:
            e.values = None     # the card's state may be its answer
    if m.recording:
        # Refused for want of a card; a card just back may take it.
        m.recording, m.rec_maybe, m.window_start = False, missing == "back", None
    if m.event is not None:
        s, a, r = m.event
        m.event = (s, a, None)      # not stored for sure
