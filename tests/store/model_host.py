#!/usr/bin/env python3
"""A scriptable model host for the download tests and the model hub of the end-to-end test.

Serves HTTP on one or more loopback listeners (argv[1], default 1) and, on request, forward
proxies (absolute-URI requests and CONNECT tunnels). It prints {"ports": [...]} and is then
driven through stdin/stdout, one JSON object per line:

  {"cmd": "rules", "rules": [...]}   replace the response rules
  {"cmd": "log"}                     requests seen so far, in arrival order
  {"cmd": "clear"}                   forget the log
  {"cmd": "hold", "prefix": "/p"}    requests whose path starts with the prefix wait ...
  {"cmd": "release", "prefix": "/p"} ... until it is released (at most 120 s)
  {"cmd": "proxy", "port": P}        start a forward proxy on 127.0.0.1:P (0: any free port);
                                     with "auth": "user:password" it answers 407 to a request
                                     without those Basic credentials in Proxy-Authorization
  {"cmd": "close_proxy", "port": P}
  {"cmd": "quit"}

A rule matches by "listener" (index), "path" and "via_proxy" (each optional) and is used at most
"times" times (unlimited when absent). Its response: "status" (200), "body_size" (0) or "file" (a
file whose bytes are the body of a 2xx answer), "content_type", "content_length" ("auto", "omit"
or a literal text), "chunked", "gzip", "piece" (bytes per write), "delay_ms" (pause before each
piece after the first), "drop_after" (send this many body bytes, then cut the connection),
"location" (a Location header), "headers" (more headers, name to value). Without a matching rule
the answer is 404.

A log entry holds the request's "listener", "path", "via" (the proxy it came through, or null)
and "user_agent", and the answer's "status", body bytes "sent" so far and whether it is "done".
"""
import base64
import gzip
import json
import socket
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
RULES = []
LOG = []
HOLDS = {}
PROXIES = {}
HOLD_LIMIT_S = 120.0


def body_bytes(size):
    pattern = bytes(range(251))
    reps = size // len(pattern) + 1
    return (pattern * reps)[:size]


def pick_rule(listener, path, via):
    with LOCK:
        for rule in RULES:
            if rule.get("listener") is not None and rule["listener"] != listener:
                continue
            if rule.get("path") is not None and rule["path"] != path:
                continue
            if rule.get("via_proxy") is not None and rule["via_proxy"] != (via is not None):
                continue
            times = rule.get("times")
            if times is not None:
                if times <= 0:
                    continue
                rule["times"] = times - 1
            return dict(rule)
    return None


def hold_for(path):
    with LOCK:
        for prefix, event in HOLDS.items():
            if path.startswith(prefix):
                return event
    return None


class ModelHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        listener = self.server.listener_index
        path = self.path
        if path.startswith("http://"):
            path = "/" + path.split("/", 3)[3] if path.count("/") >= 3 else "/"
        via = self.headers.get("X-Test-Proxy")
        if via is None and self.headers.get("Via") is not None:
            via = self.headers.get("Via")
        entry = {
            "listener": listener,
            "path": path,
            "via": via,
            "user_agent": self.headers.get("User-Agent"),
            "status": 0,
            "sent": 0,
            "done": False,
        }
        with LOCK:
            LOG.append(entry)
        gate = hold_for(path)
        if gate is not None:
            gate.wait(HOLD_LIMIT_S)
        rule = pick_rule(listener, path, via)
        if rule is None:
            rule = {"status": 404, "body_size": 0}
        try:
            self.respond(rule, entry)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def respond(self, rule, entry):
        status = rule.get("status", 200)
        with LOCK:
            entry["status"] = status
        if rule.get("file") is not None:
            body = b""
            if 200 <= status < 300:
                with open(rule["file"], "rb") as f:
                    body = f.read()
        else:
            body = body_bytes(rule.get("body_size", 0))
        if rule.get("gzip"):
            body = gzip.compress(body)
        chunked = rule.get("chunked", False)
        cl = rule.get("content_length", "auto")
        drop_after = rule.get("drop_after")
        self.send_response_only(status)
        if rule.get("location"):
            self.send_header("Location", rule["location"])
        if rule.get("content_type"):
            self.send_header("Content-Type", rule["content_type"])
        for name, value in rule.get("headers", {}).items():
            self.send_header(name, value)
        if rule.get("gzip"):
            self.send_header("Content-Encoding", "gzip")
        if cl == "auto":
            self.send_header("Content-Length", str(len(body)))
        elif cl != "omit":
            self.send_header("Content-Length", cl)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        close_delimited = not chunked and cl == "omit"
        if close_delimited or drop_after is not None:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()

        piece = max(1, rule.get("piece", 65536))
        delay = rule.get("delay_ms", 0) / 1000.0
        limit = len(body) if drop_after is None else min(drop_after, len(body))
        sent = 0
        while sent < limit:
            if sent > 0 and delay:
                time.sleep(delay)
            part = body[sent:min(limit, sent + piece)]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            else:
                self.wfile.write(part)
            self.wfile.flush()
            sent += len(part)
            with LOCK:
                entry["sent"] = sent
        if drop_after is not None:
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        with LOCK:
            entry["done"] = True


class ModelServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, index):
        super().__init__(("127.0.0.1", 0), ModelHandler)
        self.listener_index = index


def relay(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        port = self.server.server_address[1]
        if self.server.auth is not None:
            expected = "Basic " + base64.b64encode(self.server.auth.encode("utf-8")).decode()
            given = [h.split(":", 1)[1].strip() for h in lines[1:]
                     if h.lower().startswith("proxy-authorization:")]
            if given != [expected]:
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"test\"\r\n"
                             b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                return
        if method == "CONNECT":
            host, tport = target.rsplit(":", 1)
            try:
                upstream = socket.create_connection((host, int(tport)), timeout=5)
            except OSError:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            upstream.settimeout(None)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            t = threading.Thread(target=relay, args=(upstream, conn), daemon=True)
            t.start()
            relay(conn, upstream)
            t.join()
            return
        # Absolute-URI request: http://host:port/path
        without_scheme = target.split("://", 1)[1]
        authority, _, path = without_scheme.partition("/")
        host, _, tport = authority.partition(":")
        try:
            upstream = socket.create_connection((host, int(tport or 80)), timeout=5)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        upstream.settimeout(None)
        headers = [h for h in lines[1:] if not h.lower().startswith(("proxy-", "connection:"))]
        headers.append("X-Test-Proxy: %d" % port)
        headers.append("Connection: close")
        request = "%s /%s %s\r\n" % (method, path, version) + "\r\n".join(headers) + "\r\n\r\n"
        upstream.sendall(request.encode("latin-1") + rest)
        relay(upstream, conn)


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    auth = None


def reply(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    count = 1
    if len(sys.argv) > 1:
        count = int(sys.argv[1])
    servers = [ModelServer(i) for i in range(count)]
    for s in servers:
        threading.Thread(target=s.serve_forever, args=(0.05,), daemon=True).start()
    reply({"ports": [s.server_address[1] for s in servers]})
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        name = cmd.get("cmd")
        if name == "rules":
            with LOCK:
                RULES[:] = cmd.get("rules", [])
            reply({"ok": True})
        elif name == "log":
            with LOCK:
                reply({"ok": True, "log": [dict(e) for e in LOG]})
        elif name == "clear":
            with LOCK:
                LOG.clear()
            reply({"ok": True})
        elif name == "hold":
            with LOCK:
                HOLDS.setdefault(cmd["prefix"], threading.Event())
            reply({"ok": True})
        elif name == "release":
            with LOCK:
                event = HOLDS.pop(cmd["prefix"], None)
            if event is not None:
                event.set()
            reply({"ok": True})
        elif name == "proxy":
            try:
                proxy = ProxyServer(("127.0.0.1", cmd.get("port", 0)), ProxyHandler)
            except OSError as e:
                reply({"ok": False, "error": str(e)})
                continue
            proxy.auth = cmd.get("auth")
            port = proxy.server_address[1]
            PROXIES[port] = proxy
            threading.Thread(target=proxy.serve_forever, args=(0.05,), daemon=True).start()
            reply({"ok": True, "port": port})
        elif name == "close_proxy":
            proxy = PROXIES.pop(cmd.get("port"), None)
            if proxy is not None:
                proxy.shutdown()
                proxy.server_close()
            reply({"ok": True})
        elif name == "quit":
            reply({"ok": True})
            break
        else:
            reply({"ok": False, "error": "unknown command"})
    with LOCK:
        for event in HOLDS.values():
            event.set()


if __name__ == "__main__":
    main()
