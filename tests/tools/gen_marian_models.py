#!/usr/bin/python3
"""Generates Marian (opus-mt) model directories for the translation tests and benchmarks.

Every directory has the four files of a real export, with its names, element types and shapes:
encoder_model_int8.onnx, decoder_model_merged_int8.onnx (one If on use_cache_branch whose
branches read outer-scope names), tokenizer.json (Unigram + Metaspace, with the Precompiled
normalizer without charsmap that the exports carry) and config.json.

  gen_marian_models.py tests OUT_DIR   small deterministic fixtures (copy models, broken ones)
  gen_marian_models.py bench OUT_DIR   real dimensions, random int8 weights (about 150 MB)

The copy models translate by copying: step p chooses the source token at position p (mapped
through a per-model table), taking p from the length of the past decoder cache and, in the
with-past branch, the source from the past encoder key/values rather than from
encoder_hidden_states. They check every cache they are fed (contents and lengths) and the
previous token, and answer a wrong hand-over with the token "▁ERR". Logits are a one-hot of the
chosen id times 2, plus an optional bias vector, so real dimensions cost no weights.
"""

import json
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 14
F = TensorProto.FLOAT
I64 = TensorProto.INT64
BOOL = TensorProto.BOOL
META = "\u2581"

# ----------------------------------------------------------------------------------------------
# Vocabulary and tokenizer.json


def test_vocab():
    """Pieces in id order with distinct scores. </s> 0, <unk> 1, <pad> last."""
    pieces = [("</s>", 0.0), ("<unk>", 0.0), (META + ",", -3.0)]
    words = ["hello", "world", "neko", "cat", "chat", "inu", "dog", "chien", "hi", "there",
             "go", "ERR", "x", "y", "b", "a", "c", "the", "good", "morning", "one", "two",
             "three", "four", "five", "six", "seven", "eight", "nine", "ten"]
    seen = set(p for p, _ in pieces)

    def add(piece, score):
        if piece not in seen:
            seen.add(piece)
            pieces.append((piece, score))

    for i, w in enumerate(words):
        add(META + w, -2.0 - 0.001 * i)
    add(META, -7.5)
    for i, ch in enumerate("abcdefghijklmnopqrstuvwxyz"):
        add(META + ch, -8.0 - 0.001 * i)
        add(ch, -9.0 - 0.001 * i)
    for i, ch in enumerate("0123456789.,!?'"):
        add(ch, -9.5 - 0.001 * i)
    for i, ch in enumerate("你好世界猫狗哈"):
        add(ch, -6.0 - 0.001 * i)
        add(META + ch, -5.0 - 0.001 * i)
    pieces.append(("<pad>", 0.0))
    return pieces


def bench_vocab(size=65001):
    pieces = [("</s>", 0.0), ("<unk>", 0.0), (META + ",", -3.0)]
    letters = "abcdefghijklmnopqrstuvwxyz"
    for i, ch in enumerate(letters):
        pieces.append((META + ch, -8.0 - 0.001 * i))
        pieces.append((ch, -9.0 - 0.001 * i))
    i = 0
    while len(pieces) < size - 1:
        pieces.append((META + "w%d" % i, -10.0 - 0.00001 * i))
        i += 1
    pieces.append(("<pad>", 0.0))
    return pieces


def tokenizer_json(pieces):
    def added(i, content):
        return {"id": i, "content": content, "single_word": False, "lstrip": False,
                "rstrip": False, "normalized": False, "special": True}

    pad = len(pieces) - 1
    metaspace = {"type": "Metaspace", "replacement": META, "add_prefix_space": True}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [added(0, "</s>"), added(1, "<unk>"), added(pad, "<pad>")],
        "normalizer": {"type": "Precompiled", "precompiled_charsmap": None},
        "pre_tokenizer": {"type": "Sequence",
                          "pretokenizers": [{"type": "WhitespaceSplit"}, dict(metaspace)]},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"</s>": {"id": "</s>", "ids": [0], "tokens": ["</s>"]}},
        },
        "decoder": dict(metaspace),
        "model": {"type": "Unigram", "unk_id": 2,
                  "vocab": [[p, s] for p, s in pieces], "byte_fallback": False},
    }


def config_json(vocab_size, d_model, layers, heads):
    return {
        "architectures": ["MarianMTModel"],
        "model_type": "marian",
        "vocab_size": vocab_size,
        "pad_token_id": vocab_size - 1,
        "decoder_start_token_id": vocab_size - 1,
        "eos_token_id": 0,
        "bos_token_id": 0,
        "d_model": d_model,
        "decoder_layers": layers,
        "decoder_attention_heads": heads,
        "encoder_layers": layers,
        "encoder_attention_heads": heads,
        "decoder_ffn_dim": 4 * d_model,
        "encoder_ffn_dim": 4 * d_model,
        "max_position_embeddings": 512,
        "scale_embedding": True,
        "activation_function": "swish",
    }


# ----------------------------------------------------------------------------------------------
# Graph building


class Builder:
    """Collects nodes of one graph, naming intermediate values uniquely."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.nodes = []
        self.count = 0

    def fresh(self, hint):
        self.count += 1
        return "%s/%s_%d" % (self.prefix, hint, self.count)

    def op(self, op_type, inputs, out=None, **attrs):
        out = out or self.fresh(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def op_n(self, op_type, inputs, n, **attrs):
        outs = [self.fresh(op_type.lower()) for _ in range(n)]
        self.nodes.append(helper.make_node(op_type, inputs, outs, **attrs))
        return outs

    def const(self, array, hint="const"):
        name = self.fresh(hint)
        self.nodes.append(helper.make_node(
            "Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name)))
        return name

    def i64(self, values, hint="i64"):
        return self.const(np.array(values, dtype=np.int64), hint)

    def f32(self, values, hint="f32"):
        return self.const(np.array(values, dtype=np.float32), hint)


def value_info(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def save(model, path, ir_version):
    model.ir_version = ir_version
    onnx.save(model, path)


def past_name(j, part, kind):
    return "past_key_values.%d.%s.%s" % (j, part, kind)


def present_name(j, part, kind, prefix="present"):
    return "%s.%d.%s.%s" % (prefix, j, part, kind)


def cache_constant(j, kind_index):
    return float(1000 * (2 * j + kind_index))


KINDS = ("key", "value")


# ----------------------------------------------------------------------------------------------
# Copy models


class CopySpec:
    def __init__(self, **kw):
        self.layers = kw.get("layers", 6)
        self.heads = kw.get("heads", 8)
        self.d_model = kw.get("d_model", 512)
        self.mapping = kw.get("mapping", {})        # piece -> piece
        self.bias = kw.get("bias", {})              # piece -> logit bias
        self.loop = kw.get("loop", False)           # never choose the end token
        self.check_previous = kw.get("check_previous", True)
        self.logits = kw.get("logits", "normal")    # normal|none|scalar|empty|three|int
        self.drop_present = kw.get("drop_present")  # an output name to leave out
        self.encoder_output = kw.get("encoder_output", "last_hidden_state")
        self.present_prefix = kw.get("present_prefix", "present")  # of the present outputs
        self.max_positions = kw.get("max_positions", 512)  # longer inputs fail like a real one's
        self.config = kw.get("config", {})          # overrides of config.json


def build_copy_encoder(spec):
    b = Builder("enc")
    ids_f = b.op("Cast", ["input_ids"], to=F)
    mask_f = b.op("Cast", ["attention_mask"], to=F)
    masked = b.op("Mul", [ids_f, mask_f])
    col = b.op("Unsqueeze", [masked, b.i64([2])])
    unit = np.zeros([spec.d_model], dtype=np.float32)
    unit[0] = 1.0
    hidden = b.op("Mul", [col, b.f32(unit)])
    # Zero "position embeddings" of max_positions rows, sliced to the input's length and added
    # as a real encoder does: a longer input fails to broadcast in the Add.
    table = b.op("ConstantOfShape", [b.i64([spec.max_positions, 1])],
                 value=numpy_helper.from_array(np.zeros([1], dtype=np.float32)))
    n = b.op("Unsqueeze", [b.op("Gather", [b.op("Shape", ["input_ids"]), b.i64(1)]), b.i64([0])])
    positions = b.op("Slice", [table, b.i64([0]), n, b.i64([0])])
    b.op("Add", [hidden, b.op("Unsqueeze", [positions, b.i64([0])])], out=spec.encoder_output)
    graph = helper.make_graph(
        b.nodes, "marian-encoder",
        [value_info("input_ids", I64, ["batch_size", "encoder_sequence_length"]),
         value_info("attention_mask", I64, ["batch_size", "encoder_sequence_length"])],
        [value_info(spec.encoder_output, F,
                    ["batch_size", "encoder_sequence_length", spec.d_model])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                             producer_name="velamor-test")


def copy_branch(spec, with_past, vocab_size, ids):
    """One branch of the merged decoder. Returns (nodes, output names in If order)."""
    b = Builder("past" if with_past else "first")
    H, hd, V = spec.heads, spec.d_model // spec.heads, vocab_size
    start_id = V - 1
    err_id = ids[META + "ERR"]

    mask_f = b.op("Cast", ["encoder_attention_mask"], to=F)
    if with_past:
        p = past_name(0, "encoder", "key")
        src = b.op("Gather", [b.op("Gather", [p, b.i64(0)], axis=3), b.i64(0)], axis=1)
    else:
        src = b.op("Gather", ["encoder_hidden_states", b.i64(0)], axis=2)  # [1, n]
    src = b.op("Mul", [src, mask_f])
    src_flat = b.op("Reshape", [src, b.i64([-1])])
    src_col = b.op("Reshape", [src, b.i64([1, 1, -1, 1])])
    n = b.op("Gather", [b.op("Shape", [src_flat]), b.i64(0)])

    zero = b.f32(0.0)
    problems = []  # float scalars that must all be 0
    if with_past:
        length = b.op("Gather", [b.op("Shape", [past_name(0, "decoder", "key")]), b.i64(2)])
        mask_len = b.op("Gather", [b.op("Shape", ["encoder_attention_mask"]), b.i64(1)])
        for j in range(spec.layers):
            for k, kind in enumerate(KINDS):
                c = b.f32(cache_constant(j, k))
                enc = past_name(j, "encoder", kind)
                expected = b.op("Add", [src_col, c])
                problems.append(b.op("ReduceSum", [b.op("Abs", [b.op("Sub", [enc, expected])])],
                                     keepdims=0))
                enc_len = b.op("Gather", [b.op("Shape", [enc]), b.i64(2)])
                problems.append(b.op("Cast", [b.op("Abs", [b.op("Sub", [enc_len, mask_len])])],
                                     to=F))
                dec = past_name(j, "decoder", kind)
                problems.append(b.op("ReduceSum", [b.op("Abs", [b.op("Sub", [dec, c])])],
                                     keepdims=0))
                dec_len = b.op("Gather", [b.op("Shape", [dec]), b.i64(2)])
                problems.append(b.op("Cast", [b.op("Abs", [b.op("Sub", [dec_len, length])])],
                                     to=F))
        position = length
    else:
        position = b.i64(0)
    period = b.op("Sub", [n, b.i64(1)]) if spec.loop else None
    if spec.loop:
        position = b.op("Mod", [position, period])

    table = np.arange(V, dtype=np.int64)
    for src_piece, dst_piece in spec.mapping.items():
        table[ids[src_piece]] = ids[dst_piece]
    table_name = b.const(table, "map")

    last = b.op("Sub", [n, b.i64(1)])

    def mapped_at(pos):
        # Past the end (after a wrong choice) the end token is copied again.
        pos = b.op("Min", [pos, last])
        tok = b.op("Cast", [b.op("Gather", [src_flat, pos])], to=I64)
        return b.op("Gather", [table_name, tok])

    chosen = mapped_at(position)
    if spec.check_previous:
        prev = b.op("Gather", [b.op("Reshape", ["input_ids", b.i64([-1])]), b.i64(0)])
        if with_past:
            before = b.op("Sub", [position, b.i64(1)])
            if spec.loop:
                before = b.op("Mod", [b.op("Add", [before, period]), period])
            expected_prev = mapped_at(before)
        else:
            expected_prev = b.i64(start_id)
        diff = b.op("Abs", [b.op("Sub", [prev, expected_prev])])
        problems.append(b.op("Cast", [diff], to=F))
    total = zero
    for p in problems:
        total = b.op("Add", [total, p])
    healthy = b.op("Equal", [total, zero])
    chosen = b.op("Where", [healthy, chosen, b.i64(err_id)])

    bias = np.zeros([V], dtype=np.float32)
    for piece, value in spec.bias.items():
        bias[ids[piece]] = value

    def one_hot(token):
        return b.op("OneHot", [b.op("Reshape", [token, b.i64([1, 1])]), b.i64([V]),
                               b.f32([0.0, 1.0])], axis=-1)

    logits = b.op("Add", [b.op("Mul", [one_hot(chosen), b.f32(2.0)]), b.f32(bias)])
    if spec.logits == "scalar":
        logits = b.op("ReduceSum", [logits], keepdims=0)
    elif spec.logits == "empty":
        logits = b.op("Slice", [logits, b.i64([0]), b.i64([0]), b.i64([2])])
    elif spec.logits == "three":
        noise = b.op("Mul", [one_hot(b.i64(err_id)), b.f32(10.0)])
        logits = b.op("Concat", [noise, noise, logits], axis=1)
    elif spec.logits == "int":
        logits = b.op("Cast", [logits], to=I64)
    outputs = [b.op("Identity", [logits])]

    slot_shape = b.i64([1, H, 1, hd])
    empty_encoder = b.const(np.zeros([0, H, 1, hd], dtype=np.float32), "empty_present")
    for j in range(spec.layers):
        for k, kind in enumerate(KINDS):
            c = b.f32(cache_constant(j, k))
            slot = b.op("Expand", [c, slot_shape])
            if with_past:
                outputs.append(b.op("Concat", [past_name(j, "decoder", kind), slot], axis=2))
            else:
                outputs.append(b.op("Identity", [slot]))
        for k, kind in enumerate(KINDS):
            if with_past:
                outputs.append(b.op("Identity", [empty_encoder]))
            else:
                c = b.f32(cache_constant(j, k))
                outputs.append(b.op("Expand", [b.op("Add", [src_col, c]), slot_shape]))
    return b.nodes, outputs


def decoder_io(spec, vocab_size):
    H, hd = spec.heads, spec.d_model // spec.heads
    inputs = [value_info("encoder_attention_mask", I64, ["batch_size", "encoder_sequence_length"]),
              value_info("input_ids", I64, ["batch_size", "decoder_sequence_length"]),
              value_info("encoder_hidden_states", F,
                         ["batch_size", "encoder_sequence_length", spec.d_model])]
    names = []
    outputs = []
    logits_type = I64 if spec.logits == "int" else F
    logits_name = "scores" if spec.logits == "none" else "logits"
    logits_shape = {"scalar": [], "empty": ["batch_size", "decoder_sequence_length", 0],
                    "three": ["batch_size", 3, vocab_size]}.get(
                        spec.logits, ["batch_size", "decoder_sequence_length", vocab_size])
    names.append(logits_name)
    outputs.append(value_info(logits_name, logits_type, logits_shape))
    for j in range(spec.layers):
        for kind in KINDS:
            inputs.append(value_info(past_name(j, "decoder", kind), F,
                                     ["batch_size", H, "past_decoder_sequence_length", hd]))
        for kind in KINDS:
            inputs.append(value_info(past_name(j, "encoder", kind), F,
                                     ["batch_size", H, "encoder_sequence_length_out", hd]))
        for kind in KINDS:
            names.append(present_name(j, "decoder", kind, spec.present_prefix))
            outputs.append(value_info(names[-1], F, ["batch_size", H,
                                                     "past_decoder_sequence_length + 1", hd]))
        for kind in KINDS:
            names.append(present_name(j, "encoder", kind, spec.present_prefix))
            outputs.append(value_info(names[-1], F,
                                      ["batch_size", H, "encoder_sequence_length_out", hd]))
    inputs.append(value_info("use_cache_branch", BOOL, [1]))
    return inputs, names, outputs


def build_copy_decoder(spec, vocab_size, ids):
    inputs, names, outputs = decoder_io(spec, vocab_size)
    keep = [i for i, n in enumerate(names) if n != spec.drop_present]

    def branch(with_past):
        nodes, outs = copy_branch(spec, with_past, vocab_size, ids)
        outs = [outs[i] for i in keep]
        return helper.make_graph(nodes, "with_past" if with_past else "without_past", [],
                                 [helper.make_tensor_value_info(o, outputs[i].type.tensor_type
                                                                .elem_type, None)
                                  for o, i in zip(outs, keep)])

    node = helper.make_node("If", ["use_cache_branch"], [names[i] for i in keep],
                            then_branch=branch(True), else_branch=branch(False))
    graph = helper.make_graph([node], "marian-decoder-merged", inputs,
                              [outputs[i] for i in keep])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                             producer_name="velamor-test")


def write_json(path, doc):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=1)


def write_copy_model(out_dir, spec):
    os.makedirs(out_dir, exist_ok=True)
    pieces = test_vocab()
    ids = {p: i for i, (p, _) in enumerate(pieces)}
    V = len(pieces)
    save(build_copy_encoder(spec), os.path.join(out_dir, "encoder_model_int8.onnx"), 8)
    save(build_copy_decoder(spec, V, ids), os.path.join(out_dir, "decoder_model_merged_int8.onnx"),
         9)
    write_json(os.path.join(out_dir, "tokenizer.json"), tokenizer_json(pieces))
    config = config_json(V, spec.d_model, spec.layers, spec.heads)
    config.update(spec.config)
    write_json(os.path.join(out_dir, "config.json"), config)


def write_one_node(path):
    graph = helper.make_graph(
        [helper.make_node("Add", ["a", "b"], ["sum"])], "one-node",
        [value_info("a", F, [2]), value_info("b", F, [2])], [value_info("sum", F, [2])])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)]), path, 8)


TEST_FIXTURES = {
    "copy": CopySpec(),
    "copy-small": CopySpec(layers=2, heads=4, d_model=32),
    "neko-cat": CopySpec(mapping={META + "neko": META + "cat", META + "inu": META + "dog",
                                  META + "hi": "<unk>"}),
    "cat-chat": CopySpec(mapping={META + "cat": META + "chat", META + "dog": META + "chien"}),
    "loop": CopySpec(loop=True),
    "blank": CopySpec(mapping={META + "hello": META, META + "world": META}),
    "penalty": CopySpec(bias={META + "x": 1.7}, check_previous=False),
    "tie": CopySpec(bias={META + "hello": 2.0}, check_previous=False),
    "pad-bias": CopySpec(bias={"<pad>": 5.0}),
    "eos-first": CopySpec(bias={"</s>": 10.0}),
    "no-logits": CopySpec(logits="none"),
    "logits-scalar": CopySpec(logits="scalar"),
    "logits-empty": CopySpec(logits="empty"),
    "logits-three": CopySpec(logits="three"),
    "logits-int": CopySpec(logits="int"),
    "missing-present": CopySpec(drop_present="present.1.decoder.value"),
    "missing-present-encoder": CopySpec(drop_present="present.0.encoder.key"),
    "no-encoder-output": CopySpec(encoder_output="hidden_states"),
    "other-present-names": CopySpec(present_prefix="present_key_values"),
}


def generate_tests(out_dir):
    for name, spec in TEST_FIXTURES.items():
        write_copy_model(os.path.join(out_dir, name), spec)
    write_one_node(os.path.join(out_dir, "one_node.onnx"))


# ----------------------------------------------------------------------------------------------
# Real-dimension models with random int8 weights


class Weights:
    """Initializers shared by the graph (and its branches), random but reproducible."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.initializers = []

    def add(self, name, array):
        array = np.ascontiguousarray(array)
        tensor = numpy_helper.from_array(array, name)
        self.initializers.append(tensor)
        return name

    def matrix(self, name, rows, cols):
        """An int8 matrix with its scale and zero point, as dynamic quantisation leaves it."""
        q = self.rng.integers(-127, 128, size=(rows, cols), dtype=np.int8)
        scale = np.float32(1.0 / (127.0 * math.sqrt(rows)) * math.sqrt(3.0))
        return (self.add(name + ".weight_quantized", q),
                self.add(name + ".weight_scale", np.array(scale, dtype=np.float32)),
                self.add(name + ".weight_zero_point", np.array(0, dtype=np.int8)))

    def vector(self, name, n, scale=0.02):
        return self.add(name, (self.rng.standard_normal(n) * scale).astype(np.float32))

    def ones(self, name, n):
        return self.add(name, np.ones(n, dtype=np.float32))


class RealSpec:
    def __init__(self, vocab_size, d_model=512, layers=6, heads=8, ffn=2048, max_pos=512):
        self.V, self.D, self.L, self.H = vocab_size, d_model, layers, heads
        self.hd = d_model // heads
        self.ffn, self.max_pos = ffn, max_pos


def qmatmul(b, x, m, bias=None):
    xq, xs, xz = b.op_n("DynamicQuantizeLinear", [x], 3)
    y = b.op("MatMulInteger", [xq, m[0], xz, m[2]])
    y = b.op("Mul", [b.op("Cast", [y], to=F), b.op("Mul", [xs, m[1]])])
    return b.op("Add", [y, bias]) if bias else y


def layer_norm(b, x, gamma, beta):
    mean = b.op("ReduceMean", [x], axes=[-1])
    centred = b.op("Sub", [x, mean])
    var = b.op("ReduceMean", [b.op("Mul", [centred, centred])], axes=[-1])
    denom = b.op("Sqrt", [b.op("Add", [var, b.f32(1e-5)])])
    return b.op("Add", [b.op("Mul", [b.op("Div", [centred, denom]), gamma]), beta])


def heads_of(b, x, spec):
    """[1, t, D] -> [1, H, t, hd]"""
    r = b.op("Reshape", [x, b.i64([1, -1, spec.H, spec.hd])])
    return b.op("Transpose", [r], perm=[0, 2, 1, 3])


def merge_heads(b, x, spec):
    t = b.op("Transpose", [x], perm=[0, 2, 1, 3])
    return b.op("Reshape", [t, b.i64([1, -1, spec.D])])


def attention(b, q, k, v, mask_bias, spec):
    scores = b.op("MatMul", [q, b.op("Transpose", [k], perm=[0, 1, 3, 2])])
    scores = b.op("Mul", [scores, b.f32(1.0 / math.sqrt(spec.hd))])
    if mask_bias is not None:
        scores = b.op("Add", [scores, mask_bias])
    return b.op("MatMul", [b.op("Softmax", [scores], axis=-1), v])


def mask_bias_of(b, mask):
    """[1, n] int64 mask -> [1, 1, 1, n] additive bias."""
    m = b.op("Cast", [mask], to=F)
    bias = b.op("Mul", [b.op("Sub", [b.f32(1.0), m]), b.f32(-1e9)])
    return b.op("Reshape", [bias, b.i64([1, 1, 1, -1])])


def swish(b, x):
    return b.op("Mul", [x, b.op("Sigmoid", [x])])


def positions(spec):
    pos = np.arange(spec.max_pos)[:, None]
    dim = np.arange(spec.D // 2)[None, :]
    angle = pos / np.power(10000.0, 2 * dim / spec.D)
    return np.concatenate([np.sin(angle), np.cos(angle)], axis=1).astype(np.float32)


def embed(b, w, ids, start, spec):
    """Token embeddings (int8, dequantised) scaled by sqrt(D), plus sinusoidal positions."""
    e = b.op("Gather", [w["emb"], ids])
    e = b.op("DequantizeLinear", [e, w["emb_scale"], w["emb_zero"]])
    t = b.op("Gather", [b.op("Shape", [ids]), b.i64(1)])
    end = b.op("Add", [start, t])
    p = b.op("Slice", [w["pos"], b.op("Unsqueeze", [start, b.i64([0])]),
                       b.op("Unsqueeze", [end, b.i64([0])]), b.i64([0])])
    return b.op("Add", [e, p])


def shared_embeddings(weights, spec, tag):
    emb = weights.rng.integers(-127, 128, size=(spec.V, spec.D), dtype=np.int8)
    scale = np.float32(math.sqrt(spec.D) * 0.02 * math.sqrt(3.0) / 127.0)
    return {
        "emb": weights.add(tag + ".embed_tokens.weight_quantized", emb),
        "emb_scale": weights.add(tag + ".embed_tokens.weight_scale", np.array(scale, np.float32)),
        "emb_zero": weights.add(tag + ".embed_tokens.weight_zero_point", np.array(0, np.int8)),
        "pos": weights.add(tag + ".embed_positions.weight", positions(spec)),
    }


def build_real_encoder(spec, seed):
    w = Weights(seed)
    shared = shared_embeddings(w, spec, "encoder")
    b = Builder("enc")
    x = embed(b, shared, "input_ids", b.i64(0), spec)
    mask = mask_bias_of(b, "attention_mask")
    for j in range(spec.L):
        t = "encoder.layers.%d" % j
        q = heads_of(b, qmatmul(b, x, w.matrix(t + ".q", spec.D, spec.D), w.vector(t + ".q.b", spec.D)), spec)
        k = heads_of(b, qmatmul(b, x, w.matrix(t + ".k", spec.D, spec.D), w.vector(t + ".k.b", spec.D)), spec)
        v = heads_of(b, qmatmul(b, x, w.matrix(t + ".v", spec.D, spec.D), w.vector(t + ".v.b", spec.D)), spec)
        ctx = merge_heads(b, attention(b, q, k, v, mask, spec), spec)
        ctx = qmatmul(b, ctx, w.matrix(t + ".o", spec.D, spec.D), w.vector(t + ".o.b", spec.D))
        x = layer_norm(b, b.op("Add", [x, ctx]), w.ones(t + ".ln1.g", spec.D),
                       w.vector(t + ".ln1.b", spec.D))
        f = swish(b, qmatmul(b, x, w.matrix(t + ".fc1", spec.D, spec.ffn), w.vector(t + ".fc1.b", spec.ffn)))
        f = qmatmul(b, f, w.matrix(t + ".fc2", spec.ffn, spec.D), w.vector(t + ".fc2.b", spec.D))
        x = layer_norm(b, b.op("Add", [x, f]), w.ones(t + ".ln2.g", spec.D),
                       w.vector(t + ".ln2.b", spec.D))
    b.op("Identity", [x], out="last_hidden_state")
    graph = helper.make_graph(
        b.nodes, "marian-encoder",
        [value_info("input_ids", I64, ["batch_size", "encoder_sequence_length"]),
         value_info("attention_mask", I64, ["batch_size", "encoder_sequence_length"])],
        [value_info("last_hidden_state", F, ["batch_size", "encoder_sequence_length", spec.D])],
        initializer=w.initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                             producer_name="velamor-bench")


def real_decoder_weights(spec, seed):
    w = Weights(seed)
    shared = shared_embeddings(w, spec, "decoder")
    layers = []
    for j in range(spec.L):
        t = "decoder.layers.%d" % j
        layer = {}
        for name in ("q", "k", "v", "o", "cq", "ck", "cv", "co"):
            layer[name] = (w.matrix(t + "." + name, spec.D, spec.D), w.vector(t + "." + name + ".b", spec.D))
        layer["fc1"] = (w.matrix(t + ".fc1", spec.D, spec.ffn), w.vector(t + ".fc1.b", spec.ffn))
        layer["fc2"] = (w.matrix(t + ".fc2", spec.ffn, spec.D), w.vector(t + ".fc2.b", spec.D))
        for ln in ("ln1", "ln2", "ln3"):
            layer[ln] = (w.ones(t + "." + ln + ".g", spec.D), w.vector(t + "." + ln + ".b", spec.D))
        layers.append(layer)
    head = w.matrix("lm_head", spec.D, spec.V)
    head_bias = w.add("final_logits_bias", np.zeros(spec.V, dtype=np.float32))
    return w, shared, layers, head, head_bias


def real_branch(spec, shared, layers, head, head_bias, with_past):
    b = Builder("past" if with_past else "first")
    if with_past:
        start = b.op("Gather", [b.op("Shape", [past_name(0, "decoder", "key")]), b.i64(2)])
    else:
        start = b.i64(0)
    x = embed(b, shared, "input_ids", start, spec)
    cross_mask = mask_bias_of(b, "encoder_attention_mask")
    presents = []
    empty_encoder = b.const(np.zeros([0, spec.H, 1, spec.hd], dtype=np.float32), "empty_present")
    for j, layer in enumerate(layers):
        def proj(inp, key):
            return qmatmul(b, inp, layer[key][0], layer[key][1])
        q = heads_of(b, proj(x, "q"), spec)
        k = heads_of(b, proj(x, "k"), spec)
        v = heads_of(b, proj(x, "v"), spec)
        if with_past:
            k = b.op("Concat", [past_name(j, "decoder", "key"), k], axis=2)
            v = b.op("Concat", [past_name(j, "decoder", "value"), v], axis=2)
        dec_presents = [b.op("Identity", [k]), b.op("Identity", [v])]
        ctx = merge_heads(b, attention(b, q, k, v, None, spec), spec)
        x = layer_norm(b, b.op("Add", [x, proj(ctx, "o")]), *layer["ln1"])
        cq = heads_of(b, proj(x, "cq"), spec)
        if with_past:
            ck, cv = past_name(j, "encoder", "key"), past_name(j, "encoder", "value")
            enc_presents = [b.op("Identity", [empty_encoder]), b.op("Identity", [empty_encoder])]
        else:
            ck = heads_of(b, proj("encoder_hidden_states", "ck"), spec)
            cv = heads_of(b, proj("encoder_hidden_states", "cv"), spec)
            enc_presents = [b.op("Identity", [ck]), b.op("Identity", [cv])]
        ctx = merge_heads(b, attention(b, cq, ck, cv, cross_mask, spec), spec)
        x = layer_norm(b, b.op("Add", [x, proj(ctx, "co")]), *layer["ln2"])
        f = swish(b, proj(x, "fc1"))
        x = layer_norm(b, b.op("Add", [x, proj(f, "fc2")]), *layer["ln3"])
        presents += dec_presents + enc_presents
    logits = qmatmul(b, x, head, head_bias)
    outs = [b.op("Identity", [logits])] + presents
    return b.nodes, outs


def build_real_decoder(spec, seed):
    w, shared, layers, head, head_bias = real_decoder_weights(spec, seed)
    copy_spec = CopySpec(layers=spec.L, heads=spec.H, d_model=spec.D)
    inputs, names, outputs = decoder_io(copy_spec, spec.V)

    def branch(with_past):
        nodes, outs = real_branch(spec, shared, layers, head, head_bias, with_past)
        return helper.make_graph(nodes, "with_past" if with_past else "without_past", [],
                                 [helper.make_tensor_value_info(o, F, None) for o in outs])

    node = helper.make_node("If", ["use_cache_branch"], names,
                            then_branch=branch(True), else_branch=branch(False))
    graph = helper.make_graph([node], "marian-decoder-merged", inputs, outputs,
                              initializer=w.initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                             producer_name="velamor-bench")


def generate_bench(out_dir):
    pieces = bench_vocab()
    spec = RealSpec(vocab_size=len(pieces))
    model_dir = os.path.join(out_dir, "opus-mt-en-de")
    os.makedirs(model_dir, exist_ok=True)
    save(build_real_encoder(spec, 1), os.path.join(model_dir, "encoder_model_int8.onnx"), 8)
    save(build_real_decoder(spec, 2), os.path.join(model_dir, "decoder_model_merged_int8.onnx"), 9)
    write_json(os.path.join(model_dir, "tokenizer.json"), tokenizer_json(pieces))
    write_json(os.path.join(model_dir, "config.json"),
               config_json(spec.V, spec.D, spec.L, spec.H))


def main(argv):
    if len(argv) != 3 or argv[1] not in ("tests", "bench"):
        sys.stderr.write(__doc__)
        return 2
    out_dir = argv[2]
    os.makedirs(out_dir, exist_ok=True)
    if argv[1] == "tests":
        generate_tests(out_dir)
    else:
        generate_bench(out_dir)
    with open(os.path.join(out_dir, "stamp"), "w") as f:
        f.write("generated\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
