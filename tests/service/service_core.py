"""The shared machinery of the local test service.

Endpoint modules (the files of the `endpoints` folder) register their routes
and commands with one `service_t`. The service gives them:

- `log(record)`: appends one JSON object to the JSON-lines log that tests
  read (a sequence number and a time stamp are added);
- `state`: a dictionary of scenario data (accounts, sessions, servers, ...),
  filled from the scenario file and changed by the "set" command;
- `take_rule(endpoint, method, path, body)`: the first scripted rule that
  matches, with its use counted; None when no rule matches;
- `reply_http(request, reply)`: acts out a scripted HTTP reply (status,
  content type, body, delay, stall, close, raw bytes);
- `on_message(path, message_type, endpoint, handler)` and
  `on_get(path, endpoint, handler)`: JSON routes with logging and rules done;
- `app`: the aiohttp application, for routes of other kinds (WebSocket);
- `on_command(name, handler)`: adds a command to the command channel;
- `on_reset(handler)`: runs when a test resets the service;
- `tokens`, `one_time_tokens`: tokens the login endpoint handed out;
- `port`, `scheme`, `ws_scheme`, `host`: where the service listens.

A rule is a JSON object:
  {"match": {"endpoint": ..., "method": ..., "path": ..., "body": {...}},
   "reply": {...}, "times": n}
Every key of "match" is optional; "body" matches when each of its keys holds
the same value in the request's JSON body. "times" (default: no limit) says
how often the rule applies before it is dropped.

An HTTP reply is a JSON object; every key is optional:
  "status"        the HTTP status (200)
  "content_type"  the Content-Type header; null sends no Content-Type at all
                  ("application/json" by default)
  "json"          a value sent as JSON text
  "text"          a text sent as it stands (in place of "json")
  "headers"       further headers
  "delay_ms"      waits this long before answering
  "stall"         true: accepts the request and never answers
  "partial"       a text sent as the start of the body, then the reply stalls
  "filler_bytes"  n: the body is a JSON text of exactly n bytes ("aaa...")
  "chunked"       true: the body goes in chunks of 64 KB, with no Content-Length
  "close"         true: drops the connection without answering
  "raw"           bytes (a text) written to the connection as they stand,
                  then the connection is closed
"""

import asyncio
import json
import time


class service_t:
    def __init__(self, app, log_path, scheme, host):
        self.app = app
        self.state = {}
        self.rules = []
        self.commands = {}
        self.port = 0
        self.scheme = scheme
        self.ws_scheme = "wss" if scheme == "https" else "ws"
        self.host = host
        self._log_path = log_path
        self._log_file = open(log_path, "a", encoding="utf-8")
        self._seq = 0
        # The longest a log line took to write, and when (monotonic seconds).
        self.log_slowest = (0.0, 0.0)
        self._resets = []
        self._message_handlers = {}
        # Access tokens handed out by the login endpoint (token -> login) and
        # one-time tokens; the WebSocket endpoints check them.
        self.tokens = {}
        self.one_time_tokens = {}
        self.on_command("ping", lambda args: "pong")
        self.on_command("reset", self._cmd_reset)
        self.on_command("rule", self._cmd_rule)
        self.on_command("rules_clear", self._cmd_rules_clear)
        self.on_command("set", self._cmd_set)
        self.on_command("get", lambda args: self.state.get(args["key"]))
        self.on_command("log_clear", self._cmd_log_clear)
        # The access tokens handed out so far (token -> login): a restarted
        # service is given them back as "p2s_tokens".
        self.on_command("tokens", lambda args: dict(self.tokens))

    # The scenario -----------------------------------------------------

    def load_scenario(self, scenario):
        for key, value in scenario.items():
            if key == "rules":
                for rule in value:
                    self.add_rule(rule)
            else:
                self.state[key] = value

    def add_rule(self, rule):
        rule = dict(rule)
        rule.setdefault("match", {})
        rule.setdefault("reply", {})
        self.rules.append(rule)

    def on_reset(self, handler):
        """`handler()` runs when a test resets the service (rules and state)."""
        self._resets.append(handler)

    def take_rule(self, endpoint, method=None, path=None, body=None):
        for rule in self.rules:
            if not self._matches(rule["match"], endpoint, method, path, body):
                continue
            if "times" in rule:
                rule["times"] -= 1
                if rule["times"] <= 0:
                    self.rules.remove(rule)
            return rule
        return None

    @staticmethod
    def _matches(match, endpoint, method, path, body):
        if "endpoint" in match and match["endpoint"] != endpoint:
            return False
        if "method" in match and method is not None and match["method"].upper() != method.upper():
            return False
        if "path" in match and match["path"] != path:
            return False
        if "body" in match:
            if not isinstance(body, dict):
                return False
            for key, value in match["body"].items():
                if body.get(key) != value:
                    return False
        return True

    # The log -----------------------------------------------------------

    def log(self, record):
        self._seq += 1
        line = dict(record)
        line["seq"] = self._seq
        line["time"] = time.time()
        started = time.monotonic()
        self._log_file.write(json.dumps(line, sort_keys=True) + "\n")
        self._log_file.flush()
        took = time.monotonic() - started
        if took > self.log_slowest[0]:
            self.log_slowest = (took, started)

    # HTTP replies ------------------------------------------------------

    async def reply_http(self, request, reply):
        from aiohttp import web

        if reply.get("delay_ms"):
            await asyncio.sleep(reply["delay_ms"] / 1000.0)
        if reply.get("close"):
            request.transport.abort()
            raise asyncio.CancelledError()
        if reply.get("stall"):
            await asyncio.Event().wait()
        if "raw" in reply:
            request.transport.write(reply["raw"].encode("utf-8"))
            await asyncio.sleep(0.05)
            request.transport.close()
            raise asyncio.CancelledError()

        status = int(reply.get("status", 200))
        if "filler_bytes" in reply:
            body = b'"' + b"a" * (int(reply["filler_bytes"]) - 2) + b'"'
        elif "text" in reply:
            body = reply["text"].encode("utf-8")
        elif "json" in reply:
            body = json.dumps(reply["json"]).encode("utf-8")
        else:
            body = b""
        content_type = reply.get("content_type", "application/json")
        if content_type is None:
            # aiohttp always adds a Content-Type of its own: write the reply
            # by hand to leave it out.
            head = "HTTP/1.1 %d Scripted\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(body))
            request.transport.write(head.encode("ascii") + body)
            await asyncio.sleep(0.05)
            request.transport.close()
            raise asyncio.CancelledError()

        headers = dict(reply.get("headers", {}))
        headers["Content-Type"] = content_type
        if reply.get("chunked"):
            response = web.StreamResponse(status=status, headers=headers)
            response.enable_chunked_encoding()
            await response.prepare(request)
            for at in range(0, len(body), 65536):
                await response.write(body[at:at + 65536])
            await response.write_eof()
            return response
        if "partial" in reply:
            response = web.StreamResponse(status=status, headers=headers)
            response.content_length = len(reply["partial"]) + 1000
            await response.prepare(request)
            await response.write(reply["partial"].encode("utf-8"))
            await asyncio.Event().wait()
        return web.Response(status=status, body=body, headers=headers)

    # JSON messages posted to one path ----------------------------------

    def on_message(self, path, message_type, endpoint, handler):
        """Serves POSTs to `path` whose JSON body has this "message_type".

        `handler(body)` returns the JSON value of the default reply (status
        200, application/json); a matching rule of `endpoint` replaces it.
        Every request is logged before it is answered.
        """
        first = path not in self._message_handlers
        self._message_handlers.setdefault(path, {})[message_type] = (endpoint, handler)
        if first:
            async def serve(request):
                return await self._serve_message(request, path)

            self.app.router.add_post(path, serve)

    async def _serve_message(self, request, path):
        from aiohttp import web

        text, value = await read_json_body(request)
        message_type = value.get("message_type") if isinstance(value, dict) else None
        endpoint, handler = self._message_handlers[path].get(message_type, (path, None))
        self.log(request_record(request, endpoint, text, value))
        rule = self.take_rule(endpoint, request.method, request.path, value)
        if rule is not None:
            return await self.reply_http(request, rule["reply"])
        if handler is None:
            return json_response({"code": 769, "message": "unknown message_type"}, status=400)
        return json_response(handler(value))

    def on_get(self, path, endpoint, handler):
        """Serves GETs of `path`: `handler(request)` returns the JSON value
        of the default reply, which a matching rule of `endpoint` replaces."""

        async def serve(request):
            from aiohttp import web

            self.log(request_record(request, endpoint, "", None))
            rule = self.take_rule(endpoint, request.method, request.path, None)
            if rule is not None:
                return await self.reply_http(request, rule["reply"])
            return json_response(handler(request))

        self.app.router.add_get(path, serve)

    # The command channel -------------------------------------------------

    def on_command(self, name, handler):
        """`handler(args)` returns a JSON value (or a coroutine of one)."""
        self.commands[name] = handler

    async def run_command(self, message):
        name = message.get("cmd")
        handler = self.commands.get(name)
        if handler is None:
            raise KeyError("unknown command: %s" % name)
        result = handler(message)
        if asyncio.iscoroutine(result):
            result = await result
        return result

    def _cmd_reset(self, args):
        self.rules.clear()
        self.state.clear()
        self.tokens.clear()
        self.one_time_tokens.clear()
        for handler in self._resets:
            handler()
        if "scenario" in args:
            self.load_scenario(args["scenario"])
        return True

    def _cmd_rule(self, args):
        self.add_rule(args["rule"])
        return len(self.rules)

    def _cmd_rules_clear(self, args):
        self.rules.clear()
        return True

    def _cmd_set(self, args):
        self.state[args["key"]] = args["value"]
        return True

    def _cmd_log_clear(self, args):
        self._log_file.close()
        self._log_file = open(self._log_path, "w", encoding="utf-8")
        return True

    def close(self):
        self._log_file.close()


def json_response(value, status=200):
    """A JSON reply with the content type exactly "application/json"."""
    from aiohttp import web

    return web.Response(status=status, body=json.dumps(value).encode("utf-8"),
                        headers={"Content-Type": "application/json"})


async def read_json_body(request):
    """The request body as text and, when it parses, as JSON (else None)."""
    text = await request.text()
    try:
        value = json.loads(text) if text else None
    except ValueError:
        value = None
    return text, value


def request_record(request, endpoint, text, value):
    """The log record of one HTTP request."""
    return {
        "kind": "http",
        "endpoint": endpoint,
        "method": request.method,
        "path": request.path,
        "query": request.query_string,
        "headers": {k: v for k, v in request.headers.items()},
        "body_text": text,
        "body": value,
    }
