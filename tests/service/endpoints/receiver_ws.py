"""The receiver's WebSocket endpoint: /connections/b2s/{session}/{output}/.

A receiver connects here after discovery. The endpoint plays what the test
scripts and logs everything the client sends.

Scenario keys (in `service.state`):
  "b2s_refuse"         an HTTP status: the upgrade is refused with it
  "b2s_on_open"        frames sent right after the upgrade (see below); an
                       object of session id -> frames sends each session
                       its own
  "b2s_password"       a digest: the connection asks for a password
                       ("s2b_requires_password") and answers each
                       "b2s_session_verify_password" with
                       "s2b_session_verify_result" (true when "enc_pwd"
                       equals it). An object of session id -> digest
                       protects only the sessions it names. Without it the
                       relay asks and answers for the password its
                       transmitter set (relay.py)
  "b2s_answer_pings"   false: pings get no pong (a peer that has died)
  "b2s_format_after_proof"  true: a connection asked for a password gets
                       no audio format ("p2s_audio_format") before its first
                       verification that carries the digest, as a service
                       may do: the format frames of "b2s_on_open" are held
                       until then, and so are the relay's (relay.py)
  "b2s_format_after_approval", "b2s_audio_before_approval"  the relay's
                       listeners that wait for approval (relay.py)

A frame is {"text": JSON value} (sent as compact JSON), {"raw": text} (sent
as it stands), {"binary": base64 text}, {"filler_text": n} (a JSON text
"[{},{},...]" of exactly n bytes, at least 4) or {"filler_binary": n} (n zero
bytes: an audio packet).

Commands (each takes an optional "session": only the connections to that
session id; without it, every connection):
  "b2s_send"    {"frames": [...]} sends to the open receiver connections;
                answers how many connections got them
  "b2s_close"   {"code": n} closes the open receiver connections
  "b2s_count"   the number of open receiver connections
  "b2s_network_warning"  sends "s2b_network_warning" to the open receiver
                connections; answers how many got it

The frames of the session's transmitters reach the connection through the
relay (relay.py).

Log records: {"kind": "ws", "endpoint": "b2s_open", "path", "headers"},
{"endpoint": "b2s", "text": ..., "json": ...} for each text frame,
{"endpoint": "b2s", "binary_len": n} for each binary frame,
{"endpoint": "b2s_ping"} for each ping, {"endpoint": "b2s_close", "code"} (the close code).
"""

import base64
import json

from aiohttp import WSMsgType, web

PATH = "/connections/b2s/{session}/{output}/"


def is_format(frame):
    text = frame.get("text")
    return isinstance(text, dict) and text.get("message_type") == "p2s_audio_format"


def register(service):
    connections = {}  # ws -> the session id of its path

    def chosen(args):
        session = args.get("session")
        return [ws for ws, s in list(connections.items()) if session is None or s == session]

    async def send_frames(ws, frames):
        for frame in frames:
            if "text" in frame:
                await ws.send_str(json.dumps(frame["text"]))
            elif "raw" in frame:
                await ws.send_str(frame["raw"])
            elif "binary" in frame:
                await ws.send_bytes(base64.b64decode(frame["binary"]))
            elif "filler_text" in frame:
                n = int(frame["filler_text"])
                text = "[" + ",".join(["{}"] * ((n - 1) // 3))
                await ws.send_str(text + " " * (n - 1 - len(text)) + "]")
            elif "filler_binary" in frame:
                await ws.send_bytes(bytes(int(frame["filler_binary"])))

    async def serve(request):
        service.log({"kind": "ws", "endpoint": "b2s_open", "path": request.path,
                     "headers": {k: v for k, v in request.headers.items()}})
        refuse = service.state.get("b2s_refuse")
        if refuse:
            return web.Response(status=int(refuse), text="refused")
        answer_pings = service.state.get("b2s_answer_pings", True)
        ws = web.WebSocketResponse(autoping=bool(answer_pings), max_msg_size=0)
        await ws.prepare(request)
        connections[ws] = request.match_info.get("session")
        relay = getattr(service, "relay", None)
        try:
            digest = service.state.get("b2s_password")
            if isinstance(digest, dict):
                digest = digest.get(request.match_info.get("session"))
            held = []  # the format frames held until the password is proven
            on_open = service.state.get("b2s_on_open", [])
            if isinstance(on_open, dict):
                on_open = on_open.get(request.match_info.get("session"), [])
            if digest and service.state.get("b2s_format_after_proof"):
                held = [f for f in on_open if is_format(f)]
                on_open = [f for f in on_open if not is_format(f)]
            await send_frames(ws, on_open)
            if digest:
                await ws.send_str(json.dumps({"message_type": "s2b_requires_password", "requires": True}))
            if relay is not None:
                relay.add_receiver(ws, request.match_info.get("session"), request.match_info.get("output"))
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    value = None
                    try:
                        value = json.loads(msg.data)
                    except ValueError:
                        pass
                    service.log({"kind": "ws", "endpoint": "b2s", "text": msg.data, "json": value})
                    kind = value.get("message_type") if isinstance(value, dict) else None
                    if kind == "b2s_session_verify_password":
                        if digest:
                            proven = value.get("enc_pwd") == digest
                            await ws.send_str(json.dumps({"message_type": "s2b_session_verify_result",
                                                          "result": proven}))
                            if proven and held:
                                await send_frames(ws, held)
                                held = []
                        elif relay is not None:
                            relay.verify(ws, value.get("enc_pwd"))
                    if relay is not None and kind == "b2s_change_output":
                        relay.change_output(ws, value.get("id"))
                    if relay is not None and kind == "b2s_chat_introduce":
                        relay.from_receiver_introduce(ws, value)
                elif msg.type == WSMsgType.BINARY:
                    service.log({"kind": "ws", "endpoint": "b2s", "binary_len": len(msg.data)})
                elif msg.type == WSMsgType.PING:
                    service.log({"kind": "ws", "endpoint": "b2s_ping"})
        finally:
            connections.pop(ws, None)
            if relay is not None:
                relay.remove_receiver(ws)
            service.log({"kind": "ws", "endpoint": "b2s_close", "path": request.path, "code": ws.close_code})
        return ws

    async def cmd_send(args):
        sent = 0
        for ws in chosen(args):
            if not ws.closed:
                await send_frames(ws, args.get("frames", []))
                sent += 1
        return sent

    async def cmd_close(args):
        for ws in chosen(args):
            await ws.close(code=int(args.get("code", 1000)))
        return True

    service.app.router.add_get(PATH, serve)
    service.on_command("b2s_send", cmd_send)
    service.on_command("b2s_close", cmd_close)
    service.on_command("b2s_count", lambda args: len(chosen(args)))

    async def cmd_network_warning(args):
        return await cmd_send({"session": args.get("session"),
                               "frames": [{"text": {"message_type": "s2b_network_warning"}}]})

    service.on_command("b2s_network_warning", cmd_network_warning)
