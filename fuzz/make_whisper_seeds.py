#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_whisper_model: generated ggml Whisper files (zero weights) in
the fuzz target's sparse form, where runs of zeros take five bytes. The mel filter values are
zeroed too: the check reads only their count.

Usage: /usr/bin/python3 fuzz/make_whisper_seeds.py [OUT_DIR]   (default fuzz/corpus/whisper_model)
"""

import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))
import gen_whisper_model as gen  # noqa: E402

# Real shapes with the mini vocabulary: rows that split into quantised blocks, and the largest
# header values, in small seeds.
for name in ("tiny", "turbo"):
    gen.PRESETS[name + "-short-vocabulary"] = dict(gen.PRESETS[name], n_tokens=256)
SEEDS = [("mini", "f16"), ("mini", "f32"), ("tiny-short-vocabulary", "q8_0"),
         ("tiny-short-vocabulary", "q5_0"), ("turbo-short-vocabulary", "q5_0")]
MIN_ZERO_RUN = 32
HEADER_BYTES = 4 + 11 * 4


def sparse(data):
    out = bytearray()
    literal_start = 0
    i = 0

    def flush(end):
        for start in range(literal_start, end, 0xFFFF):
            piece = data[start:min(end, start + 0xFFFF)]
            out.extend(struct.pack("<BH", 0, len(piece)))
            out.extend(piece)

    while i < len(data):
        if data[i] != 0:
            i += 1
            continue
        j = i
        while j < len(data) and data[j] == 0:
            j += 1
        if j - i >= MIN_ZERO_RUN:
            flush(i)
            for start in range(i, j, 0xFFFFFFFF):
                out.extend(struct.pack("<BI", 1, min(j, start + 0xFFFFFFFF) - start))
            literal_start = j
        i = j
    flush(len(data))
    return bytes(out)


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus", "whisper_model")
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for preset, ftype in SEEDS:
            path = os.path.join(tmp, "model.bin")
            gen.write_model(path, preset, seed=1, ftype=ftype, fill="zeros")
            with open(path, "rb") as f:
                data = bytearray(f.read())
            n_mels, n_fft = struct.unpack_from("<ii", data, HEADER_BYTES)
            start = HEADER_BYTES + 8
            data[start:start + 4 * n_mels * n_fft] = bytes(4 * n_mels * n_fft)
            seed = sparse(bytes(data))
            with open(os.path.join(out_dir, f"{preset}-{ftype}.sparse"), "wb") as f:
                f.write(seed)
            if preset == "mini" and ftype == "f16":
                # The header alone: the file ends where the mel filters should start.
                with open(os.path.join(out_dir, "header-only.sparse"), "wb") as f:
                    f.write(sparse(bytes(data[:HEADER_BYTES])))
            print(f"{preset} {ftype}: {len(data)} bytes as {len(seed)}")


if __name__ == "__main__":
    main()
