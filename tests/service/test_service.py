#!/usr/bin/python3
"""The local test service: the service's REST interface and WebSocket
endpoints on a loopback port, scripted per test.

    /usr/bin/python3 test_service.py --dir DIR [--scenario FILE]
                     [--tls good|foreign_ca|wrong_name|off]
                     [--talkback-peer PATH [--talkback-port 443]]
                     [--port N [--keep-certificates]]

At start it makes a throw-away CA and a server certificate in DIR with the
`openssl` command (DIR/ca.pem is the CA that clients trust), listens on a
free port of 127.0.0.1 and writes one line to its standard output:
    {"event": "ready", "port": N}
With --port it listens on that port instead, and with --keep-certificates
it serves the certificates an earlier run left in DIR (made when missing):
a service restarted that way is the same server to its clients.
The TLS modes: "good" serves a certificate of that CA for localhost,
127.0.0.1 and ::1; "foreign_ca" one for the same names from another CA;
"wrong_name" one from the CA for another host name; "off" plain HTTP/WS.

With --talkback-peer (the tb_h3_peer program) the service also serves the
talkback server: a loopback address of its own, 127.a.b.c, which its
certificate names too, takes the talkback control WebSocket on TCP port 443
(--talkback-port for a run without the right to bind it), and the peer,
started on the same address in relay mode, takes the HTTP/3 leg. The ready
line then adds "talkback_host" and "tb_h3_port". See endpoints/talkback_ws.py.

Every request and frame is logged to DIR/service_log.jsonl, one JSON object
a line. The command channel is the standard input: one JSON object a line,
{"id": n, "cmd": name, ...}; each is answered on the standard output with
{"id": n, "ok": true, "result": value} or {"id": n, "ok": false, "error": text}.
The service ends on SIGTERM or when its standard input closes.
"""

import argparse
import asyncio
import importlib
import json
import os
import pkgutil
import signal
import ssl
import subprocess
import sys

# The source tree stays clean of compiled files.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiohttp import web  # noqa: E402

import endpoints  # noqa: E402
from endpoints import talkback_ws as talkback  # noqa: E402
from service_core import service_t  # noqa: E402


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(directory, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=Veltrano test " + name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=directory)


def make_server_cert(directory, ca, names):
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % names)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=test service", cwd=directory)
    openssl("x509", "-req", "-in", "server.csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=directory)


def tls_context(directory, mode, extra_ip=None, keep=False):
    if mode == "off":
        return None
    kept = keep and all(os.path.exists(os.path.join(directory, f)) for f in ("ca.pem", "server.pem", "server.key"))
    if not kept:
        make_certificates(directory, mode, extra_ip)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"))
    return context


def make_certificates(directory, mode, extra_ip):
    make_ca(directory, "ca")
    signer = "ca"
    names = "DNS:localhost,IP:127.0.0.1,IP:::1"
    if extra_ip:
        names += ",IP:" + extra_ip
    if mode == "foreign_ca":
        make_ca(directory, "other_ca")
        signer = "other_ca"
    elif mode == "wrong_name":
        names = "DNS:elsewhere.invalid"
    make_server_cert(directory, signer, names)


def load_endpoints(service):
    for info in sorted(pkgutil.iter_modules(endpoints.__path__), key=lambda m: m.name):
        module = importlib.import_module("endpoints." + info.name)
        if hasattr(module, "register"):
            module.register(service)


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def command_channel(service, stop):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        message_id = None
        try:
            message = json.loads(line)
            message_id = message.get("id")
            result = await service.run_command(message)
            emit({"id": message_id, "ok": True, "result": result})
        except Exception as e:  # the test sees the failure in the answer
            emit({"id": message_id, "ok": False, "error": "%s: %s" % (type(e).__name__, e)})
    stop.set()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--scenario")
    parser.add_argument("--tls", default="good", choices=["good", "foreign_ca", "wrong_name", "off"])
    parser.add_argument("--talkback-peer")
    parser.add_argument("--talkback-port", type=int, default=443)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--keep-certificates", action="store_true")
    args = parser.parse_args()

    talkback_socket = None
    if args.talkback_peer:
        talkback_socket = talkback.bind_own_address(args.talkback_port)
    talkback_host = talkback_socket.getsockname()[0] if talkback_socket else None
    context = tls_context(args.dir, args.tls, talkback_host, args.keep_certificates)
    app = web.Application()
    service = service_t(app, os.path.join(args.dir, "service_log.jsonl"), "https" if context else "http", "127.0.0.1")
    load_endpoints(service)
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            service.load_scenario(json.load(f))

    runner = web.AppRunner(app, handle_signals=False, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port, ssl_context=context, shutdown_timeout=0.5)
    await site.start()
    service.port = site._server.sockets[0].getsockname()[1]
    ready = {"event": "ready", "port": service.port}
    if talkback_socket is not None:
        await web.SockSite(runner, talkback_socket, ssl_context=context, shutdown_timeout=0.5).start()
        await talkback.start_peer(service, args.talkback_peer, args.dir, talkback_host, args.talkback_port)
        ready["talkback_host"] = talkback_host
        ready["tb_h3_port"] = service.talkback["tb_h3_port"]

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    channel = asyncio.ensure_future(command_channel(service, stop))
    emit(ready)
    await stop.wait()
    channel.cancel()
    await talkback.stop_peer(service)
    await runner.cleanup()
    service.close()


if __name__ == "__main__":
    asyncio.run(main())
