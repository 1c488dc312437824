#!/usr/bin/env python3
"""What restarts and idle unloading leave behind: the real program under Xvfb with a private
PulseAudio (bench/audio/restart_bench.sh starts both), driven through the shell's test hook.

Prints
  - the restart storm: resident memory and threads of the main process at the start, at the peak
    and at the end of ten back-to-back set_asr_model calls alternating between a base-shaped and
    a tiny-shaped speech model (sampled every 10 ms), the end read once no worker has started for
    3 s;
  - paced switches: the same calls, each one waiting until the recogniser listens again, and
    the resident memory at the start and at the end;
  - the time from a set_audio_source_cmd call until the recogniser listens again ("[asr] worker
    loop started"), per switch, with the median;
  - resident memory before the translation models load, with two real-size translation models
    loaded (manual_translate of zh->en and en->zh), and after their idle unload.

  restart_bench.py --build build [--storm 10] [--switches 6] [--paced 40] [--parts storm,paced,source,unload]
"""

import argparse
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))
from bench_program import Program, generated_models, loadavg  # noqa: E402

LISTENING = "[asr] worker loop started"
STREAM_ACTIVE = "[audio] Microphone stream active"


class Sampler:
    """Peak resident memory and threads of a process, sampled on a thread of its own."""

    def __init__(self, program, period=0.01):
        self.program = program
        self.period = period
        self.peak_rss = 0.0
        self.peak_threads = 0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            rss, threads = self.program.memory()
            if rss is not None:
                self.peak_rss = max(self.peak_rss, rss)
                self.peak_threads = max(self.peak_threads, threads)
            time.sleep(self.period)

    def stop(self):
        self.running = False
        self.thread.join()


def settle(program, quiet=3.0, limit=120.0):
    """Waits until no worker has started for `quiet` seconds."""
    deadline = time.monotonic() + limit
    seen, since = program.count(LISTENING), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = program.count(LISTENING)
        if now != seen:
            seen, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
    print("  (still starting workers after %.0f s)" % limit)


def storm(exe, models, calls, keep):
    program = Program.start(exe, models, pairs=("zh-en",), keep=keep)
    try:
        program.wait_output(LISTENING, 300)
        time.sleep(3)
        start_rss, start_threads = program.memory()
        sampler = Sampler(program)
        began = time.monotonic()
        for i in range(calls):
            program.invoke("set_asr_model", {"modelName": "tiny" if i % 2 == 0 else "base"})
        answered = time.monotonic() - began
        settle(program)
        sampler.stop()
        end_rss, end_threads = program.memory()
        print("restart storm: %d set_asr_model calls back to back, answered in %.2f s" % (calls, answered))
        print("  resident MB  start %7.1f   peak %7.1f (+%.1f)   end %7.1f (%+.1f)" % (
            start_rss, sampler.peak_rss, sampler.peak_rss - start_rss, end_rss, end_rss - start_rss))
        print("  threads      start %7d   peak %7d (+%d)   end %7d (%+d)" % (
            start_threads, sampler.peak_threads, sampler.peak_threads - start_threads, end_threads,
            end_threads - start_threads))
        print("  speech models loaded during the storm: %d" % (
            program.count("[asr] Whisper model loaded successfully") - 1), flush=True)
    finally:
        program.stop()


def paced(exe, models, calls, keep):
    program = Program.start(exe, models, pairs=("zh-en",), keep=keep)
    try:
        program.wait_output(LISTENING, 300)
        time.sleep(3)
        start_rss, start_threads = program.memory()
        began = time.monotonic()
        for i in range(calls):
            before = program.count(LISTENING)
            program.invoke("set_asr_model", {"modelName": "tiny" if i % 2 == 0 else "base"})
            program.wait_output(LISTENING, 120, times=before + 1, poll=0.02)
        took = time.monotonic() - began
        time.sleep(2)
        end_rss, end_threads = program.memory()
        print("paced switches: %d set_asr_model calls, each waiting until the recogniser listens (%.1f s)" % (
            calls, took))
        print("  resident MB  start %7.1f   end %7.1f (%+.1f)   threads start %d end %d" % (
            start_rss, end_rss, end_rss - start_rss, start_threads, end_threads), flush=True)
    finally:
        program.stop()


def source_switches(exe, models, switches, keep):
    program = Program.start(exe, models, pairs=("zh-en",), keep=keep)
    try:
        program.wait_output(LISTENING, 300)
        time.sleep(2)
        times, streams = [], []
        for i in range(switches):
            before = program.count(LISTENING)
            opened = program.count(STREAM_ACTIVE)
            began = time.monotonic()
            program.invoke("set_audio_source_cmd", {"source": "mic" if i % 2 == 0 else "auto"})
            seen = program.wait_output(LISTENING, 60, times=before + 1, poll=0.005)
            active = program.wait_output(STREAM_ACTIVE, 60, times=opened + 1, poll=0.005)
            times.append(seen - began)
            streams.append(max(seen, active) - began)
            time.sleep(1)
        print("source change -> recogniser listening again, s: %s   median %.3f   max %.3f" % (
            " ".join("%.3f" % t for t in times), statistics.median(times), max(times)))
        print("source change -> recogniser listening and microphone open, s: %s   median %.3f   max %.3f" % (
            " ".join("%.3f" % t for t in streams), statistics.median(streams), max(streams)), flush=True)
    finally:
        program.stop()


def idle_unload(exe, models, keep):
    program = Program.start(exe, models, pairs=("zh-en", "en-zh"), keep=keep)
    try:
        program.wait_output(LISTENING, 300)
        time.sleep(3)
        before, _ = program.memory()
        for text, src, tgt in (("你好", "zh", "en"), ("hello", "en", "zh")):
            program.invoke("manual_translate", {"text": text, "srcLang": src, "tgtLang": tgt})
        time.sleep(1)
        loaded, _ = program.memory()
        program.wait_output("[translate] unloaded idle translation model(s)", 150)
        time.sleep(2)
        after, _ = program.memory()
        print("translation models (two real-size pairs), resident MB:")
        print("  before loading %7.1f   loaded %7.1f (+%.1f)   after the idle unload %7.1f (%+.1f)" % (
            before, loaded, loaded - before, after, after - before), flush=True)
    finally:
        program.stop()


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--exe", help="the program to measure (default: the build's)")
    p.add_argument("--storm", type=int, default=10, help="set_asr_model calls in the storm")
    p.add_argument("--switches", type=int, default=6, help="audio source changes")
    p.add_argument("--paced", type=int, default=40, help="set_asr_model calls in the paced run")
    p.add_argument("--parts", default="storm,paced,source,unload",
                   help="which runs: storm, paced, source, unload (the last takes about 2 minutes)")
    p.add_argument("--keep", action="store_true", help="keep the program's home and log")
    a = p.parse_args(argv[1:])
    build = os.path.abspath(a.build)
    exe = a.exe or os.path.join(build, "src", "app", "velamor")
    cache = os.path.join(build, "bench", "audio", "models")
    print("[restart-bench] %d cores, load average %s, display %s" % (
        os.cpu_count(), loadavg(), os.environ.get("DISPLAY")), flush=True)
    parts = a.parts.split(",")
    speech = generated_models(cache, speech=("base", "tiny"), marian="tests")
    if "storm" in parts:
        storm(exe, speech, a.storm, a.keep)
    if "paced" in parts:
        paced(exe, speech, a.paced, a.keep)
    if "source" in parts:
        source_switches(exe, speech, a.switches, a.keep)
    if "unload" in parts:
        real = generated_models(cache, speech=("base",), marian="bench")
        idle_unload(exe, real, a.keep)
    print("[restart-bench] load average %s" % loadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
