#!/usr/bin/python3
"""compare_logits.py DUMP_A DUMP_B: exit 0 when both dumps hold the same
prompts and the logits agree within 5e-3 x max |logit| of A."""
import sys

import numpy as np

a, b = sys.argv[1], sys.argv[2]
for name in ("prompt_lengths", "prompts"):
    if not np.array_equal(np.load(a + "/%s.npy" % name), np.load(b + "/%s.npy" % name)):
        sys.exit("the dumps hold other prompts")
la, lb = np.load(a + "/logits.npy"), np.load(b + "/logits.npy")
if la.shape != lb.shape:
    sys.exit("logits of other shapes: %s and %s" % (la.shape, lb.shape))
tol = 5e-3 * np.abs(la).max()
diff = np.abs(la.astype(np.float64) - lb).max()
print("max |logit difference| %.3g, tolerance %.3g" % (diff, tol))
sys.exit(0 if diff <= tol else 1)
