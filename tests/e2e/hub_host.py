#!/usr/bin/env python3
"""A model hub on loopback for the end-to-end test: serves real model files under the hub's
paths, as slowly as asked, and can hold requests back until the test releases them.

Starts N HTTP listeners on 127.0.0.1 (argv[1], default 2: listener 0 plays the mirror, 1 the
main hub), prints {"ports": [...]} and then answers one JSON command per line on stdin:

  {"cmd": "routes", "routes": [{"path": "/a/b", "file": "/x/y", "status": 200,
                                "piece": 65536, "delay_ms": 0, "listener": 0}, ...]}
        replaces the routes; "file" is served with its length, in pieces of "piece" bytes with
        "delay_ms" between them; "status" other than 2xx answers with an empty body; without
        "listener" a route answers on every listener. A path without a route answers 404.
  {"cmd": "hold", "prefix": "/p"}      requests whose path starts with the prefix wait ...
  {"cmd": "release", "prefix": "/p"}   ... until it is released (at most 120 s)
  {"cmd": "log"}                       requests seen so far: listener, path, status, bytes sent
  {"cmd": "clear"}                     forget the log
  {"cmd": "quit"}
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
ROUTES = []
HOLDS = {}
LOG = []
HOLD_LIMIT_S = 120.0


def find_route(listener, path):
    with LOCK:
        for route in ROUTES:
            if route.get("listener") is not None and route["listener"] != listener:
                continue
            if route["path"] == path:
                return dict(route)
    return None


def hold_for(path):
    with LOCK:
        for prefix, event in HOLDS.items():
            if path.startswith(prefix):
                return event
    return None


class HubHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        listener = self.server.listener_index
        path = self.path.split("?", 1)[0]
        entry = {"listener": listener, "path": path, "status": 0, "sent": 0,
                 "user_agent": self.headers.get("User-Agent"), "done": False}
        with LOCK:
            LOG.append(entry)
        gate = hold_for(path)
        if gate is not None:
            gate.wait(HOLD_LIMIT_S)
        route = find_route(listener, path)
        status = route.get("status", 200) if route else 404
        body = b""
        if route and 200 <= status < 300:
            with open(route["file"], "rb") as f:
                body = f.read()
        with LOCK:
            entry["status"] = status
        try:
            self.send_response_only(status)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            self.wfile.flush()
            piece = max(1, int(route.get("piece", 65536))) if route else 65536
            delay = (route.get("delay_ms", 0) if route else 0) / 1000.0
            sent = 0
            while sent < len(body):
                if sent > 0 and delay:
                    time.sleep(delay)
                part = body[sent:sent + piece]
                self.wfile.write(part)
                self.wfile.flush()
                sent += len(part)
                with LOCK:
                    entry["sent"] = sent
            with LOCK:
                entry["done"] = True
        except (BrokenPipeError, ConnectionResetError):
            pass


class HubServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, index):
        super().__init__(("127.0.0.1", 0), HubHandler)
        self.listener_index = index


def reply(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    servers = [HubServer(i) for i in range(count)]
    for s in servers:
        threading.Thread(target=s.serve_forever, args=(0.05,), daemon=True).start()
    reply({"ports": [s.server_address[1] for s in servers]})
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        name = cmd.get("cmd")
        if name == "routes":
            with LOCK:
                ROUTES[:] = cmd.get("routes", [])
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
        elif name == "log":
            with LOCK:
                reply({"ok": True, "log": [dict(e) for e in LOG]})
        elif name == "clear":
            with LOCK:
                LOG.clear()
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
