#!/usr/bin/env bash
# One measurement cycle of many targets, through the real daemon, in the
# routed test network with a silent tail (every hop past router 2 silent),
# so that every run lasts (max_hops - 3) probe timeouts per round and all of
# them overlap. Prints the wall time from start to the last result line, CPU
# per probe, peak RSS and the peak thread count. Needs root.
#
#   bench/cycle_bench.sh [TARGETS] [PING_COUNT] [TIMEOUT_MS]     (1000 2 1000)
set -euo pipefail
cd "$(dirname "$0")/.."

targets=${1:-1000}
ping_count=${2:-2}
timeout_ms=${3:-1000}
max_hops=30

scripts/install-deps
cmake -S . -B build -DHOPVANE_TESTS=OFF -DHOPVANE_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target hopvane >/dev/null

prefix="hvbench$$"
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  scripts/testnet down "$prefix"
  rm -rf "$work"
}
trap cleanup EXIT
scripts/testnet up "$prefix"
eval "$(scripts/testnet addrs "$prefix")"
scripts/testnet silent-tail "$prefix" 2

# Half IPv4, half IPv6 destinations beyond the silent router.
{
  echo "interval: 3600"
  echo "max_hops: $max_hops"
  echo "ping_count: $ping_count"
  echo "timeout_ms: $timeout_ms"
  echo "targets:"
  for i in $(seq 0 $(( targets - 1 ))); do
    if (( i % 2 == 0 )); then
      echo "  - {dst: 198.18.$(( 3 + (i / 2) / 250 )).$(( 1 + (i / 2) % 250 )), target_node: t$i}"
    else
      printf '  - {dst: "2001:db8:4::%x", target_node: t%d}\n' $(( 16 + i )) "$i"
    fi
  done
} >"$work/config.yaml"

start=$(date +%s.%N)
ip netns exec "$NS_SRC" build/hopvane -c "$work/config.yaml" -l "$work/result.log" 2>"$work/daemon.log" &
pid=$!
peak_threads=0
while :; do
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  (( threads > peak_threads )) && peak_threads=$threads
  lines=$( [ -f "$work/result.log" ] && wc -l <"$work/result.log" || echo 0)
  (( lines >= targets )) && break
  kill -0 "$pid" 2>/dev/null || { echo "daemon ended early" >&2; cat "$work/daemon.log" >&2; exit 1; }
  sleep 0.2
done
end=$(date +%s.%N)
read -r utime stime < <(awk '{print $14, $15}' "/proc/$pid/stat")
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
ticks=$(getconf CLK_TCK)

probes_per_run=$(( ping_count * (max_hops - 1) ))
python3 - "$targets" "$probes_per_run" "$start" "$end" "$utime" "$stime" "$ticks" "$hwm_kb" "$peak_threads" <<'PY'
import sys
targets, per_run = int(sys.argv[1]), int(sys.argv[2])
start, end = float(sys.argv[3]), float(sys.argv[4])
utime, stime, ticks = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
hwm_kb, threads = int(sys.argv[8]), int(sys.argv[9])
cpu = (utime + stime) / ticks
probes = targets * per_run
print(f"targets                 {targets}")
print(f"probes                  {probes} ({per_run} per run)")
print(f"wall to last line       {end - start:.1f} s")
print(f"CPU (user+sys)          {cpu:.2f} s  ({utime / ticks:.2f} user, {stime / ticks:.2f} sys)")
print(f"CPU per probe           {cpu / probes * 1e6:.1f} us")
print(f"peak RSS                {hwm_kb / 1024:.1f} MiB")
print(f"peak threads            {threads}")
PY
