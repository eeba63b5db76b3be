"""The login interface: "login", "crd_authorize_by_token" (token
prolongation) and "crd_gen_one_time_token", all POSTed to /coord/login/.

Scenario keys (in `service.state`):
  "accounts"         {login: password}; nobody else may log in
  "token_ttl"        seconds a token lives (3600)
  "connection_info"  the streaming server named in a login reply (this
                     service's own address by default)
  "update_info"      the "update_info" object of a login reply
Endpoint names for rules: "login", "prolong", "one_time_token".
"""

import secrets
import time

LOGIN_PATH = "/coord/login/"


def register(service):
    def new_token(login):
        token = "at-" + secrets.token_hex(16)
        service.tokens[token] = login
        return token

    def expiry():
        ttl = int(service.state.get("token_ttl", 3600))
        return ttl, int(time.time()) + ttl

    def login(body):
        accounts = service.state.get("accounts", {})
        name = body.get("login")
        if name not in accounts or accounts[name] != body.get("password"):
            return {"code": 2, "message": "Wrong login or password"}
        ttl, expires_at = expiry()
        info = service.state.get(
            "connection_info",
            {"proto": service.ws_scheme, "host": "%s:%d" % (service.host, service.port), "ws_root": "connections/p2s/"},
        )
        return {
            "code": 0,
            "message": "",
            "access_token": new_token(name),
            "token_expires_at": expires_at,
            "token_expires_in": ttl,
            "connection_info": info,
            "update_info": service.state.get("update_info", {"update_available": False}),
        }

    def prolong(body):
        login_name = service.tokens.get(body.get("access_token"))
        if login_name is None:
            return {"code": 4, "message": "Token is not valid"}
        ttl, expires_at = expiry()
        return {"code": 0, "access_token": new_token(login_name), "token_expires_at": expires_at, "token_expires_in": ttl}

    def one_time_token(body):
        login_name = service.tokens.get(body.get("access_token"))
        if login_name is None:
            return {"code": 4, "message": "Token is not valid"}
        token = "ot-" + secrets.token_hex(16)
        service.one_time_tokens[token] = login_name
        return {"code": 0, "onetime": token}

    service.on_message(LOGIN_PATH, "login", "login", login)
    service.on_message(LOGIN_PATH, "crd_authorize_by_token", "prolong", prolong)
    service.on_message(LOGIN_PATH, "crd_gen_one_time_token", "one_time_token", one_time_token)
