"""The transmitter's streaming endpoint: a WebSocket at
/connections/p2s/{session_id}/{output_id}.

The upgrade request must carry "Authorization: Bearer <token>" with a token
the login endpoint handed out (or one listed in the state key "p2s_tokens"),
and the headers VT-Plugin-Version, VT-Machine-Id, VT-Pid and VT-Can-Video.
A missing header is answered 400, an unknown token 401 "Unauthorized"; the
state key "p2s_refuse_token" true refuses every token. A rule of endpoint
"p2s_upgrade" replaces the answer to the upgrade (any scripted HTTP reply).

Log records (endpoint "p2s"):
  {"kind": "ws_open", "path", "session_id", "output_id", "headers"}
  {"kind": "ws_text", "text", "json"}         every text frame ("json" null
                                               when the text does not parse)
  {"kind": "ws_binary", "length", "sha256"}   every binary frame; with the
                                               state key "p2s_keep_data" true
                                               also "data_b64", the bytes
  {"kind": "ws_pong", "payload"}              a pong from the client
  {"kind": "ws_closed", "code"}               the connection ended

Frames reach the session's receivers through the relay (relay.py).

Commands (each acts on the newest open connection and returns false when
there is none):
  p2s_send {"json": value} | {"text": str} | {"binary_b64": str}
           | {"filler_text": n} (a JSON text "[{},{},...]" of exactly n bytes, at least 4)
  p2s_ping {"payload": str}
  p2s_close {"code": n, "reason": str}
  p2s_drop                  drops the TCP connection without a close
  p2s_pause_reading {"rcvbuf": n}   stops reading the socket, so the
                            client's send queue fills once the kernel's
                            buffers are full; "rcvbuf" also shrinks the
                            socket's receive buffer (beware: shrinking it
                            below the window already offered makes the
                            kernel drop data, and the client then backs off
                            for seconds)
  p2s_resume_reading
  p2s_connections           the number of open connections
"""

import base64
import hashlib
import json
import socket

P2S_PATH = "/connections/p2s/{session_id}/{output_id}"
REQUIRED_HEADERS = ("VT-Plugin-Version", "VT-Machine-Id", "VT-Pid", "VT-Can-Video")


def filler_text(n):
    """A JSON text of exactly n (at least 4) bytes: "[{},{},...]", padded with spaces."""
    text = "[" + ",".join(["{}"] * ((n - 1) // 3))
    return text + " " * (n - 1 - len(text)) + "]"


def register(service):
    from aiohttp import WSMsgType, web

    connections = []  # open (request, ws) pairs, oldest first

    def newest():
        return connections[-1] if connections else None

    def token_ok(token):
        if service.state.get("p2s_refuse_token"):
            return False
        return token in service.tokens or token in service.state.get("p2s_tokens", [])

    async def serve(request):
        service.log({
            "kind": "ws_open",
            "endpoint": "p2s",
            "path": request.path,
            "session_id": request.match_info["session_id"],
            "output_id": request.match_info["output_id"],
            "headers": {k: v for k, v in request.headers.items()},
        })
        rule = service.take_rule("p2s_upgrade", request.method, request.path, None)
        if rule is not None:
            return await service.reply_http(request, rule["reply"])
        for name in REQUIRED_HEADERS:
            if name not in request.headers:
                return web.Response(status=400, reason="Missing " + name)
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer ") or not token_ok(auth[len("Bearer "):]):
            return web.Response(status=401, reason="Unauthorized")

        ws = web.WebSocketResponse(autoping=False, max_msg_size=0)
        await ws.prepare(request)
        pair = (request, ws)
        connections.append(pair)
        relay = getattr(service, "relay", None)
        if relay is not None:
            relay.add_transmitter(ws, request.match_info["session_id"], request.match_info["output_id"])
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    try:
                        value = json.loads(msg.data)
                    except ValueError:
                        value = None
                    service.log({"kind": "ws_text", "endpoint": "p2s", "text": msg.data, "json": value})
                    if relay is not None:
                        relay.from_transmitter_text(ws, value)
                elif msg.type == WSMsgType.BINARY:
                    record = {"kind": "ws_binary", "endpoint": "p2s", "length": len(msg.data),
                              "sha256": hashlib.sha256(msg.data).hexdigest()}
                    if service.state.get("p2s_keep_data"):
                        record["data_b64"] = base64.b64encode(msg.data).decode("ascii")
                    service.log(record)
                    if relay is not None:
                        relay.from_transmitter_binary(ws, msg.data)
                elif msg.type == WSMsgType.PING:
                    await ws.pong(msg.data)
                elif msg.type == WSMsgType.PONG:
                    service.log({"kind": "ws_pong", "endpoint": "p2s", "payload": msg.data.decode("utf-8", "replace")})
        finally:
            if pair in connections:
                connections.remove(pair)
            if relay is not None:
                await relay.remove_transmitter(ws)
            service.log({"kind": "ws_closed", "endpoint": "p2s", "code": ws.close_code})
        return ws

    async def cmd_send(args):
        pair = newest()
        if pair is None:
            return False
        ws = pair[1]
        if "json" in args:
            await ws.send_str(json.dumps(args["json"]))
        elif "text" in args:
            await ws.send_str(args["text"])
        elif "filler_text" in args:
            await ws.send_str(filler_text(int(args["filler_text"])))
        else:
            await ws.send_bytes(base64.b64decode(args["binary_b64"]))
        return True

    async def cmd_ping(args):
        pair = newest()
        if pair is None:
            return False
        await pair[1].ping(args.get("payload", "").encode("utf-8"))
        return True

    async def cmd_close(args):
        pair = newest()
        if pair is None:
            return False
        await pair[1].close(code=int(args.get("code", 1000)), message=args.get("reason", "").encode("utf-8"))
        return True

    def cmd_drop(args):
        pair = newest()
        if pair is None:
            return False
        transport = pair[0].transport
        if transport is None:
            return False
        transport.abort()
        return True

    def raw_socket(request):
        sock = request.transport.get_extra_info("socket")
        return sock

    def cmd_pause_reading(args):
        pair = newest()
        if pair is None:
            return False
        request = pair[0]
        sock = raw_socket(request)
        if sock is not None and "rcvbuf" in args:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(args["rcvbuf"]))
        request.transport.pause_reading()
        return True

    def cmd_resume_reading(args):
        pair = newest()
        if pair is None:
            return False
        pair[0].transport.resume_reading()
        return True

    def on_reset():
        for request, _ in list(connections):
            transport = request.transport
            if transport is not None:
                transport.abort()
        connections.clear()

    service.app.router.add_get(P2S_PATH, serve)
    service.on_command("p2s_send", cmd_send)
    service.on_command("p2s_ping", cmd_ping)
    service.on_command("p2s_close", cmd_close)
    service.on_command("p2s_drop", cmd_drop)
    service.on_command("p2s_pause_reading", cmd_pause_reading)
    service.on_command("p2s_resume_reading", cmd_resume_reading)
    service.on_command("p2s_connections", lambda args: len(connections))
    service.on_reset(on_reset)
