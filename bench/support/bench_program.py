"""The real program for the benchmarks: generated models put in place, a home of its own, the
shell's test hook connected, and what /proc says about the process.

    models = generated_models(cache, speech=("base", "tiny"), marian="tests")
    program = Program.start(exe, models, pairs=("zh-en",), env={})
    program.wait_output("[asr] worker loop started", 300)
    program.invoke("set_asr_model", {"modelName": "tiny"})
    rss, threads = process_memory(program.pid)
    program.stop()
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
from hook_client import HookClient  # noqa: E402

PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                   "ALL_PROXY", "no_proxy", "NO_PROXY", "APPDATA", "LOCALAPPDATA",
                   "DBUS_SESSION_BUS_ADDRESS")


def generated_models(cache, speech=("base",), marian="tests", end_after=None):
    """{"speech": {preset: path}, "marian": directory of one translation model}, generated once
    into `cache`. `marian` is "tests" (the small copy model) or "bench" (real dimensions).
    `end_after` makes the speech models decode that many words and then end."""
    os.makedirs(cache, exist_ok=True)
    out = {"speech": {}}
    for preset in speech:
        suffix = "-end%d" % end_after if end_after else ""
        path = os.path.join(cache, "ggml-%s%s.bin" % (preset, suffix))
        if not os.path.exists(path):
            extra = ["--end-after", str(end_after)] if end_after else []
            subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests", "tools", "gen_whisper_model.py"),
                            "--preset", preset, "--out", path + ".tmp"] + extra, check=True)
            os.replace(path + ".tmp", path)
        out["speech"][preset] = path
    folder = os.path.join(cache, "marian-" + marian)
    if not os.path.exists(os.path.join(folder, "stamp")):
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests", "tools", "gen_marian_models.py"),
                        marian, folder], check=True)
    out["marian"] = os.path.join(folder, "copy" if marian == "tests" else "opus-mt-en-de")
    return out


def process_memory(pid):
    """(resident MB, threads) of a process, or (None, None) once it is gone."""
    rss = threads = None
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) / 1024.0
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
    except OSError:
        pass
    return rss, threads


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Program:
    """One run of the program in a temporary home, driven through the test hook."""

    @classmethod
    def start(cls, exe, models, pairs=("zh-en", "en-zh", "ja-en", "ko-en"), env=None, keep=False,
              speech_files=None, stamped=False):
        """`speech_files` maps file names in the models folder to generated speech models
        (default: ggml-<preset>.bin for every generated one); the speech files are linked, the
        translation model is copied into opus-mt-<pair>/ for every pair. With `stamped` every
        line the program prints is also kept in `lines` as (time.time() when it was read, text)."""
        self = cls()
        self.keep = keep
        self.tmp = tempfile.mkdtemp(prefix="velamor-bench-")
        home = os.path.join(self.tmp, "home")
        self.models_dir = os.path.join(home, "data", "com.kestrow.sonterra", "models")
        os.makedirs(self.models_dir)
        if speech_files is None:
            speech_files = {"ggml-%s.bin" % p: path for p, path in models["speech"].items()}
        for name, path in speech_files.items():
            os.symlink(path, os.path.join(self.models_dir, name))
        for pair in pairs:
            shutil.copytree(models["marian"], os.path.join(self.models_dir, "opus-mt-" + pair))
        full_env = dict(os.environ)
        for name in PROXY_VARIABLES:
            full_env.pop(name, None)
        full_env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                         "XDG_CONFIG_HOME": os.path.join(home, "config"),
                         "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_DATA_DIRS": "/usr/share",
                         "GIO_USE_PORTALS": "0", "TMPDIR": home,
                         "VELAMOR_MIRROR_HOST": "http://127.0.0.1:1",
                         "VELAMOR_MODEL_HOST": "http://127.0.0.1:1",
                         "VELAMOR_TEST_HOOK": os.path.join(self.tmp, "hook.sock")})
        full_env.update(env or {})
        self.log_path = os.path.join(self.tmp, "program.log")
        self.log = open(self.log_path, "w")
        self.lines = []
        self.reader = None
        self.proc = subprocess.Popen([exe], cwd=home, env=full_env,
                                     stdout=subprocess.PIPE if stamped else self.log,
                                     stderr=subprocess.STDOUT)
        if stamped:
            self.reader = threading.Thread(target=self.read_lines, daemon=True)
            self.reader.start()
        self.pid = self.proc.pid
        self.hook = HookClient.connect(full_env["VELAMOR_TEST_HOOK"], timeout=60)
        self.hook.wait_loaded(60000)
        self.page("for (const id of ['btn-onboarding-next', 'btn-onboarding-next', "
                  "'btn-onboarding-finish']) document.getElementById(id)?.click();"
                  "await new Promise(r => setTimeout(r, 300)); return null;")
        return self

    def read_lines(self):
        # The program writes each line with one write, so a line is read as soon as it is out.
        for raw in self.proc.stdout:
            stamp = time.time()
            text = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append((stamp, text))
            self.log.write(text + "\n")
            self.log.flush()

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def count(self, line):
        return self.output().count(line)

    def wait_output(self, line, seconds, times=1, poll=0.2):
        """Waits until `line` has been printed `times` times; the moment it was seen."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.count(line) >= times:
                return time.monotonic()
            if self.proc.poll() is not None:
                break
            time.sleep(poll)
        raise SystemExit("the program did not print %r %d times; its log: %s" % (line, times, self.log_path))

    def page(self, script):
        return self.hook.eval(script)

    def invoke(self, name, args=None):
        """The command's answer; raises with its rejection."""
        answer = self.page("try { return {ok: await window.__VELAMOR__.invoke(%s%s)}; }"
                           " catch (e) { return {err: String(e)}; }" %
                           (json.dumps(name), ", " + json.dumps(args) if args is not None else ""))
        if "err" in answer:
            raise RuntimeError("%s failed: %s" % (name, answer["err"]))
        return answer.get("ok")

    def memory(self):
        return process_memory(self.pid)

    def stop(self):
        try:
            self.proc.terminate()
            self.proc.wait(10)
        except Exception:
            self.proc.kill()
        if self.reader:
            self.reader.join(10)
        self.log.close()
        if not self.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)
