"""Client of the shell's test hook (see src/shell/test_hook.h for the protocol).

    hook = HookClient.connect("/tmp/x/hook.sock", timeout=20)
    hook.wait_loaded()
    title = hook.eval("return document.title;")
    hook.emit("mic-volume", {"level": 0.5})
"""
import json
import os
import socket
import time


class HookError(Exception):
    pass


class HookClient:
    def __init__(self, sock):
        self._sock = sock
        self._file = sock.makefile("rwb")
        self._next = 1

    @classmethod
    def connect(cls, path, timeout=20.0):
        """Connects, retrying until the program has made the socket."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(path)
                return cls(sock)
            except OSError:
                sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def request(self, op, **fields):
        request_id = self._next
        self._next += 1
        fields.update({"id": request_id, "op": op})
        self._file.write((json.dumps(fields) + "\n").encode("utf-8"))
        self._file.flush()
        line = self._file.readline()
        if not line:
            raise HookError("the program closed the hook")
        answer = json.loads(line)
        if not answer.get("ok"):
            raise HookError(answer.get("error"))
        return answer.get("value")

    def wait_loaded(self, timeout_ms=20000):
        return self.request("wait_loaded", timeout_ms=timeout_ms)

    def eval(self, script):
        return self.request("eval", script=script)

    def emit(self, event, payload):
        return self.request("emit", event=event, payload=payload)

    def window(self):
        return self.request("window")

    def load_foreign(self, html, base_uri="http://127.0.0.1/"):
        return self.request("load_foreign", html=html, base_uri=base_uri)

    def close(self):
        self._file.close()
        self._sock.close()
