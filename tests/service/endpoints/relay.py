"""The relay between transmitters and receivers of one session.

A session id with an open transmitter connection (p2s) is live: discovery
answers it even when the scenario does not list it. Every frame a
transmitter sends reaches the receiver connections (b2s) of the same session
id that listen to its output, in the form a receiver reads:

  p2s_audio_format            as sent, with "output_id" (the transmitter's
                              output id) and "latency_sec" (its latest
                              p2s_latency; 0.5 before one arrived; a
                              receiver that opens later is given the
                              latest)
  p2s_clock                   s2b_clock, fields as sent
  p2s_clock_rst_time          s2b_clock_rst_time, with "net_lat_sec" and
                              "net_lat_nsec" (state "relay_net_latency",
                              seconds, 0 by default)
  p2s_sync                    s2b_sync
  p2s_session_name            s2b_session_name
  p2s_latency                 s2b_latency
  p2s_mute                    s2b_mute
  p2s_output, p2s_stream_name s2a_outputs: the outputs of every transmitter
                              of the session, to all its receivers; an
                              output without a name is called "Main", one
                              without a base number (-1) gets the next
                              free channel after the outputs before it
  p2s_channel_names           s2b_channel_names
  p2s_disable_remote_recorder s2a_disable_remote_recorder
  p2s_video_format            s2b_video_format
  p2s_video_was_sought        s2b_video_was_sought
  p2s_midi, binary frames     as sent
Other transmitter messages stay with the service.

A receiver listens to the transmitter whose output id is its own (the last
path part, or the id of its latest "b2s_change_output", answered with
"s2b_output_changed"); when none has that id, to the session's oldest
transmitter. When it opens, and when it changes output, it is sent the
stored state of that transmitter: outputs, session name, latency, format,
channel names, remote-recorder flag, mute, clock reset. When the session's
last transmitter goes, its receivers are closed (code 1001): they find the
session again once a transmitter returns.

Frames to one receiver keep their order: each receiver has a queue that a
task of its own writes out, so a slow receiver never holds up a
transmitter.

Session password: a transmitter's "p2s_set_password" ("enc_pwd", the
digest; empty: none) protects what it sends. A receiver that listens to a
protected transmitter is asked with "s2b_requires_password" (when it opens,
and whenever the digest changes: "requires" false when it was removed) and
gets no binary frame until its "b2s_session_verify_password" carried the
digest; each verification is answered with "s2b_session_verify_result".
With the state key "b2s_format_after_proof" true, such a receiver gets no
"p2s_audio_format" either (stored or relayed) until its first verification
that carries the digest, which sends it the stored one, as a service may do.
A digest is salted with the session id it is sent for: when the state key
"relay_session_password" holds the password as typed, each non-empty
"p2s_set_password" is checked against SHA-256(password + the session id of
the transmitter's connection) and logged (below) with "current_session"
true or false; a digest salted with another session id refuses every
listener who typed the right password, as a real service would.

Listeners (the chat level): each receiver gets an id of its own
("listener-N") and is introduced to itself with "s2a_chat_introduce"
("user_web_id", "auth_status", "for_authorization") and to the session's
transmitters with "s2a_chat_new_user"; its "b2s_chat_introduce" (display
name, and "new_user_web_id" when it keeps an id of its own) reaches the
transmitters as "s2a_chat_alter_user". While a transmitter asks for
approval ("p2s_chat_request_authorization"), its listeners are not
authorized, and get no binary frame, until its "p2s_chat_authorize_user"
("decision" "allowed"; "declined" takes it back); turning approval off
authorizes them all. Each change reaches the listener and the transmitters
as "s2a_chat_alter_user". As a service may do, with the state key
"b2s_format_after_approval" true a listener that waits for approval gets no
"p2s_audio_format" either (stored or relayed) until it is approved, which
sends it the stored one; with "b2s_audio_before_approval" true it gets the
binary frames all the same. "a2s_chat_list_users" is answered with
"s2a_chat_list_users" while the session has listeners; a listener that
leaves is announced with "s2a_chat_user_disconnected" (not while a newer
connection of it, under the same id, is there). A receiver of a
session without a transmitter (one the scenario plays) has no chat level.

Log records: {"kind": "relay", "endpoint": "relay", "session", "output",
"message_type"} for each text message relayed, once per transmitter message;
{"kind": "relay", "endpoint": "relay", "session", "output", "message_type":
"p2s_set_password", "current_session": bool} for each checked digest.
Commands:
  relay_sessions   the live session ids with their transmitters' output ids
  relay_pause      the relay stops writing to receivers, as a service that
                   stalls: what transmitters send waits in the receivers'
                   queues (connections stay open, pings are still answered)
  relay_resume     the queues are written out again, in order
  relay_stats      what the relay did since it started, to tell where a
                   stream was held: binary frames taken from transmitters
                   and written to receivers, the most frames a receiver's
                   queue held, the longest a frame waited in one, the
                   longest gap between two binary frames taken in or
                   written out, the longest the event loop was late (a
                   10 ms tick) and the longest a log line took to write,
                   each with when (monotonic seconds, the clock of
                   CLOCK_MONOTONIC), "holds": the last 200 of these
                   over 100 ms as [kind, when, seconds], and "queues": per
                   receiver, the frames its queue holds now and the age of
                   the oldest
"""

import asyncio
import collections
import hashlib
import json
import time

RENAMED = {
    "p2s_clock": "s2b_clock",
    "p2s_clock_rst_time": "s2b_clock_rst_time",
    "p2s_sync": "s2b_sync",
    "p2s_session_name": "s2b_session_name",
    "p2s_latency": "s2b_latency",
    "p2s_mute": "s2b_mute",
    "p2s_channel_names": "s2b_channel_names",
    "p2s_disable_remote_recorder": "s2a_disable_remote_recorder",
    "p2s_video_format": "s2b_video_format",
    "p2s_video_was_sought": "s2b_video_was_sought",
}
# Stored per transmitter and sent to a receiver that opens, in this order.
STORED = ("s2b_session_name", "s2b_latency", "p2s_audio_format", "s2b_channel_names",
          "s2a_disable_remote_recorder", "s2b_mute", "s2b_clock_rst_time")


class stats_t:
    """What the relay_stats command reports (see above)."""

    HOLD = 0.1

    def __init__(self):
        self.frames_in = 0
        self.frames_out = 0
        self.queue_most = 0
        self.longest = {}  # kind -> (seconds, when)
        self.holds = collections.deque(maxlen=200)

    def note(self, kind, seconds, when):
        if seconds > self.longest.get(kind, (0.0, 0.0))[0]:
            self.longest[kind] = (seconds, when)
        if seconds > self.HOLD:
            self.holds.append([kind, when, seconds])

    def report(self, log_slowest, receivers=()):
        out = {"frames_in": self.frames_in, "frames_out": self.frames_out, "queue_most": self.queue_most,
               "holds": list(self.holds)}
        # What each receiver's queue holds now: frames, and the age of the
        # oldest (seconds since the relay took it; an asyncio.Queue keeps
        # its items in `_queue`).
        now = time.monotonic()
        out["queues"] = [{"frames": r.queue.qsize(),
                          "oldest_s": now - r.queue._queue[0][2] if r.queue.qsize() else 0.0}
                         for r in receivers]
        longest = dict(self.longest)
        longest["log"] = log_slowest
        for kind, (seconds, when) in longest.items():
            out[kind] = {"seconds": seconds, "at": when}
        return out


class peer_t:
    """One connection with a queue of its own, written out in order."""

    def __init__(self, ws, flowing=None, stats=None):
        self.ws = ws
        self.queue = asyncio.Queue()
        self.flowing = flowing  # an asyncio.Event: written out only while set
        self.stats = stats
        self.last_out = None
        self.writer = asyncio.ensure_future(self._write())

    async def _write(self):
        while True:
            kind, data, queued = await self.queue.get()
            if self.flowing is not None:
                await self.flowing.wait()
            if self.ws.closed:
                continue
            try:
                if kind == "text":
                    await self.ws.send_str(data)
                else:
                    await self.ws.send_bytes(data)
                    if self.stats is not None:
                        now = time.monotonic()
                        self.stats.frames_out += 1
                        self.stats.note("wait", now - queued, queued)
                        if self.last_out is not None:
                            self.stats.note("out_gap", now - self.last_out, self.last_out)
                        self.last_out = now
            except (ConnectionError, RuntimeError):
                pass

    def text(self, message):
        self.queue.put_nowait(("text", json.dumps(message), time.monotonic()))

    def binary(self, data):
        self.queue.put_nowait(("binary", data, time.monotonic()))
        if self.stats is not None:
            self.stats.queue_most = max(self.stats.queue_most, self.queue.qsize())


class transmitter_t(peer_t):
    def __init__(self, ws, session, output):
        super().__init__(ws)
        self.session = session
        self.output = output
        self.output_record = None  # the "output" object of its p2s_output
        self.latency = None
        self.stored = {}
        self.password = ""  # the digest of its p2s_set_password
        self.request_authorization = False


class receiver_t(peer_t):
    def __init__(self, ws, session, output, user_web_id, flowing, stats):
        super().__init__(ws, flowing, stats)
        self.session = session
        self.output = output
        self.user_web_id = user_web_id
        self.display_name = "Unknown"
        self.authorized = True
        self.verified = False  # its last verification carried the digest

    def user(self):
        return {"role": "listener", "user_web_id": self.user_web_id, "num_instances": 1,
                "user_meta": {"display_name": self.display_name}, "auth_status": self.authorized}


class relay_t:
    def __init__(self, service):
        self.service = service
        self.transmitters = {}  # ws -> transmitter_t, oldest first
        self.receivers = {}  # ws -> receiver_t
        self.listener_count = 0
        self.flowing = asyncio.Event()  # cleared by relay_pause
        self.flowing.set()
        self.stats = stats_t()
        self.last_in = {}  # transmitter ws -> monotonic time of its last binary frame
        self.ticker = None  # started with the first transmitter

    async def _tick(self):
        # The event loop's own lateness: what holds every connection at once.
        while True:
            before = time.monotonic()
            await asyncio.sleep(0.01)
            self.stats.note("loop", time.monotonic() - before - 0.01, before)

    # Sessions ------------------------------------------------------------

    def is_live(self, session):
        return any(t.session == session for t in self.transmitters.values())

    def _transmitters_of(self, session):
        return [t for t in self.transmitters.values() if t.session == session]

    def _source_of(self, receiver):
        candidates = self._transmitters_of(receiver.session)
        for t in candidates:
            if t.output == receiver.output:
                return t
        return candidates[0] if candidates else None

    def _listeners_of(self, transmitter):
        return [r for r in self.receivers.values()
                if r.session == transmitter.session and self._source_of(r) is transmitter]

    def _outputs_message(self, session):
        outputs = []
        next_base = 0
        for t in self._transmitters_of(session):
            if t.output_record is not None:
                record = dict(t.output_record)
                if not record.get("name"):
                    record["name"] = "Main"
                if not isinstance(record.get("base_num"), int) or record["base_num"] < 0:
                    record["base_num"] = next_base
                channels = record.get("num_channels")
                next_base = record["base_num"] + (channels if isinstance(channels, int) and channels > 0 else 1)
                outputs.append(record)
        return {"message_type": "s2a_outputs", "outputs": outputs}

    def _send_stored(self, receiver):
        source = self._source_of(receiver)
        if source is None:
            return
        if source.output_record is not None:
            receiver.text(self._outputs_message(receiver.session))
        for name in STORED:
            if name == "p2s_audio_format" and self._holds_format(receiver, source):
                continue
            if name in source.stored:
                receiver.text(self._stored_message(source, name))

    @staticmethod
    def _stored_message(source, name):
        message = source.stored[name]
        if name == "p2s_audio_format" and source.latency is not None:
            message = dict(message, latency_sec=source.latency)
        return message

    def _holds_format(self, receiver, source):
        """Whether the receiver's format waits for its password's proof or
        for its approval."""
        state = self.service.state
        return (bool(state.get("b2s_format_after_proof")) and bool(source.password) and not receiver.verified) or \
            (bool(state.get("b2s_format_after_approval")) and not receiver.authorized)

    def _changed(self, receiver, change):
        """Applies `change` to the receiver; a format held until then is sent."""
        source = self._source_of(receiver)
        held = source is not None and self._holds_format(receiver, source)
        change()
        if held and not self._holds_format(receiver, source) and "p2s_audio_format" in source.stored:
            receiver.text(self._stored_message(source, "p2s_audio_format"))

    # Transmitters ------------------------------------------------------------

    def add_transmitter(self, ws, session, output):
        if self.ticker is None:
            self.ticker = asyncio.ensure_future(self._tick())
        self.transmitters[ws] = transmitter_t(ws, session, output)

    async def remove_transmitter(self, ws):
        gone = self.transmitters.pop(ws, None)
        self.last_in.pop(ws, None)
        if gone is not None:
            gone.writer.cancel()
        if gone is None or self.is_live(gone.session):
            return
        for receiver in [r for r in self.receivers.values() if r.session == gone.session]:
            await receiver.ws.close(code=1001, message=b"transmitter left")

    def from_transmitter_text(self, ws, value):
        t = self.transmitters.get(ws)
        if t is None or not isinstance(value, dict):
            return
        kind = value.get("message_type")
        if kind in self._listener_handlers:
            self._listener_handlers[kind](self, t, value)
            return
        if kind in ("p2s_output", "p2s_stream_name"):
            record = value.get("output")
            if kind == "p2s_output" and isinstance(record, dict):
                t.output_record = dict(record)
                if isinstance(record.get("id"), str) and record["id"]:
                    t.output = record["id"]
            elif kind == "p2s_stream_name" and t.output_record is not None:
                t.output_record["name"] = value.get("stream_name", "")
            message = self._outputs_message(t.session)
            for r in [r for r in self.receivers.values() if r.session == t.session]:
                r.text(message)
            self._logged(t, "s2a_outputs")
            return
        if kind == "p2s_audio_format":
            message = dict(value)
            message["output_id"] = t.output
            message["latency_sec"] = t.latency if t.latency is not None else 0.5
        elif kind == "p2s_midi":
            message = value
        elif kind in RENAMED:
            message = dict(value)
            message["message_type"] = RENAMED[kind]
            if kind == "p2s_latency" and isinstance(value.get("latency"), (int, float)):
                t.latency = float(value["latency"])
            if kind == "p2s_clock_rst_time":
                net = float(self.service.state.get("relay_net_latency", 0.0))
                message["net_lat_sec"] = int(net)
                message["net_lat_nsec"] = int(round((net - int(net)) * 1e9))
        else:
            return
        if message["message_type"] in STORED:
            t.stored[message["message_type"]] = message
        for r in self._listeners_of(t):
            if kind != "p2s_audio_format" or not self._holds_format(r, t):
                r.text(message)
        self._logged(t, message["message_type"])

    def from_transmitter_binary(self, ws, data):
        t = self.transmitters.get(ws)
        if t is None:
            return
        now = time.monotonic()
        self.stats.frames_in += 1
        if ws in self.last_in:
            self.stats.note("in_gap", now - self.last_in[ws], self.last_in[ws])
        self.last_in[ws] = now
        for r in self._listeners_of(t):
            if self._may_hear(r, t):
                r.binary(data)

    def _may_hear(self, receiver, transmitter):
        approved = receiver.authorized or bool(self.service.state.get("b2s_audio_before_approval"))
        return approved and (not transmitter.password or receiver.verified)

    # Session password ----------------------------------------------------

    def _password_of(self, receiver):
        source = self._source_of(receiver)
        return source.password if source is not None else ""

    def _on_set_password(self, t, value):
        digest = value.get("enc_pwd", "")
        digest = digest if isinstance(digest, str) else ""
        typed = self.service.state.get("relay_session_password")
        if digest and isinstance(typed, str):
            expected = hashlib.sha256((typed + t.session).encode("utf-8")).hexdigest()
            self.service.log({"kind": "relay", "endpoint": "relay", "session": t.session, "output": t.output,
                              "message_type": "p2s_set_password", "current_session": digest == expected})
        if digest == t.password:
            return
        t.password = digest
        for r in self._listeners_of(t):
            r.verified = False
            r.text({"message_type": "s2b_requires_password", "requires": bool(digest)})
        self._logged(t, "s2b_requires_password")

    def verify(self, ws, enc_pwd):
        """A receiver's "b2s_session_verify_password": answered whether it
        carries the digest of the transmitter it listens to."""
        receiver = self.receivers.get(ws)
        if receiver is None:
            return
        def proven():
            receiver.verified = isinstance(enc_pwd, str) and enc_pwd == self._password_of(receiver)
            receiver.text({"message_type": "s2b_session_verify_result", "result": receiver.verified})

        self._changed(receiver, proven)

    # Listeners -------------------------------------------------------------

    def _to_transmitters(self, session, message):
        for t in self._transmitters_of(session):
            t.text(message)

    def _altered(self, receiver, for_authorization=None):
        """Tells the listener and the transmitters what changed about it."""
        message = {"message_type": "s2a_chat_alter_user", "user_web_id": receiver.user_web_id,
                   "num_instances": 1, "user_meta": {"display_name": receiver.display_name},
                   "auth_status": receiver.authorized}
        if for_authorization is not None:
            message["for_authorization"] = for_authorization
        receiver.text(message)
        self._to_transmitters(receiver.session, message)

    def _introduce(self, receiver):
        source = self._source_of(receiver)
        if source is None:
            return  # a session the scenario plays: no chat level
        approval = source.request_authorization
        receiver.authorized = not approval
        receiver.text({"message_type": "s2a_chat_introduce", "user_web_id": receiver.user_web_id,
                       "auth_status": receiver.authorized, "for_authorization": approval})
        self._to_transmitters(receiver.session, {"message_type": "s2a_chat_new_user",
                                                 "user_web_id": receiver.user_web_id})

    def from_receiver_introduce(self, ws, value):
        receiver = self.receivers.get(ws)
        if receiver is None or not isinstance(value, dict):
            return
        old_id = receiver.user_web_id
        meta = value.get("user_meta")
        if isinstance(meta, dict) and isinstance(meta.get("display_name"), str):
            receiver.display_name = meta["display_name"]
        new_id = value.get("new_user_web_id")
        message = {"message_type": "s2a_chat_alter_user", "user_web_id": old_id, "num_instances": 1,
                   "user_meta": {"display_name": receiver.display_name}, "auth_status": receiver.authorized}
        if isinstance(new_id, str) and new_id and new_id != old_id:
            receiver.user_web_id = new_id
            message["new_user_web_id"] = new_id
        self._to_transmitters(receiver.session, message)

    def _on_request_authorization(self, t, value):
        on = bool(value.get("request_authorization", False))
        if on == t.request_authorization:
            return
        t.request_authorization = on
        for r in self._listeners_of(t):
            self._changed(r, lambda r=r: setattr(r, "authorized", not on))
            self._altered(r, for_authorization=on)

    def _on_authorize_user(self, t, value):
        for r in self._listeners_of(t):
            if r.user_web_id == value.get("user_web_id"):
                self._changed(r, lambda r=r: setattr(r, "authorized", value.get("decision") == "allowed"))
                self._altered(r)

    def _on_list_users(self, t, value):
        users = [r.user() for r in self.receivers.values() if r.session == t.session]
        if users:
            t.text({"message_type": "s2a_chat_list_users", "users": users})

    _listener_handlers = {
        "p2s_set_password": _on_set_password,
        "p2s_chat_request_authorization": _on_request_authorization,
        "p2s_chat_authorize_user": _on_authorize_user,
        "a2s_chat_list_users": _on_list_users,
    }

    def _logged(self, t, kind):
        self.service.log({"kind": "relay", "endpoint": "relay", "session": t.session, "output": t.output,
                          "message_type": kind})

    # Receivers ------------------------------------------------------------

    def add_receiver(self, ws, session, output):
        self.listener_count += 1
        receiver = receiver_t(ws, session, output, "listener-%d" % self.listener_count, self.flowing, self.stats)
        source = self._source_of(receiver)
        if source is not None:
            receiver.authorized = not source.request_authorization  # as introduced below
        # The stored state goes into the queue before anything relayed later.
        self._send_stored(receiver)
        self.receivers[ws] = receiver
        if self._password_of(receiver):
            receiver.text({"message_type": "s2b_requires_password", "requires": True})
        self._introduce(receiver)

    def remove_receiver(self, ws):
        receiver = self.receivers.pop(ws, None)
        if receiver is not None:
            receiver.writer.cancel()
            # A listener that joined again under its own id before its old
            # connection ended is still there.
            if not any(r.session == receiver.session and r.user_web_id == receiver.user_web_id
                       for r in self.receivers.values()):
                self._to_transmitters(receiver.session, {"message_type": "s2a_chat_user_disconnected",
                                                         "user_web_id": receiver.user_web_id})

    def change_output(self, ws, output):
        receiver = self.receivers.get(ws)
        if receiver is None or not isinstance(output, str):
            return
        before = self._password_of(receiver)
        receiver.output = output
        receiver.text({"message_type": "s2b_output_changed"})
        self._send_stored(receiver)
        after = self._password_of(receiver)
        if after != before:
            receiver.verified = False
            receiver.text({"message_type": "s2b_requires_password", "requires": bool(after)})

    def close(self):
        if self.ticker is not None:
            self.ticker.cancel()
        for peer in list(self.receivers.values()) + list(self.transmitters.values()):
            peer.writer.cancel()


def register(service):
    relay = relay_t(service)
    service.relay = relay

    def sessions(args):
        out = {}
        for t in relay.transmitters.values():
            out.setdefault(t.session, []).append(t.output)
        return out

    service.on_command("relay_sessions", sessions)

    def pause(args):
        relay.flowing.clear()
        return True

    def resume(args):
        relay.flowing.set()
        return True

    service.on_command("relay_stats",
                       lambda args: relay.stats.report(service.log_slowest, list(relay.receivers.values())))
    service.on_command("relay_pause", pause)
    service.on_command("relay_resume", resume)
    service.on_reset(relay.flowing.set)
