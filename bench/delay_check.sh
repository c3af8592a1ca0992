#!/usr/bin/env bash
# Does a 50 ms link read as 50 ms? The daemon measures one cycle through the
# delay line (bench/testnet-delay, every hop RTT_MS away) at 10 and at 1000
# targets, 5 probes per hop, and every reported time (best, worst, last of
# every answered hop) is held against the configured round trip: within
# 0.5 ms at 10 targets, 2 ms at 1000. The delay line's own lateness is
# checked first (its self-check) and printed beside the figures, with the
# lateness it saw during each cycle: a late line is the line's error, not
# the daemon's. Needs root.
#
#   bench/delay_check.sh [OUTDIR]
#
# Environment: RTT_MS (50), HOPVANE (build-bench/hopvane; set it to check another
# build, which is then not rebuilt).
set -euo pipefail
cd "$(dirname "$0")/.."

rtt_ms=${RTT_MS:-50}
out=${1:-$(mktemp -d /tmp/hopvane-delay-check.XXXXXX)}
mkdir -p "$out"

echo "== the delay line alone (self-check), load average $(cut -d' ' -f1-3 /proc/loadavg)"
self_ok=1
bench/testnet-delay self-check --delay-ms "$(python3 -c "print($rtt_ms / 2)")" | tee "$out/self-check.txt" ||
  self_ok=0

export TOOLS=hopvane VARIANTS=path SIZES="10 1000" RTT_MS=$rtt_ms PROFILE=0
bench/compare.sh "$out/compare" >/dev/null
python3 - "$out/compare/runs.jsonl" "$rtt_ms" "$self_ok" <<'PY'
import json, sys
tolerance_ms = {10: 0.5, 1000: 2.0}
rtt = float(sys.argv[2])
failed = sys.argv[3] != "1"
for line in open(sys.argv[1]):
    run = json.loads(line)
    n = run["targets"]
    errors = []
    for text in open(run["result"]):
        for hop in json.loads(text)["Hops"]:
            if hop["Success"]:
                errors += [t / 1e6 - rtt for t in (hop["BestTime"], hop["WrstTime"], hop["LastTime"])]
    errors.sort()
    worst = max(abs(errors[0]), abs(errors[-1])) if errors else float("inf")
    ok = errors and worst <= tolerance_ms[n]
    failed |= not ok
    print(f"{n:5d} targets: {len(errors)} times, error min {errors[0]:+.3f} / median {errors[len(errors)//2]:+.3f}"
          f" / max {errors[-1]:+.3f} ms (allowed +-{tolerance_ms[n]} ms): {'ok' if ok else 'FAILED'};"
          f" delay line late by at most {run['line'].get('HOLD_ERR_MAX_US', '?')} us,"
          f" over 1 ms: {run['line'].get('HOLD_ERR_OVER_1MS', '?')}")
sys.exit(1 if failed else 0)
PY
