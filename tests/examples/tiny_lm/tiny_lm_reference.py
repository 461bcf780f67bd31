#!/usr/bin/python3
"""Recomputes in float64, from the dumped token ids, the logits of tiny_lm's
prefill and of its first two decoding steps for every sequence, reading the
.tlm file on its own, and compares them with the logits the device dumped.

  tiny_lm_reference.py MODEL.tlm DUMP_DIR

Exit 0 when max |dlogit| <= 2e-2 x max |ref| and the greedy token agrees
wherever the reference's top-2 margin exceeds twice that bound."""
import struct
import sys
import zlib

import numpy as np

MAGIC = b"TINYLM\r\n"


def read_tlm(path):
    data = open(path, "rb").read()
    if data[:8] != MAGIC:
        sys.exit("bad magic")
    if zlib.crc32(data[:-4]) != struct.unpack_from("<I", data, len(data) - 4)[0]:
        sys.exit("bad CRC-32")
    version, seed = struct.unpack_from("<II", data, 8)
    if version != 1:
        sys.exit("unknown version %d" % version)
    names = ("layers", "hidden", "heads", "kv_heads", "head_dim", "ffn", "vocab", "max_positions")
    dims = dict(zip(names, struct.unpack_from("<8I", data, 16)))
    dims["rms_eps"], dims["rope_base"] = struct.unpack_from("<2f", data, 48)
    (count,) = struct.unpack_from("<I", data, 56)
    pos, tensors = 60, {}
    for _ in range(count):
        (n,) = struct.unpack_from("<H", data, pos)
        name = data[pos + 2:pos + 2 + n].decode()
        pos += 2 + n
        etype, rank = data[pos], data[pos + 1]
        pos += 2
        shape = struct.unpack_from("<%dQ" % rank, data, pos)
        pos += 8 * rank
        dt = np.dtype("<f2") if etype == 1 else np.dtype("<f4")
        size = int(np.prod(shape)) * dt.itemsize
        tensors[name] = np.frombuffer(data, dt, int(np.prod(shape)), pos).reshape(shape).astype(np.float64)
        pos += size
    if pos != len(data) - 4:
        sys.exit("bad size")
    return dims, tensors


def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def rotate_neox(x, positions, base):
    # x [tokens, heads, head_dim]: the pairs (i, i + head_dim / 2).
    half = x.shape[-1] // 2
    inv = base ** (-2.0 * np.arange(half) / x.shape[-1])
    ang = positions[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)


def logits_of(dims, t, ids):
    """The logits after every position of one sequence."""
    H, KV, hd, F = dims["heads"], dims["kv_heads"], dims["head_dim"], dims["ffn"]
    eps = float(dims["rms_eps"])
    n = len(ids)
    pos = np.arange(n, dtype=np.float64)
    x = t["embedding"][ids]
    causal = np.tril(np.ones((n, n), dtype=bool))
    for l in range(dims["layers"]):
        w = lambda name: t["layers.%d.%s" % (l, name)]
        h = rms_norm(x, w("input_norm"), eps)
        qkv = h @ w("qkv").T
        q = qkv[:, :H * hd].reshape(n, H, hd)
        k = qkv[:, H * hd:(H + KV) * hd].reshape(n, KV, hd)
        v = qkv[:, (H + KV) * hd:].reshape(n, KV, hd)
        q, k = rotate_neox(q, pos, dims["rope_base"]), rotate_neox(k, pos, dims["rope_base"])
        out = np.empty((n, H, hd))
        for head in range(H):
            g = head // (H // KV)
            s = (q[:, head, :] @ k[:, g, :].T) / np.sqrt(hd)
            s = np.where(causal, s, -np.inf)
            p = np.exp(s - s.max(axis=1, keepdims=True))
            p /= p.sum(axis=1, keepdims=True)
            out[:, head, :] = p @ v[:, g, :]
        x = x + out.reshape(n, H * hd) @ w("attn_out").T
        h = rms_norm(x, w("post_norm"), eps)
        g = h @ w("fc1").T
        gate, up = g[:, :F], g[:, F:]
        x = x + (gate / (1 + np.exp(-gate)) * up) @ w("fc2").T
    return rms_norm(x, t["final_norm"], eps) @ t["lm_head"].T


def main():
    model, dump = sys.argv[1], sys.argv[2]
    dims, t = read_tlm(model)
    lens = np.load(dump + "/prompt_lengths.npy")
    prompts = np.load(dump + "/prompts.npy")
    gen = np.load(dump + "/generated.npy")
    dev = np.load(dump + "/logits.npy").astype(np.float64)  # [steps, sequences, vocab]
    steps = min(3, dev.shape[0])
    offsets = np.concatenate([[0], np.cumsum(lens)])
    ref = np.empty((steps,) + dev.shape[1:])
    for s in range(len(lens)):
        prompt = prompts[offsets[s]:offsets[s + 1]]
        ids = np.concatenate([prompt, gen[s, :steps - 1]])
        lg = logits_of(dims, t, ids)
        for st in range(steps):
            ref[st, s] = lg[lens[s] - 1 + st]
    bound = 2e-2 * np.abs(ref).max()
    diff = np.abs(ref - dev[:steps]).max()
    top2 = np.sort(ref, axis=-1)[..., -2:]
    decided = (top2[..., 1] - top2[..., 0]) > 2 * bound
    same = ref.argmax(-1) == dev[:steps].argmax(-1)
    bad = int(np.sum(decided & ~same))
    print("reference (float64, %d layers): prefill + %d decode steps of %d sequences: "
          "max |dlogit| %.3g, bound %.3g; greedy tokens differing where decided: %d"
          % (dims["layers"], steps - 1, len(lens), diff, bound, bad))
    sys.exit(0 if diff <= bound and bad == 0 else 1)


if __name__ == "__main__":
    main()
