"""The list of login servers: GET /coord/agents/.

Scenario key "servers": the JSON array answered (one loopback server by
default). Endpoint name for rules: "server_list".
"""

AGENTS_PATH = "/coord/agents/"


def register(service):
    default = [{"distance_meters": 12.5, "external_ip": "127.0.0.1", "location": "Loopback"}]
    service.on_get(AGENTS_PATH, "server_list", lambda request: service.state.get("servers", default))
