#!/bin/bash
# driver_test.sh HARNESS: the fuzz driver's promises, on a harness that aborts on "BOOM...":
# a seed repeats a run; the input that kills the process is kept and replays the failure.
set -euo pipefail
harness=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/art"
printf 'hello' >"$work/corpus/a"
printf 'BOO' >"$work/corpus/b"
fail() { echo "FAIL: $*"; exit 1; }

# The same seed gives the same inputs; another seed others.
run() { TAMS_FUZZ_SEED=$1 TAMS_FUZZ_RUNS=2000 TAMS_FUZZ_SECONDS=60 "$harness" "$work/corpus"; }
a=$(run 7) b=$(run 7) c=$(run 8)
grep -q "^seed 7 " <<<"$a" || fail "the seed is not printed: $a"
grep -q "^mutated 2000 inputs" <<<"$a" || fail "TAMS_FUZZ_RUNS not kept: $a"
[ "$(grep 'inputs hash' <<<"$a")" = "$(grep 'inputs hash' <<<"$b")" ] || fail "seed 7 twice differs"
[ "$(grep 'inputs hash' <<<"$a")" != "$(grep 'inputs hash' <<<"$c")" ] || fail "seeds 7 and 8 agree"

# A failing input is written out and named; replaying that file fails again.
printf 'BOOM!' >"$work/corpus/c"
if TAMS_FUZZ_ARTIFACTS=$work/art TAMS_FUZZ_SECONDS=0 "$harness" "$work/corpus" >"$work/out" 2>&1; then
  fail "the harness did not fail on BOOM"
fi
kept=$(sed -n 's/^fuzz: the failing input is in //p' "$work/out")
[ -n "$kept" ] && [ -f "$kept" ] || { cat "$work/out"; fail "no failing input kept"; }
[ "$(cat "$kept")" = "BOOM!" ] || fail "kept '$(cat "$kept")', not the failing input"
[ "$(dirname "$kept")" = "$work/art" ] || fail "kept outside TAMS_FUZZ_ARTIFACTS: $kept"
if (cd "$work" && TAMS_FUZZ_SECONDS=0 "$harness" "$kept" >/dev/null 2>&1); then
  fail "replaying the kept input did not fail"
fi
echo "PASS"
