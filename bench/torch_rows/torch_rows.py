#!/usr/bin/python3
"""The library's element-wise rows against PyTorch's CPU kernels, in one run.

Runs `torch_rows_bench` (the library on the simulated device, all kernel
threads) and the same rows in PyTorch with preallocated outputs, alternating
round by round, and prints each side's best rate and their ratio:

  sequence_unpad  against index_select of the real rows (out=)
  constant        against Tensor.fill_
  casts           against Tensor.copy_ into a tensor of the other type
  add             against torch.add(out=)

PyTorch (Debian's python3-torch) is needed only to run this script; it is no
part of the build or of the tests. Usage:
  bench/torch_rows/torch_rows.py [BUILD_DIR] [--rounds N] [--threads N]
"""
import argparse
import os
import statistics
import subprocess
import time

import torch

ap = argparse.ArgumentParser()
ap.add_argument("build", nargs="?", default="build")
ap.add_argument("--rounds", type=int, default=3)
ap.add_argument("--calls", type=int, default=5)
ap.add_argument("--threads", type=int,
                default=int(os.environ.get("RYX_HW_THREADS", os.cpu_count())))
args = ap.parse_args()
exe = os.path.join(args.build, "bin", "torch_rows_bench")
torch.set_num_threads(args.threads)

B, S, D, N = 64, 1024, 512, 1 << 26
lengths = [int(v) for v in subprocess.run([exe, "--lengths"], check=True, capture_output=True,
                                          text=True).stdout.split()]
idx = torch.tensor([b * S + t for b in range(B) for t in range(lengths[b])], dtype=torch.int64)


def best(f, calls):
    f()
    t = []
    for _ in range(calls):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


def torch_round(calls):
    rows = {}
    x = torch.rand(B * S, D)
    y = torch.empty(len(idx), D)
    rows["sequence_unpad<float,int>"] = (
        2.0 * len(idx) * D * 4, best(lambda: torch.index_select(x, 0, idx, out=y), calls))
    del x, y
    f = torch.empty(N)
    rows["constant<float>"] = (N * 4.0, best(lambda: f.fill_(1.5), calls))
    f = torch.rand(N)
    b = torch.empty(N, dtype=torch.bfloat16)
    h = torch.empty(N, dtype=torch.float16)
    rows["cast<float,bfloat16>"] = (N * 6.0, best(lambda: b.copy_(f), calls))
    rows["cast<float,float16>"] = (N * 6.0, best(lambda: h.copy_(f), calls))
    rows["cast<bfloat16,float>"] = (N * 6.0, best(lambda: f.copy_(b), calls))
    rows["cast<float16,float>"] = (N * 6.0, best(lambda: f.copy_(h), calls))
    del b, h
    g, z = torch.rand(N), torch.empty(N)
    rows["add<float>"] = (N * 12.0, best(lambda: torch.add(f, g, out=z), calls))
    del f, g, z
    p, q = torch.rand(N).bfloat16(), torch.rand(N).bfloat16()
    r = torch.empty(N, dtype=torch.bfloat16)
    rows["add<bfloat16>"] = (N * 6.0, best(lambda: torch.add(p, q, out=r), calls))
    return rows


def ours_round(calls):
    out = subprocess.run([exe, str(calls)], check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.split("\n"):
        if line.strip():
            name, nbytes, sec = line.split()
            rows[name] = (float(nbytes), float(sec))
    return rows


ours, theirs = {}, {}
for r in range(args.rounds):
    for side, fn in ((ours, ours_round), (theirs, torch_round)):
        for name, (nbytes, sec) in fn(args.calls).items():
            side.setdefault(name, []).append(nbytes / sec / 1e9)

print(f"{args.rounds} rounds, best of {args.calls} calls per round, torch {torch.__version__} on "
      f"{args.threads} threads, load average {os.getloadavg()[0]:.1f}")
print(f"{'row':28s} {'ours GB/s':>22s} {'torch GB/s':>22s} {'ours / torch':>13s}")
for name in ours:
    o, t = ours[name], theirs.get(name, [0.0])
    span = lambda v: f"{min(v):6.1f}-{max(v):6.1f} ({statistics.median(v):5.1f})"
    print(f"{name:28s} {span(o):>22s} {span(t):>22s} {statistics.median(o) / statistics.median(t):12.2f}x")
