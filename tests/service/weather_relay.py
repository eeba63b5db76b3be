#!/usr/bin/python3
"""The weather relay: a network with delay, jitter, a throughput cap, stalls
and (for datagrams) loss, reordering and duplication, made in user space
between a client and the local test service. Deterministic from its seed:
the same seed and the same traffic give the same weather.

    /usr/bin/python3 weather_relay.py --profile NAME [--seed N]
        --leg NAME:tcp:TARGET_HOST:TARGET_PORT [--leg NAME:udp:HOST:PORT ...]
        [--listen HOST]            (127.0.0.1; a UDP leg listens on its target's host)
        [--profiles]               (prints the table as JSON and ends)

Each leg listens on a free port of the listen address and passes what it
receives on to its target; the client's side is "up", the target's "down".
TCP legs pass the bytes as they are (TLS goes through untouched) and keep
their order: each chunk read is released after the one-way delay plus
jitter, never before the chunk read before it. A throughput cap is a token
bucket; a stall holds one direction for its length (what a lost segment and
its retransmission look like to the application); a reader is paused while
its direction holds more than a quarter second of its cap (or 16 MB without
one), so a capped path fills the sender's socket as a real bottleneck does.
UDP legs keep a flow per client address and treat every datagram on its
own: Gilbert-Elliott loss (a profile's "burst" is the mean length of a run of
losses; 1 gives independent losses), duplication, reordering (a datagram
held back behind the next ones) and the delay and jitter, in order
otherwise.

At start it writes one line to its standard output:
    {"event": "ready", "legs": {"NAME": PORT, ...}, "profile": {...}}
Commands come on the standard input, one JSON object a line, answered as the
test service answers ({"id", "ok", "result"|"error"}):
  "start"               the profile's schedule (the congested cap) counts
                        from now; answers the relay's clock (CLOCK_MONOTONIC
                        seconds, the C++ steady clock)
  "profile" {"name"}    the weather changes to that profile for what follows
  "stall" {"ms", "leg"?, "dir"?}   holds directions now for that long
  "cap" {"bytes_per_s": n|null, "leg"?, "dir"?}   sets or lifts a cap now
  "events"              every stall and cap so far, with its clock time
  "stats"               per leg: bytes, datagrams, lost, duplicated, reordered;
                        a TCP leg also what each direction holds now
                        ("up_held_bytes", "up_held_oldest_s", "down_...")
It ends on SIGTERM or when its standard input closes.
"""

import argparse
import asyncio
import collections
import json
import random
import signal
import socket
import sys

# One line per profile. Delays are one way, per direction, in ms; a jitter
# of j spreads the delay evenly over delay +- j. Caps in bit/s (0: none); "up"
# is the client's upload. A stall of stall_ms comes every stall_every_s
# seconds, each interval drawn from +- stall_spread of it. loss, reorder and
# dup are shares of the datagrams. The congested cap is a share (cap_share)
# of what the direction carried over the 5 s before it, from cap_at_s after
# "start" for cap_for_s.
PROFILE_COLUMNS = ("delay_ms", "jitter_ms", "up_bps", "down_bps", "stall_ms", "stall_every_s", "stall_spread",
                   "loss", "burst", "reorder", "dup", "cap_share", "cap_at_s", "cap_for_s")
PROFILE_TABLE = """
# name      delay jitter up_bps  down_bps stall_ms every spread loss  burst reorder dup  cap_share cap_at cap_for
lan         1     0      0       0        0        0     0      0     1     0       0    0         0      0
cable       20    5      50e6    0        0        0     0      0     1     0       0    0         0      0
wifi        30    20     0       0        150      60    0.5    0.01  1     0       0    0         0      0
far         90    10     0       0        300      60    0      0     1     0       0    0         0      0
mobile      60    40     10e6    10e6     0        0     0      0.03  4     0.01    0    0         0      0
congested   1     0      0       0        0        0     0      0     1     0       0    0.5       30     20
"""

CAP_FLOOR_BYTES_PER_S = 8000.0   # a capped direction still carries its control messages
QUEUE_LIMIT_BYTES = 16 << 20
SOCKET_BUFFER_BYTES = 262144
RATE_WINDOW_S = 5.0


def parse_profiles(text):
    """The table as {name: {column: number}}; a malformed line raises ValueError."""
    profiles = {}
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = line.split()
        if len(fields) != len(PROFILE_COLUMNS) + 1:
            raise ValueError("profile line %d: %d numbers, %d expected" % (number, len(fields) - 1,
                                                                          len(PROFILE_COLUMNS)))
        values = [float(f) for f in fields[1:]]
        if any(v < 0 for v in values):
            raise ValueError("profile line %d: a negative number" % number)
        profile = dict(zip(PROFILE_COLUMNS, values))
        if profile["burst"] < 1 or profile["loss"] >= 1 or profile["cap_share"] >= 1:
            raise ValueError("profile line %d: burst below 1, or a share of 1 or more" % number)
        profiles[fields[0]] = profile
    return profiles


PROFILES = parse_profiles(PROFILE_TABLE)


class weather_t:
    """The relay's state shared by its legs: profile, seed, clock, events."""

    def __init__(self, loop, profile_name, seed):
        self.loop = loop
        self.seed = seed
        self.name = profile_name
        self.profile = PROFILES[profile_name]
        self.events = []
        self.pipes = []
        self.started_at = None
        self.schedule = []

    def rng(self, *parts):
        return random.Random("%d/%s" % (self.seed, "/".join(str(p) for p in parts)))

    def event(self, **fields):
        fields["at"] = self.loop.time()
        self.events.append(fields)

    def start(self):
        for handle in self.schedule:
            handle.cancel()
        self.schedule = []
        self.started_at = self.loop.time()
        p = self.profile
        if p["cap_share"] > 0 and p["cap_for_s"] > 0:
            self.schedule.append(self.loop.call_later(p["cap_at_s"], self._congest, True))
            self.schedule.append(self.loop.call_later(p["cap_at_s"] + p["cap_for_s"], self._congest, False))
        return self.started_at

    def _congest(self, on):
        for pipe in self.pipes:
            if on:
                pipe.set_cap(max(CAP_FLOOR_BYTES_PER_S, self.profile["cap_share"] * pipe.recent_rate()))
            else:
                pipe.set_cap(pipe.profile_cap())

    def set_profile(self, name):
        self.name = name
        self.profile = PROFILES[name]
        for pipe in self.pipes:
            pipe.take_profile()


class pipe_t:
    """One direction of one TCP connection: delay, jitter, stalls, cap."""

    def __init__(self, weather, leg, index, direction, reader):
        self.weather = weather
        self.loop = weather.loop
        self.leg = leg
        self.direction = direction
        self.rng = weather.rng(leg, index, direction)
        self.reader = reader      # the transport this direction reads from
        self.writer = None        # and the one it writes to
        self.queue = collections.deque()  # [release time, bytes, time read]
        self.queued = 0
        self.last_release = 0.0
        self.timer = None
        self.reading_paused = False
        self.writing_paused = False
        self.stall_until = 0.0
        self.next_stall = None
        self.cap = 0.0
        self.tokens = 0.0
        self.tokens_at = self.loop.time()
        self.carried = collections.deque()  # [second, bytes] of the last RATE_WINDOW_S
        self.bytes = 0
        self.closing = False
        self.take_profile()
        weather.pipes.append(self)

    # The profile --------------------------------------------------------

    def take_profile(self):
        p = self.weather.profile
        self.delay = p["delay_ms"] / 1000.0
        self.jitter = p["jitter_ms"] / 1000.0
        self.stall_len = p["stall_ms"] / 1000.0
        self.stall_every = p["stall_every_s"]
        self.stall_spread = p["stall_spread"]
        self.set_cap(self.profile_cap(), logged=False)
        self.next_stall = self.loop.time() + self._stall_interval() if self.stall_len > 0 and self.stall_every > 0 \
            else None

    def profile_cap(self):
        bps = self.weather.profile["up_bps" if self.direction == "up" else "down_bps"]
        return bps / 8.0

    def _stall_interval(self):
        return self.stall_every * (1.0 + self.stall_spread * (2.0 * self.rng.random() - 1.0))

    def set_cap(self, bytes_per_s, logged=True):
        self._refill()
        self.cap = float(bytes_per_s or 0.0)
        self.tokens = min(self.tokens, self._bucket())
        if logged:
            self.weather.event(kind="cap", leg=self.leg, dir=self.direction, bytes_per_s=self.cap)
        self._check_reading()
        self._arm(0.0)

    def stall(self, seconds):
        now = self.loop.time()
        self.stall_until = max(self.stall_until, now + seconds)
        self.weather.event(kind="stall", leg=self.leg, dir=self.direction, ms=round(seconds * 1000.0))

    def _bucket(self):
        return max(16384.0, self.cap * 0.01)

    def _refill(self):
        now = self.loop.time()
        if self.cap > 0:
            self.tokens = min(self._bucket(), self.tokens + (now - self.tokens_at) * self.cap)
        self.tokens_at = now

    def recent_rate(self):
        if not self.carried:
            return 0.0
        now = self.loop.time()
        return sum(b for s, b in self.carried if s >= now - RATE_WINDOW_S) / RATE_WINDOW_S

    # Data -----------------------------------------------------------------

    def data(self, chunk):
        now = self.loop.time()
        delay = self.delay + (self.jitter * (2.0 * self.rng.random() - 1.0) if self.jitter > 0 else 0.0)
        release = max(self.last_release, now + max(0.0, delay))
        self.last_release = release
        self.queue.append([release, chunk, now])
        self.queued += len(chunk)
        self._check_reading()
        self._arm(release - now, sooner_only=True)

    def _limit(self):
        return max(65536.0, self.cap * 0.25) if self.cap > 0 else QUEUE_LIMIT_BYTES

    def _check_reading(self):
        if self.reader is None:
            return
        if not self.reading_paused and self.queued > self._limit():
            self.reading_paused = True
            self.reader.pause_reading()
        elif self.reading_paused and self.queued <= self._limit() / 2:
            self.reading_paused = False
            self.reader.resume_reading()

    def _arm(self, after, sooner_only=False):
        """The pump runs `after` seconds from now; with `sooner_only`, only
        when no run is due before that (a new chunk never goes ahead of the
        queue's head, and must not put off its release)."""
        when = self.loop.time() + max(0.0, after)
        if self.timer is not None:
            if sooner_only and self.timer.when() <= when:
                return
            self.timer.cancel()
        self.timer = self.loop.call_at(when, self.pump)

    def pump(self):
        self.timer = None
        if self.writer is not None and self.writer.is_closing():
            self.queue.clear()
            self.queued = 0
            self.forget()
            return
        if self.writer is None or self.writing_paused:
            return
        while self.queue:
            now = self.loop.time()
            if self.next_stall is not None and now >= self.next_stall:
                self.stall(self.stall_len)
                self.next_stall += self._stall_interval()
            if now < self.stall_until:
                return self._arm(self.stall_until - now)
            release, chunk = self.queue[0][0], self.queue[0][1]
            if now < release:
                return self._arm(release - now)
            piece = chunk
            if self.cap > 0:
                self._refill()
                if self.tokens < 1.0:
                    return self._arm(min(0.02, (1.0 - self.tokens) / self.cap + 0.0005))
                piece = chunk[:int(self.tokens)]
                self.tokens -= len(piece)
            if len(piece) == len(chunk):
                self.queue.popleft()
            else:
                self.queue[0][1] = chunk[len(piece):]
            self.queued -= len(piece)
            self.bytes += len(piece)
            second = int(now)
            if self.carried and self.carried[-1][0] == second:
                self.carried[-1][1] += len(piece)
            else:
                self.carried.append([second, len(piece)])
                while self.carried and self.carried[0][0] < second - RATE_WINDOW_S:
                    self.carried.popleft()
            self.writer.write(piece)
            self._check_reading()
            if self.writing_paused:
                return
        if self.closing:
            self.writer.close()
            self.forget()
        elif self.next_stall is not None:
            # A stall comes whether or not data waits.
            self._arm(self.next_stall - self.loop.time())

    def writable(self, yes):
        self.writing_paused = not yes
        if yes:
            self._arm(0.0)

    def end(self):
        """The reader ended: pass the end on after what is queued."""
        self.closing = True
        self.reader = None
        self._arm(0.0)

    def forget(self):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        self.next_stall = None
        if self in self.weather.pipes:
            self.weather.pipes.remove(self)


class side_t(asyncio.Protocol):
    """One socket of a TCP connection; `incoming` is the pipe it feeds."""

    def __init__(self, made=None):
        self.transport = None
        self.incoming = None
        self.outgoing = None
        self.peer = None
        self.made = made

    def connection_made(self, transport):
        self.transport = transport
        if self.made is not None:
            self.made(self)

    def data_received(self, data):
        self.incoming.data(data)

    def eof_received(self):
        self.incoming.end()
        return True

    def connection_lost(self, exc):
        if exc is None:
            if self.incoming is not None and not self.incoming.closing:
                self.incoming.end()
            return
        # Reset: the other side is reset too, and what was on its way goes.
        if self.peer is not None and self.peer.transport is not None:
            self.peer.transport.abort()
        for pipe in (self.incoming, self.outgoing):
            if pipe is not None:
                pipe.forget()
                pipe.writer = None

    def pause_writing(self):
        if self.outgoing is not None:
            self.outgoing.writable(False)

    def resume_writing(self):
        if self.outgoing is not None:
            self.outgoing.writable(True)


class tcp_leg_t:
    def __init__(self, weather, name, target):
        self.weather = weather
        self.name = name
        self.target = target
        self.connections = 0
        self.server = None
        self.up = []
        self.down = []

    async def listen(self, host):
        # The relay is the route's bottleneck: its own socket buffers stay
        # small (and untuned), or a capped route would first fill megabytes
        # of loopback buffer that no real router holds.
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER_BYTES)
        sock.bind((host, 0))
        self.server = await self.weather.loop.create_server(self._accept, sock=sock)
        return self.server.sockets[0].getsockname()[1]

    def _accept(self):
        return side_t(self._accepted)

    def _accepted(self, client):
        # Nothing is read from the client before its target is connected.
        client.transport.pause_reading()
        index = self.connections
        self.connections += 1
        self.weather.loop.create_task(self._connect(client, index))

    async def _connect(self, client, index):
        up = pipe_t(self.weather, self.name, index, "up", client.transport)
        client.incoming = up
        self.up.append(up)
        try:
            upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            upstream.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER_BYTES)
            upstream.setblocking(False)
            await self.weather.loop.sock_connect(upstream, self.target)
            transport, server = await self.weather.loop.create_connection(side_t, sock=upstream)
        except OSError:
            client.transport.abort()
            up.forget()
            return
        down = pipe_t(self.weather, self.name, index, "down", transport)
        server.incoming = down
        self.down.append(down)
        server.outgoing = up
        client.outgoing = down
        server.peer = client
        client.peer = server
        up.writer = transport
        down.writer = client.transport
        for s in (client, server):
            s.transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client.transport.resume_reading()
        up._arm(0.0)

    def stats(self):
        # What is held now, per direction: bytes and the age of the oldest
        # (seconds since it was read), to tell where a stream waits.
        now = self.weather.loop.time()
        held = {}
        for d, pipes in (("up", self.up), ("down", self.down)):
            held[d + "_held_bytes"] = sum(p.queued for p in pipes)
            held[d + "_held_oldest_s"] = max([now - p.queue[0][2] for p in pipes if p.queue] or [0.0])
        return dict({"connections": self.connections, "up_bytes": sum(p.bytes for p in self.up),
                     "down_bytes": sum(p.bytes for p in self.down)}, **held)


class datagram_weather_t:
    """Loss, reordering, duplication, delay and jitter of one direction of one flow."""

    def __init__(self, weather, leg, key, direction, send):
        self.weather = weather
        self.rng = weather.rng(leg, key, direction)
        self.send = send
        self.bad = False
        self.last_release = 0.0
        self.queue = collections.deque()
        self.timer = None
        self.counts = collections.Counter()

    def datagram(self, data):
        p = self.weather.profile
        loop = self.weather.loop
        self.counts["datagrams"] += 1
        # Gilbert-Elliott: a run of losses lasts `burst` datagrams on average
        # and the share of the datagrams lost is `loss`.
        if p["loss"] > 0:
            leave_bad = 1.0 / p["burst"]
            enter_bad = p["loss"] * leave_bad / (1.0 - p["loss"])
            self.bad = self.rng.random() >= leave_bad if self.bad else self.rng.random() < enter_bad
            if self.bad:
                self.counts["lost"] += 1
                return
        now = loop.time()
        delay = p["delay_ms"] / 1000.0
        if p["jitter_ms"] > 0:
            delay += p["jitter_ms"] / 1000.0 * (2.0 * self.rng.random() - 1.0)
        release = now + max(0.0, delay)
        copies = 2 if p["dup"] > 0 and self.rng.random() < p["dup"] else 1
        if copies == 2:
            self.counts["duplicated"] += 1
        if p["reorder"] > 0 and self.rng.random() < p["reorder"]:
            # Held back behind the datagrams of the next 25 ms.
            self.counts["reordered"] += 1
            for _ in range(copies):
                loop.call_at(max(release, self.last_release) + 0.025, self.send, data)
            return
        # In order otherwise: one queue, one timer (the loop's timers of one
        # instant run in no set order).
        release = max(release, self.last_release)
        self.last_release = release
        for _ in range(copies):
            self.queue.append((release, data))
        if self.timer is None:
            self.timer = loop.call_at(release, self._pump)

    def _pump(self):
        self.timer = None
        now = self.weather.loop.time()
        while self.queue and self.queue[0][0] <= now:
            self.send(self.queue.popleft()[1])
        if self.queue:
            self.timer = self.weather.loop.call_at(self.queue[0][0], self._pump)


class udp_leg_t:
    def __init__(self, weather, name, target):
        self.weather = weather
        self.name = name
        self.target = target
        self.flows = {}
        self.transport = None
        self.closed_flows = collections.Counter()

    async def listen(self, host):
        leg = self

        class listener(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                leg._from_client(data, addr)

        self.transport, _ = await self.weather.loop.create_datagram_endpoint(listener, local_addr=(host, 0))
        return self.transport.get_extra_info("sockname")[1]

    def _from_client(self, data, addr):
        flow = self.flows.get(addr)
        if flow is None:
            flow = self.flows[addr] = {"queue": [], "transport": None}
            key = len(self.flows)
            flow["up"] = datagram_weather_t(self.weather, self.name, key, "up", lambda d: self._to_target(flow, d))
            flow["down"] = datagram_weather_t(self.weather, self.name, key, "down",
                                              lambda d: self.transport.sendto(d, addr))
            self.weather.loop.create_task(self._open(flow))
        flow["up"].datagram(data)

    def _to_target(self, flow, data):
        if flow["transport"] is None:
            flow["queue"].append(data)
        else:
            flow["transport"].sendto(data)

    async def _open(self, flow):
        down = flow["down"]

        class upstream(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                down.datagram(data)

        flow["transport"], _ = await self.weather.loop.create_datagram_endpoint(upstream, remote_addr=self.target)
        for data in flow["queue"]:
            flow["transport"].sendto(data)
        flow["queue"] = []

    def stats(self):
        total = collections.Counter()
        for flow in self.flows.values():
            total["up_" + "datagrams"] += flow["up"].counts["datagrams"]
            total["down_" + "datagrams"] += flow["down"].counts["datagrams"]
            for key in ("lost", "reordered", "duplicated"):
                total[key] += flow["up"].counts[key] + flow["down"].counts[key]
        total["flows"] = len(self.flows)
        return dict(total)


def chosen_pipes(weather, args):
    return [p for p in weather.pipes
            if args.get("leg") in (None, p.leg) and args.get("dir") in (None, p.direction)]


def run_command(weather, legs, message):
    cmd = message.get("cmd")
    if cmd == "start":
        return weather.start()
    if cmd == "profile":
        weather.set_profile(message["name"])
        return True
    if cmd == "stall":
        pipes = chosen_pipes(weather, message)
        for pipe in pipes:
            pipe.stall(float(message["ms"]) / 1000.0)
        return len(pipes)
    if cmd == "cap":
        pipes = chosen_pipes(weather, message)
        for pipe in pipes:
            pipe.set_cap(message.get("bytes_per_s") or 0.0)
        return len(pipes)
    if cmd == "events":
        return weather.events
    if cmd == "stats":
        return {name: leg.stats() for name, leg in legs.items()}
    if cmd == "ping":
        return "pong"
    raise KeyError("unknown command: %s" % cmd)


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def command_channel(weather, legs, stop):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = (await reader.readline())
        if not line:
            break
        if not line.strip():
            continue
        message_id = None
        try:
            message = json.loads(line)
            message_id = message.get("id")
            emit({"id": message_id, "ok": True, "result": run_command(weather, legs, message)})
        except Exception as e:  # the caller sees the failure in the answer
            emit({"id": message_id, "ok": False, "error": "%s: %s" % (type(e).__name__, e)})
    stop.set()


def leg_spec(text):
    name, proto, host, port = text.rsplit(":", 3)
    if proto not in ("tcp", "udp"):
        raise argparse.ArgumentTypeError("a leg is NAME:tcp|udp:HOST:PORT")
    return name, proto, (host, int(port))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--profile", default="lan", choices=sorted(PROFILES))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--leg", type=leg_spec, action="append", default=[])
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--profiles", action="store_true")
    args = parser.parse_args()
    if args.profiles:
        emit(PROFILES)
        return
    loop = asyncio.get_running_loop()
    weather = weather_t(loop, args.profile, args.seed)
    legs, ports = {}, {}
    for name, proto, target in args.leg:
        leg = (tcp_leg_t if proto == "tcp" else udp_leg_t)(weather, name, target)
        # A datagram leg listens on its target's address: a QUIC client checks
        # the server's certificate against the address it dialled.
        ports[name] = await leg.listen(args.listen if proto == "tcp" else target[0])
        legs[name] = leg
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    channel = asyncio.ensure_future(command_channel(weather, legs, stop))
    emit({"event": "ready", "legs": ports, "profile": weather.profile})
    await stop.wait()
    channel.cancel()


if __name__ == "__main__":
    asyncio.run(main())
