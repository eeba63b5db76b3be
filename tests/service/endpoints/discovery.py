"""Coordinator discovery: "find_agent", POSTed to /coord/login/.

Scenario key "sessions": {sess_id: {"proto", "host", "ws_root", "tracker",
"tb_h3_port"}}; a field left out defaults to this service's own WebSocket
address. A session that is not listed but has a transmitter connected
(relay.py) is found with the defaults. An unknown session answers
"http_status" 404 (no transmitter yet).
For the client "veltrano-talkback", when the service serves talkback
(endpoints/talkback_ws.py), the answer names the talkback address and the
HTTP/3 peer's port instead, and the session's "talkback" object (same
fields) replaces them.
Endpoint name for rules: "find_agent".
"""

LOGIN_PATH = "/coord/login/"


def register(service):
    def find_agent(body):
        sessions = service.state.get("sessions", {})
        session = sessions.get(body.get("sess_id"))
        relay = getattr(service, "relay", None)
        if session is None and relay is not None and relay.is_live(body.get("sess_id")):
            session = {}
        if session is None:
            return {"http_status": 404, "message": "No transmitter on this session"}
        reply = {
            "http_status": 200,
            "proto": service.ws_scheme,
            "host": "%s:%d" % (service.host, service.port),
            "ws_root": "connections/b2s/",
            "tracker": "tr-" + str(body.get("sess_id")),
            "tb_h3_port": 7239,
        }
        talkback = getattr(service, "talkback", None)
        if body.get("client") == "veltrano-talkback" and talkback:
            reply["proto"] = "wss"
            reply["host"] = "%s:%d" % (talkback["host"], service.port)
            reply["tb_h3_port"] = talkback["tb_h3_port"]
            reply.update(session.get("talkback", {}))
            return reply
        reply.update(session)
        return reply

    service.on_message(LOGIN_PATH, "find_agent", "find_agent", find_agent)
