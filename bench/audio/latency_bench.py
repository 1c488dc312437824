#!/usr/bin/env python3
"""From the end of speech to the translation on the page: the real program under Xvfb with a
private PulseAudio (bench/audio/latency_bench.sh starts both), a base-shaped speech model that
decodes 10 words and a translation model of real size (both generated), English utterances of
1 to 5 s spoken by espeak-ng and played into the microphone with paplay, one at a time.

Each event's arrival is read in the page: a listener on "transcription" and "translation-result"
(installed through the shell's test hook) stamps it with performance.timeOrigin + now(). The end
of the audio is when paplay returns (its stream drained), on the same wall clock. The program's
output is read as it is printed, each line stamped when it arrives.

Prints per utterance and as median and 95th percentile:
  end -> final     end of the audio to the final "transcription" of its last piece on the page
  final -> transl  that final to its "translation-result" on the page
  residual         end of the audio to the translation, minus the segmenter's 0.4 s of silence,
                   minus the program's own recognition ("[asr] infer {}ms") and translation
                   ("[lat] translate {}ms") of that piece: what the road adds beside the work
  end -> start     end of the audio to the start of the final's recognition ("[asr] final
                   chunk" printed), minus the 0.4 s of silence: the capture path and the wait
and what the previews did: a final counts as delayed by a preview when a preview of its sentence
was shown ("[asr] preview id=N:" printed) after the silence was complete (later than the end of
the audio + 0.4 s) and the final's recognition started right after it (within 5 ms), that is it
waited for the preview to finish; "abandoned" counts previews that gave way to the final
("[asr] preview id=N abandoned"). A final whose recognition started right after its utterance's
earlier piece was recognised (the worker was still busy with it when the silence was complete)
is marked "behind an earlier piece", and the residual is printed once more without those.

  latency_bench.py --build build [--exe PATH [--exe PATH --rounds 2]] [--utterances 20] [--gap 1.5]
                   [--busy]

Given two programs (--exe twice), it runs them in turn, round by round in alternating order,
prints each one's figures and the ratios of the second's to the first's.

With --busy, other busy programs take half of the cores the benchmark may use (one spinning
process pinned on each of the first half; run it under taskset to choose them) for every other
utterance, from 0.7 s before it is played until its translation is in: the utterances alternate
between a quiet and a loaded machine, and the figures are printed for each, with the ratios of
loaded to quiet. The thread count of each final's recognition is shown as the program logs it.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))
from bench_program import Program, generated_models, loadavg  # noqa: E402

SILENCE_MS = 400.0  # what the segmenter waits for before it cuts
MAX_LEN_SAMPLES = 35200  # where it cuts regardless of silence
LISTENING = "[asr] worker loop started"

# About 1 s, 2.6 to 3 s and 4.6 to 4.9 s of speech at espeak-ng's default rate: lengths whose last
# piece the segmenter cuts on silence whatever the lead-in (it cuts a piece at 2.2 s, lead-in
# included, so speech of 1.3 to 2.4 s or 3.5 to 4.5 s could end in a cut on length instead).
TEXTS = [
    "good morning everyone",
    "let us look at the numbers from the last quarter together",
    "thank you all so much",
    "our customers asked for a faster setup so the team rebuilt the installer from scratch this year",
    "next item on the list",
    "this slide shows the plan for the first three months",
    "please take a seat now",
    "the report is on the shared drive for everyone to read",
    "welcome back everyone",
    "before we close let me thank the people who worked through the holidays to ship the release on time",
    "that is all for today",
    "the board approved the proposal without any changes",
    "let us get started",
    "thank you for coming today and see you all next week",
    "see you next week",
    "the first version shipped in march and the second one will follow in the autumn with many fixes",
    "we hired four engineers and two designers this year",
    "we will take a short break and start again in ten minutes",
    "please send me your comments before the end of the week",
    "our customers asked for a faster setup so the team rebuilt the installer from the ground up",
]

RECORDER = """
if (!window.__latencyEvents) {
  window.__latencyEvents = [];
  for (const name of ["transcription", "translation-result", "translation-error"]) {
    await window.__VELAMOR__.listen(name, (e) => window.__latencyEvents.push(
        {name, at: performance.timeOrigin + performance.now(), payload: e ? e.payload : null}));
  }
}
return window.__latencyEvents.length;
"""
TAKE = "const out = window.__latencyEvents; window.__latencyEvents = []; return out;"

CHUNK = re.compile(r"^\[asr\] final chunk (\d+) samples")
INFER = re.compile(r"^\[asr\] infer (\d+)ms")
FINAL = re.compile(r"^\[asr\] Final id=(\d+) ")
PREVIEW = re.compile(r"^\[asr\] preview id=(\d+): ")
ABANDONED = re.compile(r"^\[asr\] preview id=(\d+) abandoned")
TRANSLATED = re.compile(r"^\[translate\] id=(\d+) ")
LAT = re.compile(r"^\[lat\] translate (\d+)ms")
THREADS = re.compile(r"^\[asr\] recognition threads: (\d+)")


class BusyLoops:
    """One spinning process pinned on each of `cpus`, while on."""

    def __init__(self, cpus):
        self.cpus = cpus
        self.procs = []

    def set(self, on):
        if on and not self.procs:
            self.procs = [subprocess.Popen([sys.executable, "-c",
                                            "import os\nos.sched_setaffinity(0, {%d})\nwhile True: pass" % cpu])
                          for cpu in self.cpus]
        elif not on:
            for p in self.procs:
                p.kill()
            for p in self.procs:
                p.wait()
            self.procs = []


def cpu_list(cpus):
    return ",".join(str(c) for c in sorted(cpus))


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def utterance_wav(cache, n, text):
    """espeak-ng's speech at 16 kHz mono, without silence before or after it."""
    path = os.path.join(cache, "utterance-%02d.wav" % n)
    if not os.path.exists(path):
        raw = path + ".espeak.wav"
        run(["espeak-ng", "-w", raw, text])
        run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", path + ".part.wav",
             "silence", "1", "0.01", "0.5%", "reverse", "silence", "1", "0.01", "0.5%", "reverse"])
        os.replace(path + ".part.wav", path)
        os.remove(raw)
    return path


def wav_seconds(path):
    out = subprocess.run(["soxi", "-D", path], check=True, capture_output=True, text=True).stdout
    return float(out.strip())


def percentile(values, p):
    """The p-th percentile by linear interpolation between the closest ranks."""
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = (len(ordered) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


class Bench:
    def __init__(self, program, sink, loops=None):
        self.program = program
        self.sink = sink
        self.loops = loops
        self.threads = None  # the recognition's thread count as last logged

    def lines_since(self, index):
        return self.program.lines[index:]

    def wait_quiet(self, since_line, seconds, limit):
        """Until nothing was printed for `seconds` (stamps after `since_line`)."""
        deadline = time.time() + limit
        while time.time() < deadline:
            lines = self.program.lines
            last = lines[-1][0] if len(lines) > since_line else 0.0
            if time.time() - last >= seconds:
                return True
            time.sleep(0.05)
        return False

    def wait_translation(self, since_line, after, limit):
        """Until a final printed after `after` has its translation line."""
        deadline = time.time() + limit
        while time.time() < deadline:
            finals = set()
            for stamp, text in self.lines_since(since_line):
                m = FINAL.match(text)
                if m and stamp >= after:
                    finals.add(m.group(1))
                m = TRANSLATED.match(text)
                if m and m.group(1) in finals:
                    return True
            time.sleep(0.05)
        return False

    def one(self, wav, gap, loaded=False):
        """Plays one utterance and returns what it gave, or None when no final came. `loaded`
        has the busy loops spin from 0.7 s before it until its translation is in."""
        if self.loops:
            self.loops.set(loaded)
            time.sleep(0.7)
        mark = len(self.program.lines)
        self.program.page(TAKE)  # events of earlier utterances are not this one's
        subprocess.run(["paplay", "--device=" + self.sink, wav], check=True)
        end = time.time()
        done = self.wait_translation(mark, end + SILENCE_MS / 1000.0 - 0.05, 60 if loaded else 30)
        if self.loops:
            self.loops.set(False)
        self.wait_quiet(mark, gap, 30)
        events = self.program.page(TAKE)
        if not done:
            return None
        return self.measure(mark, end, events)

    def measure(self, mark, end, events):
        lines = self.lines_since(mark)
        # The program's own account of each final: when its recognition started, how long it took.
        finals = {}
        start = infer = None
        previews, abandoned, translated = {}, {}, {}
        pending_translation = None
        samples = None
        for stamp, text in lines:
            if THREADS.match(text):
                self.threads = int(THREADS.match(text).group(1))
            if CHUNK.match(text):
                start, infer, samples = stamp, None, int(CHUNK.match(text).group(1))
            elif INFER.match(text):
                infer = int(INFER.match(text).group(1))
            elif FINAL.match(text):
                finals[int(FINAL.match(text).group(1))] = {"start": start, "infer": infer,
                                                           "samples": samples, "done": stamp,
                                                           "threads": self.threads}
            elif PREVIEW.match(text):
                previews.setdefault(int(PREVIEW.match(text).group(1)), []).append(stamp)
            elif ABANDONED.match(text):
                abandoned.setdefault(int(ABANDONED.match(text).group(1)), []).append(stamp)
            elif TRANSLATED.match(text):
                pending_translation = int(TRANSLATED.match(text).group(1))
            elif LAT.match(text) and pending_translation is not None:
                translated[pending_translation] = int(LAT.match(text).group(1))
                pending_translation = None
        shown = {}
        for e in events:
            p = e.get("payload") or {}
            if e["name"] == "transcription" and p.get("is_final") and p.get("text"):
                shown.setdefault(p["id"], {})["final"] = e["at"] / 1000.0
            elif e["name"] == "translation-result":
                shown.setdefault(p["id"], {})["translation"] = e["at"] / 1000.0
        with_text = [i for i in sorted(finals) if i in shown and "final" in shown[i]]
        if not with_text:
            return None
        last = with_text[-1]
        own = finals[last]
        page = shown[last]
        if "translation" not in page or own["infer"] is None or last not in translated:
            return None
        silence_done = end + SILENCE_MS / 1000.0
        delayed = any(p >= silence_done and own["start"] is not None and 0 <= own["start"] - p < 0.005
                      for p in previews.get(last, []))
        # Still recognising the utterance's earlier piece when the silence was complete: the final
        # waited for that work, not for the road.
        earlier = [i for i in finals if i < last]
        queued = bool(earlier) and own["start"] is not None and own["start"] > silence_done and \
            0 <= own["start"] - finals[max(earlier)]["done"] < 0.02
        return {
            "pieces": len(finals),
            "end_final": (page["final"] - end) * 1000.0,
            "final_translation": (page["translation"] - page["final"]) * 1000.0,
            "infer": own["infer"],
            "translate": translated[last],
            "residual": (page["translation"] - end) * 1000.0 - SILENCE_MS - own["infer"] - translated[last],
            "end_start": (own["start"] - end) * 1000.0 - SILENCE_MS if own["start"] else float("nan"),
            "previews": len(previews.get(last, [])),
            "abandoned": sum(len(v) for v in abandoned.values()),
            "delayed": delayed,
            "queued": queued,
            # A piece of 2.2 s is cut on its length, without waiting for silence.
            "on_length": own["samples"] is not None and own["samples"] >= MAX_LEN_SAMPLES,
            "threads": own["threads"],
        }


def play_all(exe, models, wavs, a, env, sink, title, loops=None):
    """One run of the program over the utterances: their rows, printed as they come. With
    `loops`, every other utterance is played on a loaded machine (rows marked "busy")."""
    print("%s: %s" % (title, exe), flush=True)
    program = Program.start(exe, models, pairs=("en-zh",), env=env, keep=a.keep, stamped=True)
    rows = []
    try:
        program.page(RECORDER)
        program.wait_output(LISTENING, 300)
        program.wait_output("[audio] Microphone stream active", 60)
        time.sleep(3)  # the first buffers of a new stream, and an idle segmenter
        bench = Bench(program, sink, loops)
        print("  #   audio  pieces  end->final  final->transl  infer  transl  residual  end->start  preview")
        for n in range(a.utterances):
            wav = wavs[n % len(wavs)]
            loaded = False
            if loops is not None:
                # Each text twice in a row, quiet and loaded in turn (q l, l q, q l ...).
                wav = wavs[(n // 2) % len(wavs)]
                loaded = (n + n // 2) % 2 == 1
            r = bench.one(wav, a.gap, loaded)
            seconds = wav_seconds(wav)
            if r is None:
                print("  %-3d %4.1fs  no final with a translation" % (n + 1, seconds), flush=True)
                continue
            if r["on_length"]:
                print("  %-3d %4.1fs  its last piece was cut on length: not counted" % (n + 1, seconds),
                      flush=True)
                continue
            r["loaded"] = loaded
            rows.append(r)
            preview = "delayed" if r["delayed"] else ("%d shown" % r["previews"] if r["previews"] else "-")
            if r["abandoned"]:
                preview += ", %d abandoned" % r["abandoned"]
            if r["queued"]:
                preview += ", behind an earlier piece"
            if loops is not None:
                preview += "; %s, %s threads" % ("busy" if loaded else "quiet", r["threads"] or "?")
            print("  %-3d %4.1fs  %6d  %8.0f ms  %10.0f ms  %5d  %6d  %5.0f ms  %7.0f ms  %s" % (
                n + 1, seconds, r["pieces"], r["end_final"], r["final_translation"], r["infer"],
                r["translate"], r["residual"], r["end_start"], preview), flush=True)
    finally:
        if a.keep:
            with open(os.path.join(program.tmp, "stamped.log"), "w") as f:
                for stamp, text in program.lines:
                    f.write("%.3f %s\n" % (stamp, text))
            print("  (kept %s)" % program.tmp)
        program.stop()
    return rows


FIGURES = (("end_final", "end -> final on page"), ("final_translation", "final -> translation on page"),
           ("residual", "residual"), ("end_start", "end -> recognition start"))


def summary(title, rows):
    """Prints the medians and 95th percentiles; returns them by figure."""
    out = {}
    print("%s, over %d utterances        median     p95" % (title, len(rows)))
    for key, name in FIGURES:
        values = [r[key] for r in rows]
        out[key] = (statistics.median(values), percentile(values, 95))
        print("  %-28s %6.0f ms %6.0f ms" % (name, out[key][0], out[key][1]))
    spread = out["residual"][1] - out["residual"][0]
    print("  residual p95 - median: %.0f ms (goal: at most 60 ms)" % spread)
    free = [r["residual"] for r in rows if not r["queued"]]
    if len(free) < len(rows) and free:
        print("  without the %d finals that waited for an earlier piece's recognition: residual median "
              "%.0f ms, p95 %.0f ms" % (len(rows) - len(free), statistics.median(free), percentile(free, 95)))
    after_abandon = [r["end_start"] for r in rows if r["abandoned"]]
    print("  finals delayed by a preview: %d of %d (goal: 0); previews abandoned for a final: %d%s" % (
        sum(r["delayed"] for r in rows), len(rows), sum(r["abandoned"] for r in rows),
        "; end -> recognition start after them: median %.0f ms, at most %.0f ms" % (
            statistics.median(after_abandon), max(after_abandon)) if after_abandon else ""))
    return out


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--exe", action="append", default=[],
                   help="a program to measure (default: the build's); given twice, the two are "
                        "measured in interleaved rounds and compared")
    p.add_argument("--rounds", type=int, default=1, help="runs of each program, interleaved")
    p.add_argument("--utterances", type=int, default=20, help="utterances per run")
    p.add_argument("--gap", type=float, default=1.5, help="quiet seconds after each utterance")
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for the program")
    p.add_argument("--keep", action="store_true", help="keep the program's home and log")
    p.add_argument("--busy", action="store_true",
                   help="every other utterance with busy programs on half the allowed cores")
    a = p.parse_args(argv[1:])
    programs = a.exe or [os.path.join(a.build, "src", "app", "velamor")]
    if len(programs) > 2:
        p.error("at most two programs")
    sink = os.environ.get("VELAMOR_TEST_PULSE_SINK")
    if not sink:
        p.error("no private PulseAudio: run bench/audio/latency_bench.sh")
    cache = os.path.join(a.build, "bench", "audio", "data")
    os.makedirs(cache, exist_ok=True)
    models = generated_models(cache, speech=("base",), marian="bench", end_after=10)
    wavs = [utterance_wav(cache, n, t) for n, t in enumerate(TEXTS)]
    env = dict(item.split("=", 1) for item in a.env)

    allowed = sorted(os.sched_getaffinity(0))
    loops = BusyLoops(allowed[:len(allowed) // 2]) if a.busy else None
    if a.busy and not loops.cpus:
        p.error("--busy needs at least two allowed cores")
    print("[latency-bench] %d cores (allowed %s), load average %s%s%s" % (
        os.cpu_count(), cpu_list(allowed), loadavg(),
        "; busy loops on %s for every other utterance" % cpu_list(loops.cpus) if loops else "",
        "; environment " + " ".join(a.env) if a.env else ""), flush=True)
    names = ["program %d" % (i + 1) for i in range(len(programs))] if len(programs) > 1 else ["program"]
    rows = {name: [] for name in names}
    for r in range(a.rounds):
        order = list(range(len(programs)))
        if r % 2 == 1:
            order.reverse()
        for i in order:
            try:
                rows[names[i]] += play_all(programs[i], models, wavs, a, env, sink,
                                           "round %d, %s" % (r + 1, names[i]), loops)
            finally:
                if loops:
                    loops.set(False)
            print("[latency-bench] load average %s" % loadavg(), flush=True)
    figures = {}
    for i, name in enumerate(names):
        if not rows[name]:
            raise SystemExit("%s gave no final with a translation" % name)
        if not loops:
            figures[name] = summary("%s (%s)" % (name, programs[i]), rows[name])
            continue
        states = {}
        for state, loaded in (("quiet", False), ("loaded", True)):
            chosen = [row for row in rows[name] if row["loaded"] == loaded]
            if not chosen:
                raise SystemExit("%s gave no %s final with a translation" % (name, state))
            states[state] = summary("%s (%s), %s" % (name, programs[i], state), chosen)
        print("%s, loaded / quiet, median and p95:" % name)
        for key, label in FIGURES:
            ratio = lambda x, y: x / y if y else float("nan")  # noqa: E731
            print("  %-28s %6.2f    %6.2f" % (label, ratio(states["loaded"][key][0], states["quiet"][key][0]),
                                               ratio(states["loaded"][key][1], states["quiet"][key][1])))
        figures[name] = states["quiet"]
    if len(names) == 2:
        first, second = figures[names[0]], figures[names[1]]
        print("program 2 / program 1, median and p95:")
        for key, name in FIGURES:
            ratio = lambda x, y: x / y if y else float("nan")  # noqa: E731
            print("  %-28s %6.2f    %6.2f" % (name, ratio(second[key][0], first[key][0]),
                                               ratio(second[key][1], first[key][1])))


if __name__ == "__main__":
    main(sys.argv)
