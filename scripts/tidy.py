#!/usr/bin/env python3
"""Runs clang-tidy over the given sources with a build's compile commands, in parallel, and fails on
any warning (.clang-tidy makes every warning an error).

A file that passed once is not checked again while nothing it is checked from has changed: the
key is the clang-tidy version, .clang-tidy, the file's compile command and the content of every
file its last compilation read (the compiler's dependency file). Keys live in
$XDG_CACHE_HOME/velamor-tidy (VELAMOR_TIDY_CACHE moves it; "off" checks every file).

    tidy.py <build dir> <source>...
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cache_dir():
    setting = os.environ.get("VELAMOR_TIDY_CACHE", "")
    if setting == "off":
        return None
    if setting:
        return setting
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "velamor-tidy")


def relative_to_root(path):
    path = os.path.normpath(path)
    if path == ROOT or path.startswith(ROOT + os.sep):
        return "<root>/" + os.path.relpath(path, ROOT)
    return path


def depfile_inputs(entry):
    """The files the last compilation of this entry read, or None when that is not known."""
    args = shlex.split(entry["command"])
    try:
        obj = args[args.index("-o") + 1]
    except (ValueError, IndexError):
        return None
    depfile = os.path.join(entry["directory"], obj + ".d")
    try:
        with open(depfile) as f:
            text = f.read().replace("\\\n", " ")
    except OSError:
        return None
    _, _, deps = text.partition(":")
    return [os.path.normpath(os.path.join(entry["directory"], d)) for d in deps.split()]


_content_hashes = {}


def content_hash(path):
    if path not in _content_hashes:
        with open(path, "rb") as f:
            _content_hashes[path] = hashlib.sha256(f.read()).hexdigest()
    return _content_hashes[path]


def key_for(entry, prelude):
    inputs = depfile_inputs(entry)
    if inputs is None:
        return None
    h = hashlib.sha256(prelude)
    h.update(entry["command"].replace(ROOT, "<root>").encode())
    try:
        for path in sorted(set(inputs)):
            h.update(("\0%s\0%s" % (relative_to_root(path), content_hash(path))).encode())
    except OSError:
        return None
    return h.hexdigest()


def main():
    build, sources = sys.argv[1], sys.argv[2:]
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = {os.path.normpath(e["file"]): e for e in json.load(f)}
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True).stdout
    with open(os.path.join(ROOT, ".clang-tidy"), "rb") as f:
        prelude = version + b"\0" + f.read()
    cache = cache_dir()
    if cache:
        os.makedirs(cache, exist_ok=True)

    work = []
    skipped = 0
    for source in sources:
        path = os.path.normpath(os.path.join(ROOT, source))
        entry = entries.get(path)
        key = key_for(entry, prelude) if (cache and entry) else None
        if key and os.path.exists(os.path.join(cache, key)):
            skipped += 1
            continue
        work.append((source, key))

    def check(item):
        source, key = item
        done = subprocess.run(["clang-tidy", "-p", build, "--quiet", source], cwd=ROOT,
                              capture_output=True, text=True)
        if done.returncode == 0 and key:
            with open(os.path.join(cache, key), "w"):
                pass
        return source, done

    failed = []
    jobs = len(os.sched_getaffinity(0))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, done in pool.map(check, work):
            if done.returncode != 0:
                failed.append(source)
                sys.stdout.write(done.stdout)
                sys.stderr.write(done.stderr)
    print("[tidy] %d files checked, %d unchanged since they passed, %d failed"
          % (len(work), skipped, len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
