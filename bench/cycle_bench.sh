#!/usr/bin/env bash
# One measurement cycle of many targets, through the real daemon, in the
# routed test network with a silent tail (every hop past router SILENT_AFTER
# silent), so that every run lasts (max_hops - 1 - SILENT_AFTER) probe
# timeouts per round and all of them overlap. Prints the wall time from
# start to the last result line, CPU per probe, peak RSS, the peak thread
# count and how true the answering hops read: false loss (answers that
# reached the source but were not recorded) and their RTT percentiles (hops
# 20 to 60 us away, no delay added). Needs root.
#
#   bench/cycle_bench.sh [TARGETS] [PING_COUNT] [TIMEOUT_MS]     (1000 2 1000)
#
# Environment: MAX_HOPS (30), SILENT_AFTER (2), PROBE_SOCKETS (per-probe or
# shared: the configuration's probe_sockets), HOPVANE (build-bench/hopvane; set it
# to measure another build, which is then not rebuilt).
set -euo pipefail
cd "$(dirname "$0")/.."

targets=${1:-1000}
ping_count=${2:-2}
timeout_ms=${3:-1000}
max_hops=${MAX_HOPS:-30}
silent_after=${SILENT_AFTER:-2}
probe_sockets=${PROBE_SOCKETS:-per-probe}
hopvane=${HOPVANE:-}

if [ -z "$hopvane" ]; then
  scripts/install-deps
  cmake -S . -B build-bench -DHOPVANE_TESTS=OFF -DHOPVANE_BENCH=OFF >/dev/null
  cmake --build build-bench -j"$(nproc)" --target hopvane >/dev/null
  hopvane=build-bench/hopvane
fi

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
scripts/testnet silent-tail "$prefix" "$silent_after"

# IPv4 and IPv6 destinations in turn, beyond the silent router, while the
# routed IPv4 networks (198.18.4.0/24 and 198.18.5.0/24) have addresses
# left; IPv6 after that.
{
  echo "interval: 3600"
  echo "max_hops: $max_hops"
  echo "ping_count: $ping_count"
  echo "timeout_ms: $timeout_ms"
  echo "probe_sockets: $probe_sockets"
  echo "targets:"
  for i in $(seq 0 $(( targets - 1 ))); do
    if (( i % 2 == 0 && i / 2 < 480 )); then
      echo "  - {dst: 198.18.$(( 4 + (i / 2) / 240 )).$(( 10 + (i / 2) % 240 )), target_node: t$i}"
    else
      printf '  - {dst: "2001:db8:4::%x", target_node: t%d}\n' $(( 16 + i )) "$i"
    fi
  done
} >"$work/config.yaml"

stats_json() {
  scripts/testnet stats "$prefix" |
    python3 -c 'import json, sys; print(json.dumps(dict(l.strip().split("=", 1) for l in sys.stdin if "=" in l)))'
}
stats_before=$(stats_json)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
start=$(date +%s.%N)
ip netns exec "$NS_SRC" "$hopvane" -c "$work/config.yaml" -l "$work/result.log" 2>"$work/daemon.log" &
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
sleep 1   # answers still on the way
stats_after=$(stats_json)

probes_per_run=$(( ping_count * (max_hops - 1) ))
python3 - "$targets" "$probes_per_run" "$start" "$end" "$utime" "$stime" "$ticks" "$hwm_kb" "$peak_threads" \
  "$work/result.log" "$silent_after" "$timeout_ms" "$stats_before" "$stats_after" "$load_before" "$probe_sockets" <<'PY'
import json, sys
targets, per_run = int(sys.argv[1]), int(sys.argv[2])
start, end = float(sys.argv[3]), float(sys.argv[4])
utime, stime, ticks = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
hwm_kb, threads = int(sys.argv[8]), int(sys.argv[9])
cpu = (utime + stime) / ticks
probes = targets * per_run
print(f"targets                 {targets}")
print(f"probe sockets           {sys.argv[16]}")
print(f"probes                  {probes} ({per_run} per run)")
print(f"wall to last line       {end - start:.1f} s")
print(f"CPU (user+sys)          {cpu:.2f} s  ({utime / ticks:.2f} user, {stime / ticks:.2f} sys)")
print(f"CPU per probe           {cpu / probes * 1e6:.1f} us")
print(f"peak RSS                {hwm_kb / 1024:.1f} MiB")
print(f"peak threads            {threads}")

# The answering hops: TTL 1 .. SILENT_AFTER. Every probe there is answered
# by the network; the network's own counters say how many answers reached
# the source, the result lines how many were recorded.
result, answering, timeout_ms = sys.argv[10], int(sys.argv[11]), int(sys.argv[12])
before, after = json.loads(sys.argv[13]), json.loads(sys.argv[14])
delta = lambda *keys: sum(int(after[k]) - int(before[k]) for k in keys)
reached = delta("SRC_ANSWERS4", "SRC_ANSWERS6")
sent = delta("ROUTER_TIME_EXCEEDED4", "ROUTER_TIME_EXCEEDED6", "DST_ECHO_REPLIES4", "DST_ECHO_REPLIES6")
recorded, samples = 0, []
for line in open(result):
    for hop in json.loads(line)["Hops"]:
        answered = round(hop["Snt"] * (100 - hop["Loss"]) / 100)
        recorded += answered
        if hop["TTL"] <= answering and answered:
            # Best and worst are two of the samples; with two rounds, both.
            samples += [hop["BestTime"], hop["WrstTime"]] if answered > 1 else [hop["LastTime"]]
samples.sort()
pct = lambda q: samples[min(len(samples) - 1, int(q * (len(samples) - 1)))] / 1e6
print(f"load average at start   {sys.argv[15]}")
print(f"answers sent by network {sent}")
print(f"answers reached source  {reached}")
print(f"answers recorded        {recorded}")
print(f"false loss              {(reached - recorded) / reached * 100 if reached else 0:.2f} %")
if samples:
    print(f"RTT of answering hops   p50 {pct(0.5):.3f} / p99 {pct(0.99):.3f} / max {samples[-1] / 1e6:.3f} ms")
    print(f"RTTs above the timeout  {sum(1 for s in samples if s > timeout_ms * 1e6)}")
PY
