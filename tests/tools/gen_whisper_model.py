#!/usr/bin/env python3
"""Writes a ggml Whisper model file with random weights, in the format whisper.cpp 1.9 loads.

Layout of the file (little endian):
  magic 0x67676d6c
  11 int32 hyper-parameters: n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
                             n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype
  mel filters: int32 n_mel, int32 n_fft, n_mel*n_fft float32
  vocabulary: int32 count, then per token uint32 length + bytes
  tensors until the end: int32 n_dims, int32 name length, int32 type (0 f32, 1 f16, 6 q5_0,
                         8 q8_0), n_dims int32 extents (fastest first), name, data

With --ftype q5_0 or q8_0 the weight matrices are quantised in ggml's block formats (the
convolutions stay f16, as whisper.cpp's quantiser leaves them); with --ftype f32 every tensor is
f32 (such a file loads but cannot run, see PLATFORM.md). --fill zeros writes zero weights without
drawing any random numbers: a quick way to a file of a real model's size, for checks that never
read the weights. --size N pads the vocabulary with filler entries (of at most 1000 bytes) so that
the file has exactly N bytes; the filler takes token ids after the preset's own, so use it only for
files that are never decoded.

The weights are random but shaped so that the greedy decoder walks through distinct word tokens,
one per position, instead of repeating one token: the decoder's positional embedding dominates its
residual stream, the blocks add little, and the output projection (the token embedding) scores
each word token by its alignment with the position. Byte tokens and special tokens score zero, so
the text is a sequence of lower-case pseudo-words that no text filter mistakes for noise, and
language detection settles on "en".

With --language CODE detection settles on that language instead, and the decoded words depend on
the language token of the prompt: every language token carries a shared marker direction and a
direction of its own, and one head of the first decoder block attends from every position to the
token with the marker and adds part of it to the residual stream. So a run whose prompt names
another language than the one detected gives other words.

With --end-after N the end-of-text token is aligned with the position after the N-th word, so
that every run with a fixed language (and every automatic one) decodes exactly N words and then
ends, whatever the token budget above N: benchmarks compare runs of a known length with it.

Usage: gen_whisper_model.py --preset test|tiny|base|turbo --out PATH [--seed N]
                           [--ftype f16|f32|q5_0|q8_0] [--fill random|zeros] [--size N]
                           [--end-after N] [--language CODE] [--tokens N]

--tokens N keeps only the first N byte tokens in the vocabulary (whisper.cpp fills in the rest):
with fewer than 221 the token " " is missing, which whisper.cpp throws on when it decodes.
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
    # The smallest file that passes for a model (about 1 MB with 256 vocabulary entries): for
    # tests of files and downloads that never recognise anything with it.
    "mini": dict(n_audio_state=8, n_audio_head=1, n_audio_layer=1, n_text_state=8, n_text_head=1,
                 n_text_layer=1, n_tokens=256),
    # large-v3-turbo: 128 mel bands, the v3 vocabulary, 32 encoder and 4 decoder layers.
    "turbo": dict(n_audio_state=1280, n_audio_head=20, n_audio_layer=32, n_text_state=1280,
                  n_text_head=20, n_text_layer=4, n_vocab=51866, n_mels=128),
}

# ftype in the header (with ggml's quantisation version 2 in the thousands) and the ggml type of
# the weight matrices.
FTYPES = {"f32": (0, 0), "f16": (1, 1), "q8_0": (2007, 8), "q5_0": (2008, 6)}
QK = 32  # elements per block of q5_0 and q8_0

N_VOCAB = 51865          # multilingual: the loader adds the special tokens above the text tokens
N_TEXT_TOKENS = 50257    # text tokens stored in the file
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201              # bins of a 400-point FFT
SAMPLE_RATE = 16000
TOKEN_EOT = 50257        # multilingual end-of-text (the loader adds it after the text tokens)
TOKEN_SOT = 50258        # multilingual start-of-transcript
PROMPT_LENGTH = 4        # start-of-transcript, language, task, no-timestamps
# Language ids of whisper.cpp's table, for --language.
LANGUAGE_IDS = {"en": 0, "zh": 1, "de": 2, "es": 3, "ru": 4, "ko": 5, "fr": 6, "ja": 7}

CONSONANTS = "cdfgklmnprstvz"  # no "b" or "h": no word can spell a phrase the filters look for
VOWELS = "aeiou"


def gpt2_byte_order():
    """The byte of each of the first 256 token ids of GPT-2's byte-level vocabulary."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    rest = [b for b in range(256) if b not in printable]
    return printable + rest


def vocabulary(rng, n_tokens=N_TEXT_TOKENS):
    tokens = [bytes([b]) for b in gpt2_byte_order()]
    assert tokens[220] == b" "
    if n_tokens <= len(tokens):
        return tokens[:n_tokens]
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


def mel_filters(n_mels):
    """Slaney-style mel filter bank, n_mels x 201, as Whisper's preprocessing uses."""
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
    mel_pts = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2), n_mels + 2))
    fdiff = np.diff(mel_pts)
    ramps = mel_pts[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    weights = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_pts[2:n_mels + 2] - mel_pts[:n_mels]))[:, None]
    return weights.astype(np.float32)


class Zeros:
    """A tensor of zeros that is written without ever being built (--fill zeros)."""

    def __init__(self, shape):
        self.shape = tuple(shape)
        self.ndim = len(self.shape)


def quantize_q8_0(x):
    """ggml's q8_0 blocks: per 32 values an f16 scale d and 32 int8 values x / d."""
    blocks = x.reshape(-1, QK).astype(np.float32)
    amax = np.abs(blocks).max(axis=1)
    d = amax / 127.0
    inv = np.where(d > 0, 1.0 / np.where(d > 0, d, 1.0), 0.0)
    q = np.clip(np.rint(blocks * inv[:, None]), -128, 127).astype(np.int8)
    out = np.empty((blocks.shape[0], 34), np.uint8)
    out[:, 0:2] = d.astype(np.float16).view(np.uint8).reshape(-1, 2)
    out[:, 2:] = q.view(np.uint8)
    return out.tobytes()


def quantize_q5_0(x):
    """ggml's q5_0 blocks: an f16 scale, the 32 high bits, then 16 bytes of low nibbles."""
    blocks = x.reshape(-1, QK).astype(np.float32)
    idx = np.abs(blocks).argmax(axis=1)
    signed_max = blocks[np.arange(blocks.shape[0]), idx]
    d = signed_max / -16.0
    inv = np.where(d != 0, 1.0 / np.where(d != 0, d, 1.0), 0.0)
    q = np.minimum(31, (blocks * inv[:, None] + 16.5).astype(np.int32)).astype(np.uint32)
    lo, hi = q[:, :QK // 2], q[:, QK // 2:]
    qs = ((lo & 0x0F) | ((hi & 0x0F) << 4)).astype(np.uint8)
    bits = np.concatenate([(lo >> 4) & 1, (hi >> 4) & 1], axis=1).astype(np.uint64)
    qh = (bits << np.arange(QK, dtype=np.uint64)).sum(axis=1).astype("<u4")
    out = np.empty((blocks.shape[0], 22), np.uint8)
    out[:, 0:2] = d.astype(np.float16).view(np.uint8).reshape(-1, 2)
    out[:, 2:6] = qh.view(np.uint8).reshape(-1, 4)
    out[:, 6:] = qs
    return out.tobytes()


# ggml type → (bytes per block, block size, encoder of a float array)
ENCODINGS = {
    0: (4, 1, lambda x: np.ascontiguousarray(x.astype(np.float32)).tobytes()),
    1: (2, 1, lambda x: np.ascontiguousarray(x.astype(np.float16)).tobytes()),
    8: (34, QK, quantize_q8_0),
    6: (22, QK, quantize_q5_0),
}


class Writer:
    def __init__(self, f, wtype):
        self.f = f
        self.wtype = wtype  # ggml type of the weight matrices
        self.conv_type = 0 if wtype == 0 else 1  # whisper.cpp keeps convolutions in f16
        self.overrides = {}  # tensor name -> data written instead of the data given

    def i32(self, *values):
        self.f.write(struct.pack("<" + "i" * len(values), *values))

    def tensor(self, name, data, f16):
        """Writes one record; `f16` marks a weight, stored in the file's weight type."""
        data = self.overrides.get(name, data)
        ttype = 0
        if f16:
            ttype = self.conv_type if ".conv" in name else self.wtype
        block_bytes, block, encode = ENCODINGS[ttype]
        name_bytes = name.encode("ascii")
        self.i32(data.ndim, len(name_bytes), ttype)
        self.i32(*reversed(data.shape))  # ggml lists the fastest-varying extent first
        self.f.write(name_bytes)
        if isinstance(data, Zeros):
            size = int(np.prod(data.shape)) // block * block_bytes
            chunk = bytes(1 << 20)
            while size > 0:
                self.f.write(chunk[:min(size, len(chunk))])
                size -= min(size, len(chunk))
        else:
            self.f.write(encode(data))


def unpadded_size(p, n_vocab, n_mels, wtype, tokens):
    """The size of the file with these tokens: counts what write_model writes."""
    class Counter:
        def __init__(self):
            self.n = 0

        def write(self, data):
            self.n += len(data)

    counter = Counter()
    w = Writer(counter, wtype)
    na = p["n_audio_state"]
    total = 4 + 11 * 4 + 8 + n_mels * N_FFT * 4 + 4 + sum(4 + len(t) for t in tokens)
    w.tensor("encoder.positional_embedding", Zeros((N_AUDIO_CTX, na)), False)
    w.tensor("encoder.conv1.weight", Zeros((na, n_mels, 3)), True)
    w.tensor("encoder.conv1.bias", Zeros((na, 1)), False)
    w.tensor("encoder.conv2.weight", Zeros((na, na, 3)), True)
    w.tensor("encoder.conv2.bias", Zeros((na, 1)), False)
    zeros = lambda *shape: Zeros(shape)
    normal = lambda *shape, std=0.0: Zeros(shape)
    for i in range(p["n_audio_layer"]):
        block(w, f"encoder.blocks.{i}.", na, normal, zeros, zeros, cross=False)
    w.tensor("encoder.ln_post.weight", Zeros((na,)), False)
    w.tensor("encoder.ln_post.bias", Zeros((na,)), False)
    w.tensor("decoder.positional_embedding", Zeros((N_TEXT_CTX, na)), False)
    w.tensor("decoder.token_embedding.weight", Zeros((n_vocab, na)), True)
    for i in range(p["n_text_layer"]):
        block(w, f"decoder.blocks.{i}.", na, normal, zeros, zeros, cross=True)
    w.tensor("decoder.ln.weight", Zeros((na,)), False)
    w.tensor("decoder.ln.bias", Zeros((na,)), False)
    return total + counter.n


def filler_tokens(extra):
    """Vocabulary entries that add exactly `extra` bytes (4 for the length, then the text)."""
    if extra < 0:
        sys.exit(f"the file would be {-extra} bytes larger than the size asked for")
    tokens = []
    while extra > 0:
        if extra < 4:
            sys.exit("the size asked for cannot be reached: 1 to 3 bytes left over")
        text = min(1000, extra - 4)
        if 0 < extra - 4 - text < 4:  # leave room for a whole entry after this one
            text -= 4
        tokens.append(b"~" * text)
        extra -= 4 + text
    return tokens


def write_model(path, preset, seed, ftype="f16", fill="random", size=None, end_after=None,
                language="en", tokens=None):
    p = dict(PRESETS[preset])
    if tokens is not None:
        p["n_tokens"] = tokens
    n_vocab = p.get("n_vocab", N_VOCAB)
    n_mels = p.get("n_mels", N_MELS)
    header_ftype, wtype = FTYPES[ftype]
    rng = np.random.default_rng(seed)
    na, nt = p["n_audio_state"], p["n_text_state"]
    assert na == nt

    def normal(*shape, std=0.02):
        if fill == "zeros":
            return Zeros(shape)
        return rng.standard_normal(shape, dtype=np.float32) * np.float32(std)

    def zeros(*shape):
        return Zeros(shape) if fill == "zeros" else np.zeros(shape, np.float32)

    def ones(*shape):
        return Zeros(shape) if fill == "zeros" else np.ones(shape, np.float32)

    tmp = path + ".part"
    with open(tmp, "wb") as f:
        w = Writer(f, wtype)
        w.i32(0x67676D6C)
        w.i32(n_vocab, N_AUDIO_CTX, na, p["n_audio_head"], p["n_audio_layer"], N_TEXT_CTX, nt,
              p["n_text_head"], p["n_text_layer"], n_mels, header_ftype)
        filters = mel_filters(n_mels)
        w.i32(n_mels, N_FFT)
        f.write(filters.tobytes())

        tokens = vocabulary(rng, p.get("n_tokens", N_TEXT_TOKENS))
        if size is not None:
            tokens += filler_tokens(size - unpadded_size(p, n_vocab, n_mels, wtype, tokens))
        w.i32(len(tokens))
        for t in tokens:
            f.write(struct.pack("<I", len(t)))
            f.write(t)

        # encoder
        w.tensor("encoder.positional_embedding", normal(N_AUDIO_CTX, na, std=0.1), False)
        w.tensor("encoder.conv1.weight", normal(na, n_mels, 3, std=0.05), True)
        w.tensor("encoder.conv1.bias", zeros(na, 1), False)
        w.tensor("encoder.conv2.weight", normal(na, na, 3, std=0.05), True)
        w.tensor("encoder.conv2.bias", zeros(na, 1), False)
        for i in range(p["n_audio_layer"]):
            b = f"encoder.blocks.{i}."
            block(w, b, na, normal, zeros, ones, cross=False)
        w.tensor("encoder.ln_post.weight", ones(na), False)
        w.tensor("encoder.ln_post.bias", zeros(na), False)

        # decoder: positions dominate the residual stream (see the module text)
        if fill == "zeros":
            pos, emb = Zeros((N_TEXT_CTX, nt)), Zeros((n_vocab, nt))
        else:
            pos = rng.standard_normal((N_TEXT_CTX, nt), dtype=np.float32) * np.float32(16.0)
            emb = np.zeros((n_vocab, nt), np.float32)
            emb[256:N_TEXT_TOKENS - 1] = rng.standard_normal((N_TEXT_TOKENS - 257, nt),
                                                             dtype=np.float32)
            w.overrides = steer_decoder(emb, pos, end_after, language, p["n_text_head"], rng)
        w.tensor("decoder.positional_embedding", pos, False)
        w.tensor("decoder.token_embedding.weight", emb, True)
        for i in range(p["n_text_layer"]):
            block(w, f"decoder.blocks.{i}.", nt, normal, zeros, ones, cross=True)
        w.tensor("decoder.ln.weight", ones(nt), False)
        w.tensor("decoder.ln.bias", zeros(nt), False)
    os.replace(tmp, path)


def steer_decoder(emb, pos, end_after, language, n_head, rng):
    """Sets the special tokens' embeddings; returns the weights that replace random ones.

    Language detection reads position 0: the language's token is aligned with it. With
    `end_after`, end-of-text is aligned with the position whose output follows the last word;
    its score there (about 8 standard deviations of a word's) beats every word, and elsewhere
    it stays far below the best word. With a language other than the default, the language
    head of the module text is built (attention scores and sizes chosen so that the head reads
    the language token alone and moves each position by about a third of its length)."""
    overrides = {}
    unit = lambda v: v / np.linalg.norm(v)
    lang_token = TOKEN_SOT + 1 + LANGUAGE_IDS[language]
    if language == "en":
        emb[lang_token] = unit(pos[0])
    else:
        n_vocab, n = emb.shape
        dh = n // n_head
        n_languages = n_vocab - 51765 - 1  # as whisper.cpp counts them
        marker = unit(rng.standard_normal(n))
        for i in range(n_languages):
            emb[TOKEN_SOT + 1 + i] = 2000.0 * marker + 2000.0 * unit(rng.standard_normal(n))
        emb[lang_token] += 2000.0 * unit(pos[0])
        a = "decoder.blocks.0.attn."
        q_bias = np.zeros(n, np.float32)
        q_bias[0] = 10.0 * np.sqrt(dh)  # query of head 0: along its first dimension
        key = np.zeros((n, n), np.float32)
        key[0] = marker  # key of head 0: the marker's share of each position
        value = np.zeros((n, n), np.float32)
        value[:dh, :dh] = np.eye(dh) * (0.35 * 16.0 * np.sqrt(n) / np.sqrt(dh))
        out = np.zeros((n, n), np.float32)
        out[:dh, :dh] = np.eye(dh)
        overrides = {a + "query.weight": np.zeros((n, n), np.float32), a + "query.bias": q_bias,
                     a + "key.weight": key, a + "value.weight": value, a + "out.weight": out}
    if end_after is not None:
        at = PROMPT_LENGTH - 1 + end_after
        emb[TOKEN_EOT] = 8.0 * unit(pos[at])
    return overrides


def block(w, prefix, n, normal, zeros, ones, cross):
    def attention(name):
        w.tensor(prefix + name + ".query.weight", normal(n, n), True)
        w.tensor(prefix + name + ".query.bias", zeros(n), False)
        w.tensor(prefix + name + ".key.weight", normal(n, n), True)
        w.tensor(prefix + name + ".value.weight", normal(n, n), True)
        w.tensor(prefix + name + ".value.bias", zeros(n), False)
        w.tensor(prefix + name + ".out.weight", normal(n, n), True)
        w.tensor(prefix + name + ".out.bias", zeros(n), False)

    w.tensor(prefix + "attn_ln.weight", ones(n), False)
    w.tensor(prefix + "attn_ln.bias", zeros(n), False)
    attention("attn")
    if cross:
        w.tensor(prefix + "cross_attn_ln.weight", ones(n), False)
        w.tensor(prefix + "cross_attn_ln.bias", zeros(n), False)
        attention("cross_attn")
    w.tensor(prefix + "mlp_ln.weight", ones(n), False)
    w.tensor(prefix + "mlp_ln.bias", zeros(n), False)
    w.tensor(prefix + "mlp.0.weight", normal(4 * n, n), True)
    w.tensor(prefix + "mlp.0.bias", zeros(4 * n), False)
    w.tensor(prefix + "mlp.2.weight", normal(n, 4 * n), True)
    w.tensor(prefix + "mlp.2.bias", zeros(n), False)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--preset", choices=sorted(PRESETS), default="test")
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=20240)
    ap.add_argument("--ftype", choices=sorted(FTYPES), default="f16")
    ap.add_argument("--fill", choices=["random", "zeros"], default="random")
    ap.add_argument("--size", type=int, help="exact file size, reached by padding the vocabulary")
    ap.add_argument("--end-after", type=int, help="words decoded before end-of-text")
    ap.add_argument("--language", choices=sorted(LANGUAGE_IDS), default="en",
                    help="the language that detection settles on")
    ap.add_argument("--tokens", type=int,
                    help="store only the first N (at most 256) byte tokens of the vocabulary")
    args = ap.parse_args()
    if args.tokens is not None and not 1 <= args.tokens <= 256:
        ap.error("--tokens must lie between 1 and 256")
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    if args.end_after is not None and not 1 <= args.end_after <= N_TEXT_CTX - PROMPT_LENGTH:
        ap.error("--end-after must lie between 1 and %d" % (N_TEXT_CTX - PROMPT_LENGTH))
    write_model(args.out, args.preset, args.seed, args.ftype, args.fill, args.size, args.end_after,
                args.language, args.tokens)
    print(f"wrote {args.out} ({os.path.getsize(args.out)} bytes)", file=sys.stderr)


if __name__ == "__main__":
    main()
