#!/usr/bin/python3
"""Trains the tiny speech model the engine's tests transcribe real speech with.

    tools/train-speech-fixture/train.py OUT [--work DIR] [--minutes N] [--seed N] [--resume]

Run by hand (never by the build): it needs Debian's python3-torch and python3-numpy, espeak-ng
and sox. It speaks the PHRASES below with many espeak-ng voices, speeds and pitches, keeps the
HELD_OUT voices out of training, and trains a network of the published speech-model
architecture (80 mel bins, full 51865-id vocabulary with the special tokens at their usual ids)
on the engine's log-mel features of each 30-second window. Targets come in both forms the engine
decodes, "<|startoftranscript|><|en|><|transcribe|><|notimestamps|> text<|endoftext|>" and
"... <|transcribe|><|0.00|> text<|t|><|endoftext|>"; the language token is learned, and some
examples carry a "<|startofprev|>" dictionary prompt the text must not depend on.

OUT receives:
    checkpoint/   config.json, model.safetensors (float16), generation_config.json,
                  tokenizer.json, tokenizer_config.json: the public checkpoint layout
    heldout/      one 16 kHz mono WAV per held-out utterance
    heldout.json  the phrases (the tokenizer's corpus), and per WAV its text and this script's
                  greedy decode of its features, decoded as the engine decodes (half-precision
                  values where the engine stores them, its timestamp rules)
--work keeps the spoken training audio between runs (default: a folder under /tmp), and the
network's state, saved every few steps; --resume goes on from that state for --minutes more (0: only
writes OUT).
"""
import argparse
import json
import math
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import time
import wave
from concurrent.futures import ThreadPoolExecutor

# On a shared machine OpenMP workers that spin while they wait make every small operation
# hundreds of times slower; large arrays that are returned to the system at every step are
# page-faulted in again at the next. Both are set before torch loads.
SETTINGS = {"OMP_WAIT_POLICY": "PASSIVE", "MALLOC_MMAP_THRESHOLD_": "33554432",
            "MALLOC_TRIM_THRESHOLD_": "17179869184", "MALLOC_TOP_PAD_": "268435456"}
if __name__ == "__main__" and any(os.environ.get(k) != v for k, v in SETTINGS.items()):
    os.execve(sys.executable, [sys.executable] + sys.argv, {**os.environ, **SETTINGS})

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

PHRASES = [
    "Hello world.",
    "Thank you very much.",
    "See you tomorrow.",
    "Good morning everyone.",
    "How are you today?",
    "Please send me the report.",
    "The meeting starts at noon.",
    "I will call you back later.",
    "Let's get started.",
    "Have a nice weekend.",
    "Can you hear me now?",
    "This is a test.",
    "Open the window please.",
    "We need more coffee.",
    "The weather is nice today.",
    "Talk to you soon.",
    "Happy birthday to you.",
    "What time is it?",
]

# Accents (espeak-ng languages) and voice variants. A voice is a variant; the held-out voices'
# variants are never heard in training, whatever the accent.
ACCENTS = ["en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-gb-x-gbclan", "en-gb-x-gbcwmd",
           "en-029", "en-us-nyc"]
VARIANTS = ["m1", "m2", "m4", "m5", "m6", "m7", "m8", "f1", "f3", "f5", "klatt", "klatt2",
            "klatt3", "klatt4", "adam", "Alex", "Alicia", "Andrea", "Andy", "Annie", "aunty",
            "belinda", "benjamin", "boris", "caleb", "david", "ed", "edward", "Gene", "Henrique",
            "Hugo", "iven", "iven2", "Jacky", "john", "Lee", "linda", "max", "Michael", "Mike",
            "norbert", "paul", "quincy", "rob", "robert", "steph", "steph2", "travis", "victor",
            "zac", "anika", "grandpa", "grandma", "shelby"]
HELD_OUT = [("en-us", "m3"), ("en-gb", "f4")]

# Dictionary entries for the prompts: the engine's prompt is the enabled preferred spellings
# joined by ", ".
PROMPT_WORDS = ["Quorvane", "Kubernetes", "PostgreSQL", "Anya", "Okonkwo", "GraphQL", "Nginx",
                "Siobhan", "Terraform", "McAllister", "Dvorak", "Grafana", "Xiaoming", "Redis",
                "TypeScript", "Rustacean", "Beaujolais", "Ngozi", "Wojciech", "Ansible",
                "OAuth", "Jupyter", "Kafka", "Zephyr", "Ljubljana", "Qatar", "Nakamura",
                "Fitzgerald", "Hyperion", "Lumen", "Protobuf", "Bitbucket", "Mertens", "Oaxaca",
                "WebAssembly", "Saoirse", "Tchaikovsky", "Yellowknife", "Zanzibar", "Brontë"]

SAMPLE_RATE = 16000
WINDOW = 480000
MEL_BINS = 80
FRAMES = 1500
TEXT_POSITIONS = 448
VOCABULARY = 51865
TEXT_VOCABULARY = 50257
MERGES = 400

LANGUAGES = ["en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar",
             "sv", "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu",
             "ta", "no", "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa",
             "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn",
             "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc",
             "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn",
             "mt", "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw",
             "su"]
END_OF_TEXT = 50257
START_OF_TRANSCRIPT = 50258
ENGLISH = 50259
TRANSLATE = 50358
TRANSCRIBE = 50359
START_OF_PREVIOUS = 50361
NO_TIMESTAMPS = 50363
TIME_BEGIN = 50364


# ---- tokenizer ---------------------------------------------------------------------------
# The repository's fixture tokenizer ("makeTokenizerJson" of the engine's test support, with the
# full vocabulary's special tokens), rebuilt here; the engine's tests check the two agree.
def byte_level_characters():
    printable = (list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) +
                 list(range(ord("®"), ord("ÿ") + 1)))
    mapping, extra = {}, 0
    for byte in range(256):
        if byte in printable:
            mapping[byte] = chr(byte)
        else:
            mapping[byte] = chr(256 + extra)
            extra += 1
    return mapping


BYTE_CHARACTER = byte_level_characters()


def special_tokens():
    added = ["<|endoftext|>", "<|startoftranscript|>"] + [f"<|{code}|>" for code in LANGUAGES]
    added += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
              "<|nospeech|>", "<|notimestamps|>"]
    added += [f"<|{step * 0.02:.2f}|>" for step in range(1501)]
    return added


def make_tokenizer(corpus, merge_count):
    """Answers (tokenizer.json document, merges as pairs, vocabulary)."""
    vocab, merges = {}, []
    for byte in range(256):
        vocab[BYTE_CHARACTER[byte]] = len(vocab)
    words = []
    for text in corpus:
        word = []
        for byte in text.encode():
            if byte == ord(" ") and word:
                words.append(word)
                word = []
            word.append(BYTE_CHARACTER[byte])
        if word:
            words.append(word)
    order = lambda pair: (pair[0].encode(), pair[1].encode())  # noqa: E731 (std::map's order)
    for _ in range(merge_count):
        counts = {}
        for word in words:
            for pair in zip(word, word[1:]):
                counts[pair] = counts.get(pair, 0) + 1
        best, best_count = None, 1
        for pair in sorted(counts, key=order):
            if counts[pair] > best_count:
                best, best_count = pair, counts[pair]
        if best is None:
            break
        left, right = best
        merges.append(best)
        if left + right not in vocab:
            vocab[left + right] = len(vocab)
        merged_words = []
        for word in words:
            merged, i = [], 0
            while i < len(word):
                if i + 1 < len(word) and word[i] == left and word[i + 1] == right:
                    merged.append(left + right)
                    i += 2
                else:
                    merged.append(word[i])
                    i += 1
            merged_words.append(merged)
        words = merged_words
    next_id = len(vocab)
    while next_id < TEXT_VOCABULARY:
        vocab[f"<filler{next_id}>"] = next_id
        next_id += 1
    added = []
    for content in special_tokens():
        added.append({"id": next_id, "content": content, "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": False, "special": True})
        next_id += 1
    assert next_id == VOCABULARY
    document = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                          "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None,
                  "continuing_subword_prefix": "", "end_of_word_suffix": "", "fuse_unk": False,
                  "vocab": vocab, "merges": [f"{a} {b}" for a, b in merges]},
    }
    return document, merges, vocab


# The byte-level pre-tokenizer's expression, for ASCII text (every text here is ASCII but the
# prompt words, whose letters count as letters below).
PRE_TOKENIZER = re.compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?[^\W\d_]+| ?\d+| ?[^\s\w]+|\s+(?!\S)|\s+|_+""")


class Tokenizer:
    def __init__(self, merges, vocab):
        self.ranks = {pair: rank for rank, pair in enumerate(merges)}
        self.vocab = vocab
        self.text_ids = sorted(vocab[token] for token in vocab if not token.startswith("<filler"))
        self.pieces = {i: token for token, i in vocab.items()}
        self.decoder = {c: b for b, c in BYTE_CHARACTER.items()}

    def encode(self, text):
        ids = []
        for piece in PRE_TOKENIZER.findall(text):
            symbols = [BYTE_CHARACTER[b] for b in piece.encode()]
            while len(symbols) > 1:
                ranked = [(self.ranks.get(pair, math.inf), i)
                          for i, pair in enumerate(zip(symbols, symbols[1:]))]
                rank, i = min(ranked)
                if rank == math.inf:
                    break
                symbols[i:i + 2] = [symbols[i] + symbols[i + 1]]
            ids += [self.vocab[s] for s in symbols]
        return ids

    def decode(self, ids):
        data = bytes(self.decoder[c] for i in ids if i < TEXT_VOCABULARY for c in self.pieces[i])
        return data.decode(errors="replace")


# ---- audio -------------------------------------------------------------------------------
def speak(text, voice, speed, pitch, path):
    """A 16 kHz mono 16-bit WAV of espeak-ng saying `text`."""
    with tempfile.NamedTemporaryFile(suffix=".wav") as raw:
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-w",
                        raw.name, text], check=True, capture_output=True)
        subprocess.run(["sox", raw.name, "-r", str(SAMPLE_RATE), "-c", "1", "-b", "16", path],
                       check=True, capture_output=True)


def read_wav(path):
    with wave.open(path) as source:
        assert source.getframerate() == SAMPLE_RATE and source.getnchannels() == 1
        data = np.frombuffer(source.readframes(source.getnframes()), dtype="<i2")
    return data.astype(np.float32) / 32768.0


# ---- log-mel features, as the engine's "logMelSpectrogram" model computes them -----------------
def hertz_to_mel(hertz):
    if hertz < 1000:
        return hertz / (200 / 3)
    return 1000 / (200 / 3) + math.log(hertz / 1000) / (math.log(6.4) / 27)


def mel_to_hertz(mel):
    if mel < 1000 / (200 / 3):
        return mel * (200 / 3)
    return 1000 * math.exp(math.log(6.4) / 27 * (mel - 1000 / (200 / 3)))


def mel_filters():
    low, high = hertz_to_mel(0), hertz_to_mel(8000)
    edges = [mel_to_hertz(low + (high - low) * i / (MEL_BINS + 1)) for i in range(MEL_BINS + 2)]
    filters = np.zeros((MEL_BINS, 201))
    hertz = np.arange(201) * SAMPLE_RATE / 400
    for m in range(MEL_BINS):
        left, centre, right = edges[m], edges[m + 1], edges[m + 2]
        rising = (hertz - left) / (centre - left)
        falling = (right - hertz) / (right - centre)
        filters[m] = np.maximum(0, np.minimum(rising, falling)) * 2 / (right - left)
    return torch.tensor(filters, dtype=torch.float32)


FILTERS = mel_filters()
HANN = torch.hann_window(400, periodic=True)


def log_mel(audio):
    """audio: (batch, 480000) float32 -> (batch, 80, 3000)."""
    spectrum = torch.stft(audio, 400, 160, window=HANN, center=True, pad_mode="reflect",
                          return_complex=True)[..., :-1]
    power = spectrum.real ** 2 + spectrum.imag ** 2
    mel = torch.log10(torch.clamp(FILTERS @ power, min=1e-10))
    floor = mel.amax(dim=(1, 2), keepdim=True) - 8.0
    return (torch.maximum(mel, floor) + 4.0) / 4.0


# ---- the network -------------------------------------------------------------------------
def sinusoids(length, channels):
    increment = math.log(10000) / (channels // 2 - 1)
    timescales = torch.exp(-increment * torch.arange(channels // 2, dtype=torch.float64))
    angles = torch.arange(length, dtype=torch.float64)[:, None] * timescales[None, :]
    return torch.cat([torch.sin(angles), torch.cos(angles)], dim=1).float()


class Attention(torch.nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.heads = heads
        self.q_proj = torch.nn.Linear(width, width)
        self.k_proj = torch.nn.Linear(width, width, bias=False)
        self.v_proj = torch.nn.Linear(width, width)
        self.out_proj = torch.nn.Linear(width, width)

    def split(self, x):
        b, n, d = x.shape
        return x.view(b, n, self.heads, d // self.heads).transpose(1, 2)

    @staticmethod
    def long_attention(qh, kh, vh, scale):
        """Attention of long sequences one example and head at a time: arrays of a few
        megabytes come from the heap and are reused, where larger ones would be mapped afresh
        (and page-faulted in) at every step. Answers (batch, positions, heads * head width)."""
        rows = []
        for example in range(qh.shape[0]):
            heads = []
            for head in range(qh.shape[1]):
                scores = (qh[example, head] @ kh[example, head].T) * scale
                heads.append(scores.softmax(-1) @ vh[example, head])
            rows.append(torch.cat(heads, -1))
        return torch.stack(rows)

    def forward(self, x, source=None, causal=False, half_cache=False):
        source = x if source is None else source
        q, k, v = self.q_proj(x), self.k_proj(source), self.v_proj(source)
        b, n, d = q.shape
        scale = (d // self.heads) ** -0.5
        qh, kh, vh = self.split(q), self.split(k), self.split(v)
        if half_cache:
            # The engine caches earlier positions' keys and values in half precision and uses
            # each position's own as computed.
            k16, v16 = kh.half().float(), vh.half().float()
            scores = qh @ k16.transpose(-1, -2)
            own = (qh * kh).sum(-1)
            eye = torch.eye(n, dtype=torch.bool)
            scores = torch.where(eye, own[..., :, None].expand_as(scores), scores) * scale
        elif not causal and b * n * k.shape[1] > 2 * 1500 * 1500:
            return self.out_proj(self.long_attention(qh, kh, vh, scale).reshape(b, n, d))
        else:
            scores = (qh @ kh.transpose(-1, -2)) * scale
        if causal:
            mask = torch.ones(n, n, dtype=torch.bool).triu(1)
            scores = scores.masked_fill(mask, float("-inf"))
        weights = scores.softmax(-1)
        if half_cache:
            out = weights @ v16
            diagonal = torch.diagonal(weights, dim1=-2, dim2=-1)[..., None]
            out = out + diagonal * (vh - v16)
        else:
            out = weights @ vh
        return self.out_proj(out.transpose(1, 2).reshape(b, n, d))


class EncoderLayer(torch.nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.self_attn_layer_norm = torch.nn.LayerNorm(width)
        self.self_attn = Attention(width, heads)
        self.final_layer_norm = torch.nn.LayerNorm(width)
        self.fc1 = torch.nn.Linear(width, 4 * width)
        self.fc2 = torch.nn.Linear(4 * width, width)

    def forward(self, x):
        x = x + self.self_attn(self.self_attn_layer_norm(x))
        return x + self.fc2(F.gelu(self.fc1(self.final_layer_norm(x))))


class DecoderLayer(torch.nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.self_attn_layer_norm = torch.nn.LayerNorm(width)
        self.self_attn = Attention(width, heads)
        self.encoder_attn_layer_norm = torch.nn.LayerNorm(width)
        self.encoder_attn = Attention(width, heads)
        self.final_layer_norm = torch.nn.LayerNorm(width)
        self.fc1 = torch.nn.Linear(width, 4 * width)
        self.fc2 = torch.nn.Linear(4 * width, width)

    def forward(self, x, audio, half_cache=False):
        x = x + self.self_attn(self.self_attn_layer_norm(x), causal=True, half_cache=half_cache)
        x = x + self.encoder_attn(self.encoder_attn_layer_norm(x), audio)
        return x + self.fc2(F.gelu(self.fc1(self.final_layer_norm(x))))


class Encoder(torch.nn.Module):
    def __init__(self, width, layers, heads):
        super().__init__()
        self.conv1 = torch.nn.Conv1d(MEL_BINS, width, 3, padding=1)
        self.conv2 = torch.nn.Conv1d(width, width, 3, stride=2, padding=1)
        self.register_buffer("embed_positions", sinusoids(FRAMES, width))
        self.layers = torch.nn.ModuleList(EncoderLayer(width, heads) for _ in range(layers))
        self.layer_norm = torch.nn.LayerNorm(width)

    def forward(self, mel):
        x = F.gelu(self.conv2(F.gelu(self.conv1(mel)))).transpose(1, 2)
        x = x + self.embed_positions[:x.shape[1]]
        for layer in self.layers:
            x = layer(x)
        return self.layer_norm(x)


class Decoder(torch.nn.Module):
    """The token embedding (also the output projection) has trainable rows only for the ids a
    text or special token uses; the fillers' rows stay zero, so their logits are exactly 0."""

    def __init__(self, width, layers, heads, used_ids):
        super().__init__()
        self.register_buffer("used_ids", torch.tensor(used_ids))
        compact = torch.full((VOCABULARY,), -1, dtype=torch.long)
        compact[self.used_ids] = torch.arange(len(used_ids))
        self.register_buffer("compact", compact)
        self.embed_used = torch.nn.Parameter(torch.randn(len(used_ids), width) * 0.02)
        self.embed_positions = torch.nn.Parameter(torch.randn(TEXT_POSITIONS, width) * 0.01)
        self.layers = torch.nn.ModuleList(DecoderLayer(width, heads) for _ in range(layers))
        self.layer_norm = torch.nn.LayerNorm(width)
        self.fillers = VOCABULARY - len(used_ids)

    def full_embedding(self):
        full = torch.zeros(VOCABULARY, self.embed_used.shape[1])
        return full.index_copy(0, self.used_ids, self.embed_used)

    def hidden(self, tokens, audio, half_cache=False):
        x = self.embed_used[self.compact[tokens]] + self.embed_positions[:tokens.shape[1]]
        for layer in self.layers:
            x = layer(x, audio, half_cache)
        return self.layer_norm(x)

    def loss(self, tokens, audio, targets, weights):
        """Cross-entropy over the whole vocabulary: the fillers' logits are 0."""
        logits = self.hidden(tokens, audio) @ self.embed_used.T
        filler_term = torch.full(logits.shape[:-1] + (1,), math.log(self.fillers))
        normaliser = torch.logsumexp(torch.cat([logits, filler_term], -1), -1)
        chosen = logits.gather(-1, self.compact[targets].clamp(min=0)[..., None])[..., 0]
        return ((normaliser - chosen) * weights).sum() / weights.sum()


class Model(torch.nn.Module):
    def __init__(self, width, layers, heads, used_ids):
        super().__init__()
        self.encoder = Encoder(width, layers, heads)
        self.decoder = Decoder(width, layers, heads, used_ids)


# ---- training examples -------------------------------------------------------------------
def window_of(samples, offset, gain, noise, rng):
    audio = np.zeros(WINDOW, dtype=np.float32)
    speech = samples[:WINDOW - offset] * gain
    audio[offset:offset + len(speech)] = speech
    if noise > 0:
        audio[:offset + len(speech) + SAMPLE_RATE] += (
            rng.standard_normal(offset + len(speech) + SAMPLE_RATE) * noise).astype(np.float32)
    return audio


def target(tokenizer, text, seconds, timestamps, prompt):
    """(tokens, weights): the decoder's input sequence and which predictions count."""
    head, weights = [], []
    if prompt:
        head = [START_OF_PREVIOUS] + tokenizer.encode(prompt)
        weights = [0.0] * len(head)
    text_ids = tokenizer.encode(" " + text)
    if timestamps:
        end = TIME_BEGIN + min(1500, max(1, round(seconds / 0.02)))
        body = [START_OF_TRANSCRIPT, ENGLISH, TRANSCRIBE, TIME_BEGIN] + text_ids + [end]
    else:
        body = [START_OF_TRANSCRIPT, ENGLISH, TRANSCRIBE, NO_TIMESTAMPS] + text_ids
    tokens = head + body + [END_OF_TEXT]
    # A weight per prediction of the next token; the first prediction is the language.
    weights += [1.0] * len(body)
    return tokens, weights


def random_prompt(rng):
    count = rng.integers(1, 6)
    return ", ".join(rng.choice(PROMPT_WORDS, size=count, replace=False))


def batch_of(examples, tokenizer, rng, frames):
    audio, sequences = [], []
    for samples, text in examples:
        offset = int(rng.integers(0, int(0.5 * SAMPLE_RATE)))
        gain = float(rng.uniform(0.2, 1.2))
        noise = float(rng.choice([0.0, 0.0, 0.002, 0.01]))
        audio.append(window_of(samples, offset, gain, noise, rng))
        seconds = (offset + len(samples)) / SAMPLE_RATE
        prompt = random_prompt(rng) if rng.random() < 0.3 else None
        sequences.append(target(tokenizer, text, seconds, rng.random() < 0.5, prompt))
    length = max(len(t) for t, _ in sequences) - 1
    tokens = torch.full((len(examples), length), END_OF_TEXT, dtype=torch.long)
    targets = torch.full((len(examples), length), END_OF_TEXT, dtype=torch.long)
    weights = torch.zeros(len(examples), length)
    for row, (sequence, weight) in enumerate(sequences):
        n = len(sequence) - 1
        tokens[row, :n] = torch.tensor(sequence[:-1])
        targets[row, :n] = torch.tensor(sequence[1:])
        weights[row, :n] = torch.tensor(weight)
    # The encoder sees only the first `frames` of the window's features. Those are computed
    # from the samples they read (the window's silence beyond them is only the floor's lower
    # bound, which the speech sets): the same values, at a fraction of the cost.
    samples = min(WINDOW, 2 * frames * 160 + 400)
    mel = log_mel(torch.from_numpy(np.stack(audio)[:, :samples]))[..., :2 * frames]
    return mel, tokens, targets, weights


# ---- the engine's greedy decode ----------------------------------------------------------
def timestamp_rules(logits, tokens, sample_begin):
    """The engine's timestamp rules on one step's logits (a float tensor), given the tokens
    the decoder holds."""
    start = tokens.index(START_OF_TRANSCRIPT) if START_OF_TRANSCRIPT in tokens else 0
    task = [i for i in range(start, min(start + 3, len(tokens)))
            if tokens[i] in (TRANSCRIBE, TRANSLATE)]
    if not task:
        return logits
    s = max(task[0] + 1, sample_begin)
    n = len(tokens)
    if n < s:
        return logits
    logits = logits.clone()
    logits[NO_TIMESTAMPS] = -math.inf
    if s < n:
        last_was = tokens[-1] >= TIME_BEGIN
        penultimate_was = n - s < 2 or tokens[-2] >= TIME_BEGIN
        if last_was:
            if penultimate_was:
                logits[TIME_BEGIN:] = -math.inf
            else:
                logits[:END_OF_TEXT] = -math.inf
        stamps = [t for t in tokens[s:] if t >= TIME_BEGIN]
        if stamps:
            bound = stamps[-1] if last_was and not penultimate_was else stamps[-1] + 1
            logits[TIME_BEGIN:bound] = -math.inf
    if not (logits[:TIME_BEGIN] >= torch.logsumexp(logits[TIME_BEGIN:], 0)).any():
        logits[:TIME_BEGIN] = -math.inf
    return logits


@torch.no_grad()
def engine_encode(model, mel):
    """The encoder's output for one window's features (80, 3000), both stored in half
    precision as the engine stores them."""
    return model.encoder(mel.half().float()[None]).half().float()


@torch.no_grad()
def engine_decode(model, audio, timestamps, prompt_tokens=None, limit=224):
    """The engine's greedy decode of one window's encoded audio: the forced prompt, then argmax
    tokens until the end of text, with half-precision values where the engine stores them.
    Answers the tokens from <|startoftranscript|> on, ending with <|endoftext|>."""
    prompt = [START_OF_TRANSCRIPT, ENGLISH, TRANSCRIBE, TIME_BEGIN if timestamps else NO_TIMESTAMPS]
    if prompt_tokens:
        prompt = [START_OF_PREVIOUS] + list(prompt_tokens) + prompt
    current, next_token = list(prompt), prompt[-1]
    embedding = model.decoder.full_embedding()
    for p in range(limit - 1):
        if p < len(prompt):
            keep = (p + 1 == len(prompt) and current[p] >= TIME_BEGIN and next_token >= TIME_BEGIN)
            if keep:
                current[p] = next_token
            else:
                next_token = current[p]
        fed = current[:p] + [next_token]
        hidden = model.decoder.hidden(torch.tensor([fed]), audio, half_cache=True)[0, -1]
        logits = (hidden @ embedding.T).half().float()
        if timestamps:
            logits = timestamp_rules(logits, current, len(prompt))
        next_token = int(torch.argmax(logits))
        prompt_step = p < len(prompt) - 1
        if next_token == END_OF_TEXT and not prompt_step:
            break
        if not prompt_step:
            current.append(next_token)
    current.append(END_OF_TEXT)
    return current[current.index(START_OF_TRANSCRIPT):]


# ---- checkpoint --------------------------------------------------------------------------
def save_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, tensor in tensors.items():
        raw = tensor.detach().to(torch.float16).contiguous().numpy().astype("<f2").tobytes()
        header[name] = {"dtype": "F16", "shape": list(tensor.shape),
                        "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for raw in blobs:
            out.write(raw)


def export(model, args, tokenizer_document, folder):
    os.makedirs(folder, exist_ok=True)
    tensors = {}
    # The public names: the position tables are ".weight" tensors of their own modules.
    for part in ("encoder", "decoder"):
        for name, value in getattr(model, part).state_dict().items():
            if name in ("used_ids", "compact", "embed_used"):
                continue
            if name == "embed_positions":
                name += ".weight"
            tensors[f"model.{part}.{name}"] = value
    tensors["model.decoder.embed_tokens.weight"] = model.decoder.full_embedding()
    save_safetensors(os.path.join(folder, "model.safetensors"), dict(sorted(tensors.items())))
    config = {
        "architectures": ["WhisperForConditionalGeneration"], "model_type": "whisper",
        "d_model": args.width, "encoder_layers": args.layers, "decoder_layers": args.layers,
        "encoder_attention_heads": args.heads, "decoder_attention_heads": args.heads,
        "encoder_ffn_dim": 4 * args.width, "decoder_ffn_dim": 4 * args.width,
        "num_mel_bins": MEL_BINS, "vocab_size": VOCABULARY, "max_source_positions": FRAMES,
        "max_target_positions": TEXT_POSITIONS, "activation_function": "gelu",
        "scale_embedding": False, "tie_word_embeddings": True, "torch_dtype": "float16",
        "bos_token_id": END_OF_TEXT, "eos_token_id": END_OF_TEXT, "pad_token_id": END_OF_TEXT,
        "decoder_start_token_id": START_OF_TRANSCRIPT,
    }
    generation = {
        "alignment_heads": [[args.layers - 1, h] for h in range(args.heads)],
        "decoder_start_token_id": START_OF_TRANSCRIPT, "eos_token_id": END_OF_TEXT,
        "no_timestamps_token_id": NO_TIMESTAMPS, "max_length": TEXT_POSITIONS,
        "is_multilingual": True, "begin_suppress_tokens": [220, END_OF_TEXT],
    }
    tokenizer_config = {"tokenizer_class": "WhisperTokenizer", "eos_token": "<|endoftext|>"}
    for name, document in (("config.json", config), ("generation_config.json", generation),
                           ("tokenizer_config.json", tokenizer_config)):
        with open(os.path.join(folder, name), "w") as out:
            json.dump(document, out, indent=2)
            out.write("\n")
    with open(os.path.join(folder, "tokenizer.json"), "w") as out:
        json.dump(tokenizer_document, out, ensure_ascii=False, separators=(",", ":"))


def write_wav(path, samples):
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(SAMPLE_RATE)
        out.writeframes((np.clip(samples, -1, 1) * 32767).round().astype("<i2").tobytes())


# ---- main --------------------------------------------------------------------------------
def render(work, rng_seed, per_phrase):
    """Speaks every phrase `per_phrase` times in training voices and once in each held-out
    voice; answers ([(samples, text)], [(name, samples, text)])."""
    rng = random.Random(rng_seed)
    jobs, held_out = [], []
    for index, phrase in enumerate(PHRASES):
        for n in range(per_phrase):
            voice = f"{rng.choice(ACCENTS)}+{rng.choice(VARIANTS)}"
            jobs.append((phrase, voice, rng.randint(110, 210), rng.randint(20, 80),
                         os.path.join(work, f"train-{index:02d}-{n:03d}.wav")))
        for accent, variant in HELD_OUT:
            name = f"{variant}-{index:02d}.wav"
            held_out.append(name)
            jobs.append((phrase, f"{accent}+{variant}", rng.randint(140, 180),
                         rng.randint(35, 65), os.path.join(work, name)))
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda job: os.path.exists(job[4]) or speak(*job), jobs))
    train = [(read_wav(job[4]), job[0]) for job in jobs if not os.path.basename(job[4]) in held_out]
    tests = [(os.path.basename(job[4]), read_wav(job[4]), job[0]) for job in jobs
             if os.path.basename(job[4]) in held_out]
    return train, tests


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out")
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "speech-fixture"))
    parser.add_argument("--minutes", type=float, default=20)
    # Large batches: on a busy machine every operation waits for its threads to be scheduled,
    # so fewer, larger operations train faster.
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--per-phrase", type=int, default=120)
    parser.add_argument("--width", type=int, default=96)
    parser.add_argument("--layers", type=int, default=2)
    parser.add_argument("--heads", type=int, default=4)
    parser.add_argument("--learning-rate", type=float, default=3e-3)
    # Skips training: decodes the held-out files and writes OUT from the state the last run
    # saved in the work folder.
    parser.add_argument("--resume", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    # At most 4 on a shared machine; on a busy one a single thread waits for nobody.
    parser.add_argument("--threads", type=int, default=4)
    # A shorter decode only for trying the script out: the engine decodes up to 224 tokens.
    parser.add_argument("--decode-limit", type=int, default=224)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    # Debian's torch computes the convolutions' weight gradients with oneDNN wrongly: now and
    # then they come out around 1e19, which made the encoder's first layers learn nothing. The
    # plain kernels are exact and, at this size, about as fast.
    torch.backends.mkldnn.enabled = False
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    os.makedirs(args.work, exist_ok=True)

    corpus = [" " + phrase for phrase in PHRASES] * 2
    document, merges, vocab = make_tokenizer(corpus, MERGES)
    tokenizer = Tokenizer(merges, vocab)
    for phrase in PHRASES:
        assert tokenizer.decode(tokenizer.encode(" " + phrase)) == " " + phrase
    used_ids = tokenizer.text_ids + list(range(END_OF_TEXT, VOCABULARY))

    started = time.time()
    train, tests = render(args.work, args.seed, args.per_phrase)
    print(f"{len(train)} training and {len(tests)} held-out utterances spoken in "
          f"{time.time() - started:.0f} s", flush=True)

    model = Model(args.width, args.layers, args.heads, used_ids)
    print(f"{sum(p.numel() for p in model.parameters())} trainable parameters", flush=True)
    optimiser = torch.optim.AdamW(model.parameters(), lr=args.learning_rate, weight_decay=0.01)
    # Most steps let the encoder see only the first few seconds of the window (every
    # utterance ends within 3.7 s), which costs a fraction of the whole window; the rest show
    # longer parts of it up to the whole, so the network learns to ignore any amount of silence,
    # as the engine always gives it the whole window. The learning rate follows the time spent.
    budget = args.minutes * 60
    started = time.time()
    average, step = None, 0
    state = os.path.join(args.work, "state.pt")
    if args.resume:
        # Goes on from the last saved state for --minutes more (0: only decode and write).
        model.load_state_dict(torch.load(state))
    while (elapsed := time.time() - started) < budget:
        progress = elapsed / budget
        for group in optimiser.param_groups:
            group["lr"] = args.learning_rate * min(
                (step + 1) / 20, 0.5 * (1 + math.cos(math.pi * progress)))
        kind = rng.random()
        if kind < 0.9:
            frames, batch = int(rng.integers(185, 261)), args.batch
        elif kind < 0.97:
            frames, batch = int(rng.integers(300, 801)), max(1, args.batch // 4)
        else:
            frames, batch = FRAMES, max(1, args.batch // 16)
        picks = rng.choice(len(train), size=batch, replace=False)
        mel, tokens, targets, weights = batch_of([train[i] for i in picks], tokenizer, rng,
                                                 frames)
        loss = model.decoder.loss(tokens, model.encoder(mel), targets, weights)
        optimiser.zero_grad()
        if not torch.isfinite(loss):
            # One bad step would make every weight NaN from then on: leave it out.
            print(f"step {step}: loss not finite, skipped", flush=True)
            step += 1
            continue
        loss.backward()
        norm = torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        if not torch.isfinite(norm):
            print(f"step {step}: gradient not finite, skipped", flush=True)
            step += 1
            continue
        optimiser.step()
        average = loss.item() if average is None else 0.98 * average + 0.02 * loss.item()
        if step % 10 == 0:
            print(f"step {step} loss {average:.4f} ({elapsed:.0f} s)", flush=True)
            torch.save(model.state_dict(), state)
        step += 1
    training_seconds = time.time() - started

    # The stored checkpoint is half precision: decode with the weights it holds.
    model.eval()
    with torch.no_grad():
        for parameter in model.parameters():
            parameter.copy_(parameter.half().float())
    heldout_folder = os.path.join(args.out, "heldout")
    os.makedirs(heldout_folder, exist_ok=True)
    utterances, exact = [], 0
    for name, samples, text in tests:
        write_wav(os.path.join(heldout_folder, name), samples)
        audio = np.zeros(WINDOW, dtype=np.float32)
        audio[:len(samples)] = read_wav(os.path.join(heldout_folder, name))
        with torch.no_grad():
            encoded = engine_encode(model, log_mel(torch.from_numpy(audio)[None])[0])
        plain = engine_decode(model, encoded, timestamps=False, limit=args.decode_limit)
        stamped = engine_decode(model, encoded, timestamps=True, limit=args.decode_limit)
        said = [tokenizer.decode(t).strip() for t in (plain, stamped)]
        exact += said[0] == text
        print(f"{name}: {said} {'ok' if all(s == text for s in said) else 'WRONG'}", flush=True)
        utterances.append({"file": name, "text": text, "tokens": plain,
                           "timestampTokens": stamped})
    export(model, args, document, os.path.join(args.out, "checkpoint"))
    with open(os.path.join(args.out, "heldout.json"), "w") as out:
        json.dump({"phrases": PHRASES, "mergeCount": MERGES, "utterances": utterances}, out,
                  indent=1)
        out.write("\n")
    print(f"trained for {training_seconds / 60:.1f} min; held out: {exact} of {len(tests)} "
          f"exactly right", flush=True)


if __name__ == "__main__":
    sys.exit(main())
