#!/usr/bin/python3
"""The weather relay's own logic on a clock of the test's: the profile table,
the same weather from the same seed, order kept under jitter and stalls,
the cap's pace and the datagram loss's shape."""

import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import weather_relay as wr  # noqa: E402


class fake_loop_t:
    """A loop whose time moves only when the test runs it."""

    def __init__(self):
        self.now = 100.0
        self.timers = []
        self.order = 0

    def time(self):
        return self.now

    def call_at(self, when, fn, *args):
        self.order += 1
        handle = [when, self.order, fn, args, False]
        self.timers.append(handle)

        class h:
            @staticmethod
            def cancel():
                handle[4] = True

            @staticmethod
            def when():
                return handle[0]

        return h

    def call_later(self, delay, fn, *args):
        return self.call_at(self.now + delay, fn, *args)

    def run_until(self, t):
        while True:
            due = sorted((x for x in self.timers if not x[4] and x[0] <= t), key=lambda x: (x[0], x[1]))
            if not due:
                break
            timer = due[0]
            self.timers.remove(timer)
            self.now = max(self.now, timer[0])
            timer[2](*timer[3])
        self.now = t


class sink_t:
    def __init__(self, loop):
        self.loop = loop
        self.got = []  # (time, bytes)

    def write(self, data):
        self.got.append((self.loop.time(), bytes(data)))

    def is_closing(self):
        return False

    def pause_reading(self):
        pass

    def resume_reading(self):
        pass


def tcp_pipe(profile, seed=1):
    loop = fake_loop_t()
    weather = wr.weather_t(loop, profile, seed)
    pipe = wr.pipe_t(weather, "leg", 0, "up", sink_t(loop))
    pipe.writer = sink_t(loop)
    return loop, weather, pipe


def datagrams(profile, seed, count):
    loop = fake_loop_t()
    weather = wr.weather_t(loop, profile, seed)
    out = []
    flow = wr.datagram_weather_t(weather, "voice", 1, "up", out.append)
    for i in range(count):
        flow.datagram(i)
        loop.run_until(loop.now + 0.01)
    loop.run_until(loop.now + 1.0)
    return out, flow.counts


class profile_table_test(unittest.TestCase):
    def test_malformed_lines_are_refused(self):
        cases = [("x 1 2", "numbers"), ("x " + " ".join(["-1"] + ["0"] * 13), "negative"),
                 ("x " + " ".join(["0"] * 8 + ["0.5", "0.5"] + ["0"] * 4), "burst below 1")]
        for line, why in cases:
            with self.subTest(why=why), self.assertRaises(ValueError):
                wr.parse_profiles(line)

    def test_the_named_profiles_hold_their_figures(self):
        p = wr.PROFILES
        self.assertEqual(sorted(p), ["cable", "congested", "far", "lan", "mobile", "wifi"])
        cases = [("lan", {"delay_ms": 1}), ("cable", {"delay_ms": 20, "jitter_ms": 5, "up_bps": 50e6}),
                 ("wifi", {"delay_ms": 30, "jitter_ms": 20, "stall_ms": 150, "stall_every_s": 60, "loss": 0.01}),
                 ("far", {"delay_ms": 90, "jitter_ms": 10, "stall_ms": 300, "stall_every_s": 60}),
                 ("mobile", {"delay_ms": 60, "jitter_ms": 40, "up_bps": 10e6, "loss": 0.03, "reorder": 0.01}),
                 ("congested", {"cap_for_s": 20})]
        for name, figures in cases:
            for column, value in figures.items():
                with self.subTest(profile=name, column=column):
                    self.assertEqual(p[name][column], value)
        self.assertGreater(p["mobile"]["burst"], 1)
        self.assertTrue(0 < p["congested"]["cap_share"] < 1)


class tcp_weather_test(unittest.TestCase):
    def test_jitter_keeps_the_byte_order_and_the_delay(self):
        loop, _, pipe = tcp_pipe("mobile")
        pipe.set_cap(0, logged=False)
        sent = []
        for i in range(200):
            chunk = b"%05d" % i
            sent.append(chunk)
            pipe.data(chunk)
            loop.run_until(loop.now + 0.003)
        loop.run_until(loop.now + 1.0)
        self.assertEqual(b"".join(d for _, d in pipe.writer.got), b"".join(sent))
        # No chunk leaves before the least delay (60 - 40 ms after it came).
        first_at = pipe.writer.got[0][0]
        self.assertGreaterEqual(first_at - 100.0, 0.020 - 1e-9)

    def test_a_steady_stream_flows_at_its_delay(self):
        # Chunks every 5 ms on a 30 ms route: each leaves 30 ms after it came,
        # not when the sender pauses.
        loop, _, pipe = tcp_pipe("lan")
        pipe.delay = 0.030
        for i in range(100):
            pipe.data(b"%03d" % i)
            loop.run_until(loop.now + 0.005)
        self.assertEqual(len(pipe.writer.got), 100 - 6)
        self.assertAlmostEqual(pipe.writer.got[-1][0] - 100.0, 0.005 * 93 + 0.030, delta=0.002)

    def test_a_stall_holds_the_stream_then_releases_it_in_order(self):
        loop, weather, pipe = tcp_pipe("lan")
        pipe.stall(0.3)
        for i in range(10):
            pipe.data(b"%d" % i)
            loop.run_until(loop.now + 0.02)
        self.assertEqual(pipe.writer.got, [])
        loop.run_until(100.31)
        self.assertEqual(b"".join(d for _, d in pipe.writer.got), b"".join(b"%d" % i for i in range(10)))
        self.assertEqual([e["kind"] for e in weather.events], ["stall"])

    def test_the_cap_paces_the_bytes(self):
        loop, _, pipe = tcp_pipe("lan")
        pipe.set_cap(100000.0)
        for _ in range(100):
            pipe.data(b"x" * 10000)  # 1 MB at once
        loop.run_until(105.0)
        carried = sum(len(d) for _, d in pipe.writer.got)
        # 5 s at 100 kB/s, plus the bucket it starts with.
        self.assertGreater(carried, 480000)
        self.assertLess(carried, 520000 + pipe._bucket())

    def test_congestion_caps_a_share_of_the_recent_rate_and_lifts(self):
        loop, weather, pipe = tcp_pipe("congested")
        weather.start()
        for _ in range(int(weather.profile["cap_at_s"] * 10) - 10):
            pipe.data(b"y" * 10000)  # 100 kB/s
            loop.run_until(loop.now + 0.1)
        loop.run_until(100.0 + weather.profile["cap_at_s"] + 1.0)
        self.assertAlmostEqual(pipe.cap, 100000.0 * weather.profile["cap_share"], delta=10000.0)
        loop.run_until(100.0 + weather.profile["cap_at_s"] + weather.profile["cap_for_s"] + 0.1)
        self.assertEqual(pipe.cap, 0.0)
        self.assertEqual([e["kind"] for e in weather.events], ["cap", "cap"])


class datagram_weather_test(unittest.TestCase):
    def test_the_same_seed_gives_the_same_weather(self):
        a, _ = datagrams("mobile", 7, 2000)
        b, _ = datagrams("mobile", 7, 2000)
        c, _ = datagrams("mobile", 8, 2000)
        self.assertEqual(a, b)
        self.assertNotEqual(a, c)

    def test_losses_come_in_runs_of_the_profile(self):
        out, counts = datagrams("mobile", 3, 20000)
        p = wr.PROFILES["mobile"]
        self.assertAlmostEqual(counts["lost"] / 20000.0, p["loss"], delta=0.01)
        got = set(out)
        runs, run = [], 0
        for i in range(20000):
            if i in got:
                if run:
                    runs.append(run)
                run = 0
            else:
                run += 1
        self.assertAlmostEqual(sum(runs) / len(runs), p["burst"], delta=1.0)

    def test_only_the_reordered_datagrams_come_out_of_order(self):
        out, counts = datagrams("mobile", 5, 5000)
        late = sum(1 for i in range(1, len(out)) if out[i] < max(out[:i][-20:]))
        self.assertGreater(counts["reordered"], 0)
        self.assertLessEqual(late, counts["reordered"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
