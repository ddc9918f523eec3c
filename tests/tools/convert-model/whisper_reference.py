#!/usr/bin/env python3
"""Tiny random speech checkpoints and a plain numpy forward pass to check the C++ networks by.

    whisper_reference.py checkpoint FOLDER [--seed N] [--width D] [--layers L] [--heads H]
                                           [--vocabulary V] [--alignment-heads l:h,...]
                                           [--embedding-scale S]
    whisper_reference.py reference FOLDER OUT [--seed N] [--steps N] [--half] [--mel FILE]

`checkpoint` writes config.json, model.safetensors (float32), generation_config.json and a
placeholder tokenizer.json. `reference` reads that checkpoint back, makes a random log-mel input,
runs the encoder and the decoder over the forced start tokens followed by greedy tokens, and
writes every intermediate the C++ side is compared on to OUT (safetensors, float32). With --half
the values the engine stores in half precision (mel input, encoder output, cached keys and
values of earlier positions) are rounded to float16 where the engine would round them. With
--mel the log-mel input is the "mel" tensor of FILE (safetensors, 80 x 3000 values) instead, so
both sides decode the same features; greedy decoding then also ends at the end-of-text token.

Everything is computed in float64 from the textbook definitions; nothing here mirrors the C++.
"""
import argparse
import json
import math
import os
import struct
import sys

# One BLAS thread: the products here are small, and parallel test runs share the machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402  (after the thread settings, which it reads on import)

START_TOKENS = [50258, 50259, 50359, 50363]  # start of transcript, English, transcribe, no timestamps
END_OF_TEXT = 50257
START_OF_PREVIOUS = 50361
MEL_BINS = 80
FRAMES = 1500
TEXT_POSITIONS = 448


# ---- safetensors -------------------------------------------------------------------------
def save_tensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, array in tensors.items():
        array = np.ascontiguousarray(array, dtype="<f4")
        raw = array.tobytes()
        header[name] = {"dtype": "F32", "shape": list(array.shape),
                        "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for raw in blobs:
            out.write(raw)


def load_tensors(path):
    with open(path, "rb") as source:
        data = source.read()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    body = data[8 + length:]
    kinds = {"F32": "<f4", "F16": "<f2"}
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        tensors[name] = np.frombuffer(body[begin:end], dtype=kinds[entry["dtype"]]).reshape(
            entry["shape"]).astype(np.float64)
    return tensors


# ---- checkpoint --------------------------------------------------------------------------
def sinusoid_table(length, channels):
    increment = math.log(10000) / (channels // 2 - 1)
    timescales = np.exp(-increment * np.arange(channels // 2))
    angles = np.arange(length)[:, None] * timescales[None, :]
    return np.concatenate([np.sin(angles), np.cos(angles)], axis=1)


def make_checkpoint(args):
    rng = np.random.default_rng(args.seed)
    d, layers, vocabulary = args.width, args.layers, args.vocabulary
    tensors = {}

    def dense(name, fan_in, fan_out, bias=True):
        tensors[name + ".weight"] = rng.normal(0, 1 / math.sqrt(fan_in), (fan_out, fan_in))
        if bias:
            tensors[name + ".bias"] = rng.normal(0, 0.1, fan_out)

    def norm(name):
        tensors[name + ".weight"] = 1 + rng.normal(0, 0.1, d)
        tensors[name + ".bias"] = rng.normal(0, 0.1, d)

    def attention(name):
        dense(name + ".q_proj", d, d)
        dense(name + ".k_proj", d, d, bias=False)
        dense(name + ".v_proj", d, d)
        dense(name + ".out_proj", d, d)

    def mlp(prefix):
        norm(prefix + "final_layer_norm")
        dense(prefix + "fc1", d, 4 * d)
        dense(prefix + "fc2", 4 * d, d)

    e = "model.encoder."
    tensors[e + "conv1.weight"] = rng.normal(0, 1 / math.sqrt(3 * MEL_BINS), (d, MEL_BINS, 3))
    tensors[e + "conv1.bias"] = rng.normal(0, 0.1, d)
    tensors[e + "conv2.weight"] = rng.normal(0, 1 / math.sqrt(3 * d), (d, d, 3))
    tensors[e + "conv2.bias"] = rng.normal(0, 0.1, d)
    tensors[e + "embed_positions.weight"] = sinusoid_table(FRAMES, d)
    for layer in range(layers):
        prefix = f"{e}layers.{layer}."
        norm(prefix + "self_attn_layer_norm")
        attention(prefix + "self_attn")
        mlp(prefix)
    norm(e + "layer_norm")

    t = "model.decoder."
    tensors[t + "embed_tokens.weight"] = rng.normal(0, args.embedding_scale, (vocabulary, d))
    tensors[t + "embed_positions.weight"] = rng.normal(0, 0.3, (TEXT_POSITIONS, d))
    for layer in range(layers):
        prefix = f"{t}layers.{layer}."
        norm(prefix + "self_attn_layer_norm")
        attention(prefix + "self_attn")
        norm(prefix + "encoder_attn_layer_norm")
        attention(prefix + "encoder_attn")
        mlp(prefix)
    norm(t + "layer_norm")
    tensors["proj_out.weight"] = tensors[t + "embed_tokens.weight"]

    os.makedirs(args.folder, exist_ok=True)
    save_tensors(os.path.join(args.folder, "model.safetensors"), tensors)
    config = {"d_model": d, "encoder_layers": layers, "decoder_layers": layers,
              "encoder_attention_heads": args.heads, "decoder_attention_heads": args.heads,
              "num_mel_bins": MEL_BINS, "vocab_size": vocabulary,
              "max_source_positions": FRAMES, "max_target_positions": TEXT_POSITIONS}
    with open(os.path.join(args.folder, "config.json"), "w") as out:
        json.dump(config, out)
    generation = {"decoder_start_token_id": 50258}
    if args.alignment_heads:
        generation["alignment_heads"] = [[int(x) for x in pair.split(":")]
                                         for pair in args.alignment_heads.split(",")]
    with open(os.path.join(args.folder, "generation_config.json"), "w") as out:
        json.dump(generation, out)
    with open(os.path.join(args.folder, "tokenizer.json"), "w") as out:
        json.dump({"model": {"type": "BPE"}}, out)


# ---- forward pass ------------------------------------------------------------------------
def layer_norm(x, w, prefix):
    mean = x.mean(axis=-1, keepdims=True)
    variance = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(variance + 1e-5) * w[prefix + ".weight"] + w[prefix + ".bias"]


def gelu(x):
    erf = np.vectorize(math.erf)
    return 0.5 * x * (1 + erf(x / math.sqrt(2)))


def project(x, w, prefix):
    y = x @ w[prefix + ".weight"].T
    if prefix + ".bias" in w:
        y = y + w[prefix + ".bias"]
    return y


def conv1d(x, weight, bias, stride):
    """x: (channels, time); weight: (out, in, 3); padding 1."""
    padded = np.pad(x, ((0, 0), (1, 1)))
    steps = (x.shape[1] - 1) // stride + 1
    out = np.empty((weight.shape[0], steps))
    for t in range(steps):
        out[:, t] = np.einsum("oik,ik->o", weight, padded[:, t * stride:t * stride + 3])
    return out + bias[:, None]


def split_heads(x, heads):
    n, d = x.shape
    return x.reshape(n, heads, d // heads).transpose(1, 0, 2)  # (heads, n, dh)


def softmax(scores):
    scores = scores - scores.max(axis=-1, keepdims=True)
    e = np.exp(scores)
    return e / e.sum(axis=-1, keepdims=True)


def attend(q, k, v, heads, mask=None):
    dh = q.shape[1] // heads
    scale = dh ** -0.25
    qh, kh, vh = split_heads(q * scale, heads), split_heads(k * scale, heads), split_heads(v, heads)
    scores = qh @ kh.transpose(0, 2, 1)
    if mask is not None:
        scores = scores + mask
    weights = softmax(scores)
    out = (weights @ vh).transpose(1, 0, 2).reshape(q.shape)
    return out, weights


def encoder(mel, w, layers, heads):
    x = gelu(conv1d(mel, w["conv1.weight"], w["conv1.bias"], 1))
    x = gelu(conv1d(x, w["conv2.weight"], w["conv2.bias"], 2)).T  # (frames, d)
    x = x + w["embed_positions.weight"][:x.shape[0]]
    for layer in range(layers):
        p = f"layers.{layer}."
        h = layer_norm(x, w, p + "self_attn_layer_norm")
        a, _ = attend(project(h, w, p + "self_attn.q_proj"), project(h, w, p + "self_attn.k_proj"),
                      project(h, w, p + "self_attn.v_proj"), heads)
        x = x + project(a, w, p + "self_attn.out_proj")
        h = layer_norm(x, w, p + "final_layer_norm")
        x = x + project(gelu(project(h, w, p + "fc1")), w, p + "fc2")
    return layer_norm(x, w, "layer_norm")


def to_half(x):
    return x.astype(np.float16).astype(np.float64)


def causal_self_attention(q, k, v, heads, half):
    """Every row attends to itself and the rows before it. With `half`, earlier rows come from
    a half-precision cache while each row's own key and value are used as computed."""
    n, d = q.shape
    dh = d // heads
    out = np.zeros_like(q)
    for p in range(n):
        keys = np.vstack([to_half(k[:p]) if half else k[:p], k[p:p + 1]])
        values = np.vstack([to_half(v[:p]) if half else v[:p], v[p:p + 1]])
        for h in range(heads):
            cols = slice(h * dh, (h + 1) * dh)
            weights = softmax(keys[:, cols] @ q[p, cols] / math.sqrt(dh))
            out[p, cols] = weights @ values[:, cols]
    return out


def decoder(tokens, audio, w, layers, heads, alignment_heads, half):
    n = len(tokens)
    x = w["embed_tokens.weight"][tokens] + w["embed_positions.weight"][:n]
    keys, values, alignment = [], [], np.zeros((n, audio.shape[0]))
    for layer in range(layers):
        p = f"layers.{layer}."
        h = layer_norm(x, w, p + "self_attn_layer_norm")
        q = project(h, w, p + "self_attn.q_proj")
        k = project(h, w, p + "self_attn.k_proj")
        v = project(h, w, p + "self_attn.v_proj")
        keys.append(k)
        values.append(v)
        a = causal_self_attention(q, k, v, heads, half)
        x = x + project(a, w, p + "self_attn.out_proj")
        h = layer_norm(x, w, p + "encoder_attn_layer_norm")
        a, cross = attend(project(h, w, p + "encoder_attn.q_proj"),
                          project(audio, w, p + "encoder_attn.k_proj"),
                          project(audio, w, p + "encoder_attn.v_proj"), heads)
        for head in range(heads):
            if (layer, head) in alignment_heads:
                alignment += cross[head]
        x = x + project(a, w, p + "encoder_attn.out_proj")
        h = layer_norm(x, w, p + "final_layer_norm")
        x = x + project(gelu(project(h, w, p + "fc1")), w, p + "fc2")
    logits = layer_norm(x, w, "layer_norm") @ w["embed_tokens.weight"].T
    # Per step: every layer's key (and value) row, layer after layer.
    key_rows = np.concatenate(keys, axis=1)
    value_rows = np.concatenate(values, axis=1)
    return logits, key_rows, value_rows, alignment / len(alignment_heads)


def make_reference(args):
    half = args.half
    with open(os.path.join(args.folder, "config.json")) as source:
        config = json.load(source)
    with open(os.path.join(args.folder, "generation_config.json")) as source:
        generation = json.load(source)
    layers, heads = config["decoder_layers"], config["decoder_attention_heads"]
    if "alignment_heads" in generation:
        alignment_heads = {tuple(pair) for pair in generation["alignment_heads"]}
    else:
        alignment_heads = {(l, h) for l in range(layers // 2, layers) for h in range(heads)}
    tensors = load_tensors(os.path.join(args.folder, "model.safetensors"))
    enc = {k[len("model.encoder."):]: v for k, v in tensors.items() if k.startswith("model.encoder.")}
    dec = {k[len("model.decoder."):]: v for k, v in tensors.items() if k.startswith("model.decoder.")}

    if args.mel:
        mel = load_tensors(args.mel)["mel"].reshape(config["num_mel_bins"], 2 * FRAMES)
    else:
        rng = np.random.default_rng(args.seed + 1000)
        mel = np.clip(rng.normal(0.2, 0.5, (config["num_mel_bins"], 2 * FRAMES)), -1.5, 2.0)
    if half:
        mel = to_half(mel)
    audio = encoder(mel, enc, config["encoder_layers"], config["encoder_attention_heads"])
    decoder_audio = to_half(audio) if half else audio

    # A previous-text prompt goes before the start tokens, as the engine forces it.
    prompt = [int(token) for token in args.prompt.split(",") if token]
    tokens = ([START_OF_PREVIOUS] + prompt if args.prompt else []) + list(START_TOKENS)
    while len(tokens) < args.steps:
        logits, _, _, _ = decoder(tokens, decoder_audio, dec, layers, heads, alignment_heads, half)
        tokens.append(int(np.argmax(logits[-1])))
        if args.mel and tokens[-1] == END_OF_TEXT:
            break
    logits, key_rows, value_rows, alignment = decoder(tokens, decoder_audio, dec, layers, heads,
                                                      alignment_heads, half)
    save_tensors(args.out, {
        "mel": mel,                        # (bins, frames)
        "encoder": audio,                  # (frames, d)
        "tokens": np.array(tokens, dtype=np.float64),
        "logits": logits,                  # (steps, vocabulary)
        "key_updates": key_rows,           # (steps, layers * d)
        "value_updates": value_rows,
        "alignment": alignment,            # (steps, frames)
    })


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    checkpoint = commands.add_parser("checkpoint")
    checkpoint.add_argument("folder")
    checkpoint.add_argument("--seed", type=int, default=7)
    checkpoint.add_argument("--width", type=int, default=64)
    checkpoint.add_argument("--layers", type=int, default=2)
    checkpoint.add_argument("--heads", type=int, default=4)
    checkpoint.add_argument("--vocabulary", type=int, default=51865)
    checkpoint.add_argument("--alignment-heads", default="")
    checkpoint.add_argument("--embedding-scale", type=float, default=1.0)
    reference = commands.add_parser("reference")
    reference.add_argument("folder")
    reference.add_argument("out")
    reference.add_argument("--seed", type=int, default=7)
    reference.add_argument("--steps", type=int, default=8)
    reference.add_argument("--half", action="store_true")
    reference.add_argument("--mel", default="")
    reference.add_argument("--prompt", default="", help="previous-text tokens, comma-separated")
    args = parser.parse_args()
    if args.command == "checkpoint":
        make_checkpoint(args)
    else:
        make_reference(args)


if __name__ == "__main__":
    sys.exit(main())
