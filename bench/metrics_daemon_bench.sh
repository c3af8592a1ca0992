#!/usr/bin/env bash
# The daemon's cost of serving its metrics: the real daemon measuring
# TARGETS paths of HOPS TTLs in the routed test network on the shared
# engine (routers 1 to 3 answer, every hop past router 3 is silent, so
# every path is unreached and has HOPS hops), once without the metrics
# section and once with it, scraped over HTTP every SCRAPE_SECONDS. The
# targets are TARGETS names over the 254 addresses of 198.18.5.0/24, all
# routed to router 3: a path is its names and addresses, so each is a path
# of its own. Prints the daemon's CPU seconds over the same window in both
# runs and the difference; the CPU of the web server's threads (CivetWeb's,
# which collect and serialise every scrape) per scrape, which the probing
# does not blur; the scrape times (curl's total time), the size of a scrape
# and the series it holds. Needs root.
#
#   bench/metrics_daemon_bench.sh [WINDOW_SECONDS] [SCRAPE_SECONDS]    (60 5)
#   TARGETS=10000 HOPS=16 MAX_SERIES=0 HOPVANE=build-bench/hopvane
#
# MAX_SERIES, when not 0, is written as metrics.max_series. HOPVANE names a
# binary to measure instead of building one (an older build, to compare).
set -euo pipefail
cd "$(dirname "$0")/.."

window=${1:-60}
every=${2:-5}
targets=${TARGETS:-10000}
hops=${HOPS:-16}
max_series=${MAX_SERIES:-0}
binary=${HOPVANE:-}

if [ -z "$binary" ]; then
  cmake -S . -B build-bench -DHOPVANE_TESTS=OFF -DHOPVANE_BENCH=OFF >/dev/null
  cmake --build build-bench -j2 --target hopvane >/dev/null
  binary=build-bench/hopvane
fi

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

# One probe per hop, and a cycle long enough for the silent tail: each run
# waits out HOPS - 3 timeouts of 200 ms.
interval=$(( hops / 4 + 10 ))
config() {  # $1: the metrics section, or nothing
  echo "interval: $interval"
  echo "max_hops: $(( hops + 1 ))"
  echo "ping_count: 1"
  echo "timeout_ms: 200"
  echo "probe_sockets: shared"
  printf '%s' "$1"
  echo "targets:"
  for i in $(seq 0 $(( targets - 1 ))); do
    echo "  - {dst: 198.18.5.$(( 1 + i % 254 )), target_node: t$i, operator: op$(( i % 7 ))}"
  done
}

cpu_seconds() {  # utime + stime of $pid
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$pid/stat"
}

web_cpu_seconds() {  # utime + stime of $pid's CivetWeb threads
  local task total=0
  for task in /proc/"$pid"/task/*; do
    case $(cat "$task/comm" 2>/dev/null) in
      civetweb*) total=$(awk -v hz="$(getconf CLK_TCK)" -v sum="$total" \
                   '{ sub(/.*\) /, ""); print sum + ($12 + $13) / hz }' "$task/stat") ;;
    esac
  done
  echo "$total"
}

run() {  # $1: label, $2: metrics section
  config "$2" >"$work/config.yaml"
  ip netns exec "$NS_SRC" "$binary" -c "$work/config.yaml" -l "$work/result.log" 2>"$work/log" &
  pid=$!
  # Every path measured once before measuring.
  sleep $(( interval + 5 ))
  local before after web_before web_after
  before=$(cpu_seconds)
  web_before=$(web_cpu_seconds)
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
  web_after=$(web_cpu_seconds)
  echo "$(echo "$web_after - $web_before" | bc -l)" >"$work/web_cpu"
  kill -INT "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  echo "$1 $(echo "$after - $before" | bc -l)"
}

section=$'metrics:\n  listen: "127.0.0.1:9469"\n'
[ "$max_series" != 0 ] && section+="  max_series: $max_series"$'\n'
echo "$targets targets of $hops hops, interval $interval s, window ${window} s, scrape every ${every} s," \
  "$binary; load: $(cut -d' ' -f1-3 /proc/loadavg)"
plain=$(run without "")
with=$(run with "$section")
p=${plain#* }; w=${with#* }
scrapes=$(wc -l <"$work/scrapes")
printf 'daemon CPU without metrics: %.2f s\n' "$p"
printf 'daemon CPU with metrics:    %.2f s\n' "$w"
printf 'extra: %.2f s over %d s = %.1f %% of one core; %d scrapes, %.3f s of CPU per scrape\n' \
  "$(echo "$w - $p" | bc -l)" "$window" "$(echo "($w - $p) * 100 / $window" | bc -l)" "$scrapes" \
  "$(echo "($w - $p) / ($scrapes + ($scrapes == 0))" | bc -l)"
printf 'web server CPU: %.2f s, %.3f s per scrape\n' "$(cat "$work/web_cpu")" \
  "$(echo "$(cat "$work/web_cpu") / ($scrapes + ($scrapes == 0))" | bc -l)"
sort -n "$work/scrapes" | awk '{ t[NR] = $1; b = $2 } END {
  if (NR) printf "scrapes: %d, time min %.3f s, median %.3f s, max %.3f s, %d bytes\n", NR, t[1], t[int((NR + 1) / 2)], t[NR], b }'
# The last scrape: its series (every line that is not a comment) and, per
# family, how many.
printf 'series in the last scrape: %d\n' "$(grep -vc '^#' "$work/scrape")"
grep -v '^#' "$work/scrape" | sed 's/[{ ].*//' | sort | uniq -c | sort -rn | awk '$1 > 1 { printf "  %8d %s\n", $1, $2 }'
grep -E '^hopvane_(paths_hops_left_out|metrics_max_series) ' "$work/scrape" || true
