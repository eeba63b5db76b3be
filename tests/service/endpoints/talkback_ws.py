"""The talkback server: the control WebSocket at
/connections/talkback/{session}/?user_web_id=...&binding_uid=... and, through
the tb_h3_peer program, the HTTP/3 leg whose datagrams carry the voice.

Only with --talkback-peer: the service then has a loopback address of its own
(127.a.b.c), where the control leg listens on port 443 and the peer on a UDP
port of its choice. Coordinator discovery for the client "veltrano-talkback"
answers that address and the peer's port ("tb_h3_port"). The peer relays each
datagram to the other HTTP/3 connections of the same session, so two
endpoints of one session hear each other.

Scenario keys (in `service.state`):
  "tb_refuse"             an HTTP status: the upgrade is refused with it
  "tb_latency_delays_ms"  a list of delays: the n-th "tb2s_measure_latency"
                          of a connection is echoed as "s2tb_measure_latency"
                          after the (n mod length)-th delay (none: at once)
  "tb_echo_latency"       false: requests are not echoed
  "tb_on_open"            frames sent right after the upgrade

A frame is {"text": JSON value} (sent as compact JSON), {"raw": text} (sent
as it stands), or {"binary": base64 text}.

Commands (each takes an optional "session": only the connections to that
session; without it, every connection):
  "tb_send"   {"frames": [...]}   sends frames; answers how many connections
  "tb_close"  {"code": n}         closes with a close frame
  "tb_drop"                        drops the TCP connection without a close frame
  "tb_ping"   {"payload": text}    pings; the pong is logged
  "tb_count"                       the number of open control connections
  "tb_h3"     {"peer": {...}}      one command to the peer (see tb_h3_peer.cpp),
                                   answered with its result

Log records: {"kind": "ws", "endpoint": "tb_open", "path", "query",
"session"}, {"endpoint": "tb", "text", "json", "session"} for each text
frame, {"endpoint": "tb", "binary_len"} for each binary frame,
{"endpoint": "tb_pong", "payload"}, {"endpoint": "tb_ping"},
{"endpoint": "tb_close", "session", "code"}; the peer's events as
{"kind": "h3", "endpoint": "h3_<event>", ...the event's fields}.
"""

import asyncio
import base64
import errno
import json
import os
import random
import socket

from aiohttp import WSMsgType, web

PATH = "/connections/talkback/{session}/"


def bind_own_address(port):
    """A listening TCP socket on a free 127.a.b.c address of this instance."""
    rng = random.Random(os.getpid() ^ int.from_bytes(os.urandom(4), "little"))
    last = None
    for _ in range(40):
        host = "127.%d.%d.%d" % (rng.randint(1, 254), rng.randint(0, 255), rng.randint(2, 254))
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((host, port))
            sock.listen(64)
            sock.setblocking(False)
            return sock
        except OSError as e:
            sock.close()
            last = e
            if e.errno != errno.EADDRINUSE:
                break
    raise OSError("talkback: cannot bind a loopback address on port %d: %s" % (port, last))


async def start_peer(service, program, directory, host, port):
    """Starts the HTTP/3 peer in relay mode on `host`; fills service.talkback."""
    stderr = open(os.path.join(directory, "tb_h3_peer.stderr"), "w")
    proc = await asyncio.create_subprocess_exec(
        program, "--cert", os.path.join(directory, "server.pem"), "--key", os.path.join(directory, "server.key"),
        "--host", host, "--relay", "1", "--seed", str(os.getpid()),
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=stderr)
    line = await asyncio.wait_for(proc.stdout.readline(), 20)
    ready = json.loads(line)
    if ready.get("event") != "ready":
        raise RuntimeError("talkback peer did not start: %s" % line)
    service.talkback = {"host": host, "port": port, "tb_h3_port": ready["port"], "proc": proc,
                        "pending": {}, "next_id": 0, "stderr": stderr}
    service.talkback["reader"] = asyncio.ensure_future(_read_peer(service, proc))


async def _read_peer(service, proc):
    pending = service.talkback["pending"]
    while True:
        line = await proc.stdout.readline()
        if not line:
            break
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if "id" in value and ("ok" in value or "result" in value):
            future = pending.pop(value["id"], None)
            if future is not None and not future.done():
                future.set_result(value)
            continue
        if "event" in value:
            record = dict(value)
            record["kind"] = "h3"
            record["endpoint"] = "h3_" + str(record.pop("event"))
            service.log(record)


async def peer_command(service, command):
    tb = service.talkback
    if tb is None:
        raise RuntimeError("no talkback peer (start the service with --talkback-peer)")
    tb["next_id"] += 1
    message = dict(command)
    message["id"] = tb["next_id"]
    future = asyncio.get_running_loop().create_future()
    tb["pending"][message["id"]] = future
    tb["proc"].stdin.write((json.dumps(message) + "\n").encode("utf-8"))
    await tb["proc"].stdin.drain()
    answer = await asyncio.wait_for(future, 20)
    if not answer.get("ok"):
        raise RuntimeError("peer: %s" % answer.get("error"))
    return answer.get("result")


async def stop_peer(service):
    tb = getattr(service, "talkback", None)
    if not tb:
        return
    proc = tb["proc"]
    try:
        proc.stdin.close()
        await asyncio.wait_for(proc.wait(), 5)
    except (asyncio.TimeoutError, ProcessLookupError, BrokenPipeError, ConnectionResetError):
        proc.kill()
        await proc.wait()
    tb["reader"].cancel()
    tb["stderr"].close()


def register(service):
    service.talkback = None
    connections = {}  # ws -> (session id, request)
    close_codes = {}  # ws -> the code a "tb_close" asked for

    def chosen(args):
        session = args.get("session")
        return [(ws, req) for ws, (s, req) in list(connections.items()) if session is None or s == session]

    async def send_frames(ws, frames):
        for frame in frames:
            if "text" in frame:
                await ws.send_str(json.dumps(frame["text"], separators=(",", ":")))
            elif "raw" in frame:
                await ws.send_str(frame["raw"])
            elif "binary" in frame:
                await ws.send_bytes(base64.b64decode(frame["binary"]))

    async def echo_later(ws, value, delay_ms):
        if delay_ms > 0:
            await asyncio.sleep(delay_ms / 1000.0)
        if ws.closed:
            return
        reply = dict(value)
        reply["message_type"] = "s2tb_measure_latency"
        text = json.dumps(reply, separators=(",", ":"), sort_keys=True)
        try:
            await ws.send_str(text)
        except ConnectionResetError:
            return
        service.log({"kind": "ws", "endpoint": "tb_sent", "text": text})

    async def serve(request):
        session = request.match_info.get("session")
        service.log({"kind": "ws", "endpoint": "tb_open", "path": request.path, "query": request.query_string,
                     "session": session, "host": request.host})
        refuse = service.state.get("tb_refuse")
        if refuse:
            return web.Response(status=int(refuse), text="refused")
        ws = web.WebSocketResponse(autoping=False, max_msg_size=0)
        await ws.prepare(request)
        connections[ws] = (session, request)
        measured = 0
        echoes = set()
        try:
            await send_frames(ws, service.state.get("tb_on_open", []))
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    value = None
                    try:
                        value = json.loads(msg.data)
                    except ValueError:
                        pass
                    service.log({"kind": "ws", "endpoint": "tb", "text": msg.data, "json": value, "session": session})
                    if (isinstance(value, dict) and value.get("message_type") == "tb2s_measure_latency"
                            and service.state.get("tb_echo_latency", True)):
                        delays = service.state.get("tb_latency_delays_ms") or [0]
                        delay = delays[measured % len(delays)]
                        measured += 1
                        task = asyncio.ensure_future(echo_later(ws, value, delay))
                        echoes.add(task)
                        task.add_done_callback(echoes.discard)
                elif msg.type == WSMsgType.BINARY:
                    service.log({"kind": "ws", "endpoint": "tb", "binary_len": len(msg.data), "session": session})
                elif msg.type == WSMsgType.PING:
                    service.log({"kind": "ws", "endpoint": "tb_ping"})
                    await ws.pong(msg.data)
                elif msg.type == WSMsgType.PONG:
                    service.log({"kind": "ws", "endpoint": "tb_pong", "payload": msg.data.decode("utf-8", "replace")})
            # A close asked from another task ends the loop first; closing
            # here keeps the framework from closing with its own 1000.
            code = close_codes.pop(ws, None)
            if code is not None and not ws.closed:
                await ws.close(code=code)
        finally:
            close_codes.pop(ws, None)
            for task in list(echoes):
                task.cancel()
            connections.pop(ws, None)
            service.log({"kind": "ws", "endpoint": "tb_close", "session": session, "code": ws.close_code})
        return ws

    async def cmd_send(args):
        sent = 0
        for ws, _ in chosen(args):
            if not ws.closed:
                await send_frames(ws, args.get("frames", []))
                sent += 1
        return sent

    async def cmd_close(args):
        for ws, _ in chosen(args):
            close_codes[ws] = int(args.get("code", 1000))
            await ws.close(code=close_codes[ws])
        return True

    def cmd_drop(args):
        dropped = 0
        for ws, req in chosen(args):
            if req.transport is not None:
                req.transport.abort()
                dropped += 1
        return dropped

    async def cmd_ping(args):
        pinged = 0
        for ws, _ in chosen(args):
            if not ws.closed:
                await ws.ping(args.get("payload", "").encode("utf-8"))
                pinged += 1
        return pinged

    service.app.router.add_get(PATH, serve)
    service.on_command("tb_send", cmd_send)
    service.on_command("tb_close", cmd_close)
    service.on_command("tb_drop", cmd_drop)
    service.on_command("tb_ping", cmd_ping)
    service.on_command("tb_count", lambda args: len(chosen(args)))
    service.on_command("tb_h3", lambda args: peer_command(service, args.get("peer", {})))
