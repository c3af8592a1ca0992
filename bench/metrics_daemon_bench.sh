#!/usr/bin/env bash
# The daemon's extra CPU for its metrics: the real daemon measuring 1000
# targets of 8 hops in the routed test network (routers 1 to 3 answer, every
# hop past router 3 is silent, max_hops 9), once without the metrics
# section and once with it, scraped over HTTP every SCRAPE_SECONDS. Prints
# the daemon's CPU seconds over the same window in both runs, the
# difference, and the scrape times (curl's total time). Needs root.
#
#   bench/metrics_daemon_bench.sh [WINDOW_SECONDS] [SCRAPE_SECONDS]    (60 1)
set -euo pipefail
cd "$(dirname "$0")/.."

window=${1:-60}
every=${2:-1}
targets=1000

cmake -S . -B build-bench -DHOPVANE_TESTS=OFF -DHOPVANE_BENCH=OFF >/dev/null
cmake --build build-bench -j2 --target hopvane >/dev/null

prefix="hvmet$$"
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
scripts/testnet silent-tail "$prefix" 3

config() {  # $1: the metrics section, or nothing
  echo "interval: 10"
  echo "max_hops: 9"
  echo "ping_count: 2"
  echo "timeout_ms: 200"
  printf '%s' "$1"
  echo "targets:"
  for i in $(seq 0 $(( targets - 1 ))); do
    echo "  - {dst: 198.18.$(( 3 + i / 250 )).$(( 1 + i % 250 )), target_node: t$i, operator: op$(( i % 7 ))}"
  done
}

cpu_seconds() {  # utime + stime of $pid
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$pid/stat"
}

run() {  # $1: label, $2: metrics section
  config "$2" >"$work/config.yaml"
  ip netns exec "$NS_SRC" build-bench/hopvane -c "$work/config.yaml" -l "$work/result.log" 2>"$work/log" &
  pid=$!
  # Let the first cycles settle before measuring.
  sleep 12
  local before after
  before=$(cpu_seconds)
  : >"$work/scrapes"
  local end=$(( $(date +%s) + window ))
  while (( $(date +%s) < end )); do
    if [ -n "$2" ]; then
      ip netns exec "$NS_SRC" curl -s -o "$work/scrape" -w '%{time_total} %{size_download}\n' \
        http://127.0.0.1:9469/metrics >>"$work/scrapes" || true
    fi
    sleep "$every"
  done
  after=$(cpu_seconds)
  kill -INT "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  echo "$1 $(echo "$after - $before" | bc -l)"
}

echo "1000 targets of 8 hops, interval 10 s, window ${window} s, scrape every ${every} s; load: $(cut -d' ' -f1-3 /proc/loadavg)"
plain=$(run without "")
with=$(run with $'metrics:\n  listen: "127.0.0.1:9469"\n')
p=${plain#* }; w=${with#* }
printf 'daemon CPU without metrics: %.2f s\n' "$p"
printf 'daemon CPU with metrics:    %.2f s\n' "$w"
printf 'extra: %.2f s over %d s = %.1f %% of one core\n' "$(echo "$w - $p" | bc -l)" "$window" \
  "$(echo "($w - $p) * 100 / $window" | bc -l)"
sort -n "$work/scrapes" | awk '{ t[NR] = $1; b = $2 } END {
  if (NR) printf "scrapes: %d, time min %.3f s, median %.3f s, max %.3f s, %d bytes\n", NR, t[1], t[int((NR + 1) / 2)], t[NR], b }'
