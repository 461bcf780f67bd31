#!/usr/bin/env bash
# tiny_lm_check.sh TINY_LM PYTHON LAYERS DENSE WORKDIR
# The example end to end: the default run agrees with its CPU reference; one
# seed gives one file, the same tokens and bit-identical logits (greedy and
# sampled), another seed other tokens; damaged files are refused with status
# 2; with DENSE 1, the dense layers give the paged layers' logits within the
# tolerance.
set -uo pipefail
tiny_lm=$1 python=$2 layers=$3 dense=$4 work=$5
here=$(dirname "$0")
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }
run() {  # run EXPECTED_STATUS ARGS...: the status and the output of one run
  local want=$1; shift
  "$tiny_lm" "$@" >"$work/out.txt" 2>&1
  local got=$?
  [ "$got" -eq "$want" ] || { cat "$work/out.txt"; fail "tiny_lm $* gave status $got, not $want"; }
}

run 0 --make-weights "$work/a.tlm" --seed 1 --n-layers "$layers"
run 0 --make-weights "$work/a2.tlm" --seed 1 --n-layers "$layers"
run 0 --make-weights "$work/b.tlm" --seed 2 --n-layers "$layers"
cmp -s "$work/a.tlm" "$work/a2.tlm" || fail "one seed gave two files"

run 0 --weights "$work/a.tlm" --dump "$work/greedy1"
cat "$work/out.txt"
run 0 --weights "$work/a.tlm" --dump "$work/greedy2" --no-check
for f in generated logits; do
  cmp -s "$work/greedy1/$f.npy" "$work/greedy2/$f.npy" || fail "two greedy runs differ in $f"
done
sample=(--sample --temperature 0.8 --top-k 40 --sample-seed 5)
run 0 --weights "$work/a.tlm" "${sample[@]}" --dump "$work/sample1"
run 0 --weights "$work/a.tlm" "${sample[@]}" --dump "$work/sample2" --no-check
for f in generated logits; do
  cmp -s "$work/sample1/$f.npy" "$work/sample2/$f.npy" || fail "two sampled runs differ in $f"
done
cmp -s "$work/greedy1/generated.npy" "$work/sample1/generated.npy" && fail "sampling gave the greedy tokens"
run 0 --weights "$work/b.tlm" --dump "$work/other" --no-check
cmp -s "$work/greedy1/generated.npy" "$work/other/generated.npy" && fail "another seed gave the same tokens"

# Damaged files: one message line, status 2.
size=$(stat -c %s "$work/a.tlm")
cp "$work/a.tlm" "$work/flipped.tlm"
printf '\x55' | dd of="$work/flipped.tlm" bs=1 seek=$((size / 2)) conv=notrunc status=none
cmp -s "$work/a.tlm" "$work/flipped.tlm" && printf '\xaa' | dd of="$work/flipped.tlm" bs=1 seek=$((size / 2)) conv=notrunc status=none
head -c $((size - 100)) "$work/a.tlm" >"$work/truncated.tlm"
printf 'NOTATLM!' >"$work/magic.tlm"
for f in flipped truncated magic; do
  run 2 --weights "$work/$f.tlm"
  [ "$(wc -l <"$work/out.txt")" -eq 1 ] || { cat "$work/out.txt"; fail "$f: not one message line"; }
  echo "$f: $(cat "$work/out.txt")"
done
run 2 --weights "$work/missing.tlm"

if [ "$dense" = 1 ]; then
  run 0 --weights "$work/a.tlm" --layers dense --dump "$work/dense" --no-check
  "$python" "$here/compare_logits.py" "$work/greedy1" "$work/dense" || fail "dense and paged layers disagree"
fi
echo "tiny_lm_check: all passed"
