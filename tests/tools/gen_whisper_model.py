#!/usr/bin/env python3
"""Writes a ggml Whisper model file with random weights, in the format whisper.cpp 1.9 loads.

Layout of the file (little endian):
  magic 0x67676d6c
  11 int32 hyper-parameters: n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
                             n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype
  mel filters: int32 n_mel, int32 n_fft, n_mel*n_fft float32
  vocabulary: int32 count, then per token uint32 length + bytes
  tensors until the end: int32 n_dims, int32 name length, int32 type (0 f32, 1 f16),
                         n_dims int32 extents (fastest first), name, data

The weights are random but shaped so that the greedy decoder walks through distinct word tokens,
one per position, instead of repeating one token: the decoder's positional embedding dominates its
residual stream, the blocks add little, and the output projection (the token embedding) scores
each word token by its alignment with the position. Byte tokens and special tokens score zero, so
the text is a sequence of lower-case pseudo-words that no text filter mistakes for noise, and
language detection settles on "en".

Usage: gen_whisper_model.py --preset test|tiny|base --out PATH [--seed N]
"""

import argparse
import os
import struct
import sys

import numpy as np

PRESETS = {
    # A small multilingual model for tests: a few MB, fast, loads and runs like a real one.
    "test": dict(n_audio_state=64, n_audio_head=2, n_audio_layer=2, n_text_state=64, n_text_head=2,
                 n_text_layer=2),
    # The real shapes of the multilingual tiny and base models.
    "tiny": dict(n_audio_state=384, n_audio_head=6, n_audio_layer=4, n_text_state=384, n_text_head=6,
                 n_text_layer=4),
    "base": dict(n_audio_state=512, n_audio_head=8, n_audio_layer=6, n_text_state=512, n_text_head=8,
                 n_text_layer=6),
}

N_VOCAB = 51865          # multilingual: the loader adds the special tokens above the text tokens
N_TEXT_TOKENS = 50257    # text tokens stored in the file
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201              # bins of a 400-point FFT
SAMPLE_RATE = 16000
FTYPE_F16 = 1
TOKEN_SOT = 50258        # multilingual start-of-transcript
TOKEN_LANG_EN = TOKEN_SOT + 1

CONSONANTS = "cdfgklmnprstvz"  # no "b" or "h": no word can spell a phrase the filters look for
VOWELS = "aeiou"


def gpt2_byte_order():
    """The byte of each of the first 256 token ids of GPT-2's byte-level vocabulary."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    rest = [b for b in range(256) if b not in printable]
    return printable + rest


def vocabulary(rng):
    tokens = [bytes([b]) for b in gpt2_byte_order()]
    assert tokens[220] == b" "
    syllables = [c + v for c in CONSONANTS for v in VOWELS]
    words = set()
    while len(tokens) < N_TEXT_TOKENS - 1:
        a, b, c = rng.integers(0, len(syllables), size=3)
        if a == b or b == c:
            continue  # "kaka…" would look like a repetition to the text filters
        word = " " + syllables[a] + syllables[b] + syllables[c]
        if word in words:
            continue
        words.add(word)
        tokens.append(word.encode("ascii"))
    tokens.append(b"<|endoftext|>")
    assert len(tokens) == N_TEXT_TOKENS
    return tokens


def mel_filters():
    """Slaney-style mel filter bank, 80 x 201, as Whisper's preprocessing uses."""
    def hz_to_mel(f):
        f = np.asanyarray(f, dtype=np.float64)
        f_sp = 200.0 / 3
        mels = f / f_sp
        min_log_hz = 1000.0
        min_log_mel = min_log_hz / f_sp
        logstep = np.log(6.4) / 27.0
        return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, mels)

    def mel_to_hz(m):
        m = np.asanyarray(m, dtype=np.float64)
        f_sp = 200.0 / 3
        freqs = f_sp * m
        min_log_hz = 1000.0
        min_log_mel = min_log_hz / f_sp
        logstep = np.log(6.4) / 27.0
        return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), freqs)

    fft_freqs = np.linspace(0, SAMPLE_RATE / 2, N_FFT)
    mel_pts = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2), N_MELS + 2))
    fdiff = np.diff(mel_pts)
    ramps = mel_pts[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    weights = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_pts[2:N_MELS + 2] - mel_pts[:N_MELS]))[:, None]
    return weights.astype(np.float32)


class Writer:
    def __init__(self, f):
        self.f = f

    def i32(self, *values):
        self.f.write(struct.pack("<" + "i" * len(values), *values))

    def tensor(self, name, data, f16):
        data = np.ascontiguousarray(data.astype(np.float16 if f16 else np.float32))
        name_bytes = name.encode("ascii")
        self.i32(data.ndim, len(name_bytes), 1 if f16 else 0)
        self.i32(*reversed(data.shape))  # ggml lists the fastest-varying extent first
        self.f.write(name_bytes)
        self.f.write(data.tobytes())


def write_model(path, preset, seed):
    p = PRESETS[preset]
    rng = np.random.default_rng(seed)
    na, nt = p["n_audio_state"], p["n_text_state"]
    assert na == nt

    def normal(*shape, std=0.02):
        return rng.standard_normal(shape, dtype=np.float32) * np.float32(std)

    tmp = path + ".part"
    with open(tmp, "wb") as f:
        w = Writer(f)
        w.i32(0x67676D6C)
        w.i32(N_VOCAB, N_AUDIO_CTX, na, p["n_audio_head"], p["n_audio_layer"], N_TEXT_CTX, nt,
              p["n_text_head"], p["n_text_layer"], N_MELS, FTYPE_F16)
        filters = mel_filters()
        w.i32(N_MELS, N_FFT)
        f.write(filters.tobytes())

        tokens = vocabulary(rng)
        w.i32(len(tokens))
        for t in tokens:
            f.write(struct.pack("<I", len(t)))
            f.write(t)

        # encoder
        w.tensor("encoder.positional_embedding", normal(N_AUDIO_CTX, na, std=0.1), False)
        w.tensor("encoder.conv1.weight", normal(na, N_MELS, 3, std=0.05), True)
        w.tensor("encoder.conv1.bias", np.zeros((na, 1), np.float32), False)
        w.tensor("encoder.conv2.weight", normal(na, na, 3, std=0.05), True)
        w.tensor("encoder.conv2.bias", np.zeros((na, 1), np.float32), False)
        for i in range(p["n_audio_layer"]):
            b = f"encoder.blocks.{i}."
            block(w, b, na, normal, cross=False)
        w.tensor("encoder.ln_post.weight", np.ones(na, np.float32), False)
        w.tensor("encoder.ln_post.bias", np.zeros(na, np.float32), False)

        # decoder: positions dominate the residual stream (see the module text)
        pos = rng.standard_normal((N_TEXT_CTX, nt), dtype=np.float32) * np.float32(16.0)
        w.tensor("decoder.positional_embedding", pos, False)
        emb = np.zeros((N_VOCAB, nt), np.float32)
        emb[256:N_TEXT_TOKENS - 1] = rng.standard_normal((N_TEXT_TOKENS - 257, nt), dtype=np.float32)
        emb[TOKEN_LANG_EN] = pos[0] / np.linalg.norm(pos[0])  # language detection reads position 0
        w.tensor("decoder.token_embedding.weight", emb, True)
        for i in range(p["n_text_layer"]):
            block(w, f"decoder.blocks.{i}.", nt, normal, cross=True)
        w.tensor("decoder.ln.weight", np.ones(nt, np.float32), False)
        w.tensor("decoder.ln.bias", np.zeros(nt, np.float32), False)
    os.replace(tmp, path)


def block(w, prefix, n, normal, cross):
    def attention(name):
        w.tensor(prefix + name + ".query.weight", normal(n, n), True)
        w.tensor(prefix + name + ".query.bias", np.zeros(n, np.float32), False)
        w.tensor(prefix + name + ".key.weight", normal(n, n), True)
        w.tensor(prefix + name + ".value.weight", normal(n, n), True)
        w.tensor(prefix + name + ".value.bias", np.zeros(n, np.float32), False)
        w.tensor(prefix + name + ".out.weight", normal(n, n), True)
        w.tensor(prefix + name + ".out.bias", np.zeros(n, np.float32), False)

    w.tensor(prefix + "attn_ln.weight", np.ones(n, np.float32), False)
    w.tensor(prefix + "attn_ln.bias", np.zeros(n, np.float32), False)
    attention("attn")
    if cross:
        w.tensor(prefix + "cross_attn_ln.weight", np.ones(n, np.float32), False)
        w.tensor(prefix + "cross_attn_ln.bias", np.zeros(n, np.float32), False)
        attention("cross_attn")
    w.tensor(prefix + "mlp_ln.weight", np.ones(n, np.float32), False)
    w.tensor(prefix + "mlp_ln.bias", np.zeros(n, np.float32), False)
    w.tensor(prefix + "mlp.0.weight", normal(4 * n, n), True)
    w.tensor(prefix + "mlp.0.bias", np.zeros(4 * n, np.float32), False)
    w.tensor(prefix + "mlp.2.weight", normal(n, 4 * n), True)
    w.tensor(prefix + "mlp.2.bias", np.zeros(n, np.float32), False)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--preset", choices=sorted(PRESETS), default="test")
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=20240)
    args = ap.parse_args()
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    write_model(args.out, args.preset, args.seed)
    print(f"wrote {args.out} ({os.path.getsize(args.out)} bytes)", file=sys.stderr)


if __name__ == "__main__":
    main()
