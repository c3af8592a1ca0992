#!/usr/bin/env bash
# How close the shared engine's CPU per probe comes to the floor: the
# minimal prober bench/floor (sendmmsg batches of 64 with a hop-limit control
# message each, recvmmsg after every batch, every answer recorded) and the
# daemon with "probe_sockets: shared", unpaced and paced, on the same test
# network (bench/testnet-delay with a plain link: src - r1 - r2 - r3 - dst,
# destinations at hop 4, answered by dst; IPv4 while the 250 addresses last,
# then IPv6, as bench/compare.sh has them), 5 probes per hop, in one run.
# The CPU is the tool's own (user and system, rusage of the process and what
# it waited for), so builds beside it on the machine change it little; the
# probes are those router 1 saw (echo requests or SYNs to the targets), the
# same count for every tool. Prints one table: CPU per probe, its ratio to
# the floor's of the same protocol and size, the answers, and for the daemon
# the 50th and 99th percentile of the reported round-trip times (every hop's
# LastTime, BestTime and WrstTime), and the load average around each run.
# Needs root.
#
#   bench/floor.sh [OUTDIR]                  (default: a new /tmp directory)
#
# Environment: SIZES ("1000 10000"), PROTOCOLS ("icmp tcp"), TOOLS ("floor
# floor-stamped hopvane-shared floor-paced hopvane-shared-paced
# hopvane-shared-steady hopvane-shared-paced-steady scamper"; scamper only
# if installed; floor-stamped is the floor that also takes the kernel
# stamps the daemon times its probes by, so the rows show what fidelity
# costs apart from what the engine does; the -steady rows run the daemon
# for two cycles of PACE_TARGETS targets, unpaced and paced, at the paced
# interval, and give the CPU of its threads over the second cycle per probe
# that cycle's reports sent: what a daemon costs once started, while the
# other rows count its start and its first cycle, whose batch span is set
# for runs of max_hops x ping_count probes), PACE_RATE (400 probes
# a second), PACE_TICK_MS (50: the paced floor sends what is due this often,
# as the daemon batches its paced probes), PACE_TARGETS (200: the paced rows probe this many targets,
# whatever the size, so that the run stays short), TCP_PORT (443), PROFILE (1: a perf profile of the shared daemon at
# the largest size for each protocol, top entries printed; with
# PROFILE_PACED=1 of the paced daemon on PACE_TARGETS instead), HOPVANE and
# FLOOR (binaries to use instead of building build-bench/), BEFORE (another
# daemon binary, e.g. of an older commit: the tools hopvane-shared-before and
# hopvane-shared-paced-before run it, so that a before and after share one
# run and the machine's load), REPEAT (1: the tools run this many times in
# turn, size by size, and the table gives each one's median, with the
# lowest and highest CPU per probe beside it: single runs on a shared
# machine differ by a third).
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=${SIZES:-"1000 10000"}
protocols=${PROTOCOLS:-"icmp tcp"}
tools=${TOOLS:-"floor floor-stamped hopvane-shared floor-paced hopvane-shared-paced hopvane-shared-steady hopvane-shared-paced-steady scamper"}
pace_rate=${PACE_RATE:-400}
pace_targets=${PACE_TARGETS:-200}
pace_tick_ms=${PACE_TICK_MS:-50}
repeat=${REPEAT:-1}
tcp_port=${TCP_PORT:-443}
probes_per_hop=5
ttls=4   # dst is hop 4
timeout_ms=1000

hopvane=${HOPVANE:-}
floor=${FLOOR:-}
if [ -z "$hopvane" ] || [ -z "$floor" ]; then
  cmake -S . -B build-bench -DHOPVANE_TESTS=OFF -DHOPVANE_BENCH=ON -DHOPVANE_FUZZ=OFF >/dev/null
  cmake --build build-bench -j"$(nproc)" --target hopvane floor >/dev/null
  hopvane=${hopvane:-build-bench/hopvane}
  floor=${floor:-build-bench/bench/floor}
fi
hopvane=$(realpath "$hopvane")
floor=$(realpath "$floor")
before_binary=${BEFORE:+$(realpath "$BEFORE")}
if ! command -v scamper >/dev/null; then tools=${tools//scamper/}; fi

out=${1:-$(mktemp -d /tmp/hopvane-floor.XXXXXX)}
mkdir -p "$out"
: >"$out/rows.jsonl"
prefix="hvfl$$"
listener=""
wrap=()   # what the daemon runs under (the profile's perf)
stop_listener() {
  if [ -n "$listener" ]; then
    # Started a moment ago, it may not have its handlers yet: asked again.
    local i
    for i in 1 2 3 4 5 6 7 8 9 10; do
      kill "$listener" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL "$listener" 2>/dev/null || true
    wait "$listener" 2>/dev/null || true
    listener=""
  fi
}
cleanup() {
  stop_listener
  bench/testnet-delay down "$prefix" >/dev/null 2>&1 || true
}
trap cleanup EXIT

bench/testnet-delay up "$prefix" 0 >/dev/null
eval "$(bench/testnet-delay addrs "$prefix")"
in_src() { ip netns exec "$NS_SRC" "$@"; }
in_dst() { ip netns exec "$NS_DST" "$@"; }

# Router 1 counts the probes every tool sends towards the targets.
ip netns exec "$NS_R1" nft -f - <<'EOF'
table inet hvfloor_count {
  counter probes { }
  chain prerouting {
    type filter hook prerouting priority -300; policy accept;
    iifname "west" ip daddr 198.18.5.0/24 icmp type echo-request counter name "probes"
    iifname "west" ip6 daddr 2001:db8:5::/64 icmpv6 type echo-request counter name "probes"
    iifname "west" ip daddr 198.18.5.0/24 tcp flags & (syn | ack) == syn counter name "probes"
    iifname "west" ip6 daddr 2001:db8:5::/64 tcp flags & (syn | ack) == syn counter name "probes"
  }
}
EOF
probes_counted() {
  ip netns exec "$NS_R1" nft list counter inet hvfloor_count probes | awk '$1 == "packets" { print $2 }'
}

# For tcp the destinations drop echo requests and accept on TCP_PORT, as in
# bench/compare.sh; for icmp that is taken away.
destinations_for() {
  local protocol=$1
  stop_listener
  in_dst nft delete table inet hvfloor_proto 2>/dev/null || true
  [ "$protocol" = icmp ] && return
  in_dst nft -f - <<'EOF'
table inet hvfloor_proto {
  chain input {
    type filter hook input priority -5; policy accept;
    icmp type echo-request drop
    icmpv6 type echo-request drop
  }
}
EOF
  ip netns exec "$NS_DST" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::", int(sys.argv[1])))
s.listen(4096)
while True:
    s.accept()[0].close()
' "$tcp_port" &
  listener=$!
}

write_targets() {
  local n=$1 i
  for i in $(seq 0 $(( n - 1 ))); do
    if (( i % 2 == 0 && i / 2 < 250 )); then
      echo "198.18.5.$(( 3 + i / 2 ))"
    else
      printf '2001:db8:5::%x\n' $(( 256 + i ))
    fi
  done
}

measure() { python3 bench/compare_report.py measure "$@"; }

run_floor() {
  local protocol=$1 rate=$2 dir=$3 stamps=${4:-0}
  measure "$dir/measure.json" --limit 900 -- ip netns exec "$NS_SRC" "$floor" --protocol "$protocol" \
    --targets "$dir/targets" --src4 "$SRC4" --src6 "$SRC6" --ttls "$ttls" --rounds "$probes_per_hop" \
    --port "$tcp_port" --rate "$rate" --tick-ms "$pace_tick_ms" --timeout-ms "$timeout_ms" --stamps "$stamps" \
    >"$dir/result"
}

# Room for n targets' probes at the pace rate, and a fifth more.
paced_interval() { echo $(( ($1 * ttls * probes_per_hop * 6 / 5 + pace_rate - 1) / pace_rate )); }

# cycles 2: the daemon measures twice, and the second cycle's CPU is the
# row's (steady); the interval is then the paced one, paced or not.
run_hopvane() {
  local protocol=$1 rate=$2 n=$3 dir=$4 binary=${5:-$hopvane} cycles=${6:-1}
  rm -f "$dir/result"   # the run ends when it has n lines (a cycle's)
  {
    if [ "$rate" -gt 0 ] || [ "$cycles" -gt 1 ]; then
      echo "interval: $(paced_interval "$n")"
    else
      echo "interval: 3600"
    fi
    if [ "$rate" -gt 0 ]; then echo "probe_rate: $rate"; fi
    echo "probe_sockets: shared"
    echo "max_hops: 31"
    echo "ping_count: $probes_per_hop"
    echo "timeout_ms: $timeout_ms"
    echo "targets:"
    local i=0 dst probe=""
    [ "$protocol" = tcp ] && probe=", protocol: tcp, port: $tcp_port"
    while read -r dst; do
      echo "  - {dst: \"$dst\", target_node: t$i$probe}"
      i=$(( i + 1 ))
    done <"$dir/targets"
  } >"$dir/config.yaml"
  local mark=()
  [ "$cycles" -gt 1 ] && mark=(--mark-lines "$n")
  measure "$dir/measure.json" --until-lines "$dir/result" $(( n * cycles )) "${mark[@]}" --limit 900 -- \
    "${wrap[@]}" ip netns exec "$NS_SRC" "$binary" -c "$dir/config.yaml" -l "$dir/result" 2>"$dir/daemon.log"
}

run_scamper() {
  local protocol=$1 dir=$2 method="icmp-paris"
  [ "$protocol" = tcp ] && method="tcp -d $tcp_port"
  measure "$dir/measure.json" --limit 900 -- ip netns exec "$NS_SRC" prlimit --nofile="$(ulimit -Hn)" \
    scamper -O json -p 10000 -o "$dir/result" \
    -c "trace -P $method -q $probes_per_hop -Q -w $(( (timeout_ms + 999) / 1000 )) -m 30" -f "$dir/targets"
}

# One row: the tool's CPU, the probes router 1 saw, what it recorded.
row() {
  python3 - "$@" <<'EOF'
import json, sys
tool, protocol, n, size, dir_, probes, load_before, load_after = sys.argv[1:9]
m = json.load(open(dir_ + "/measure.json"))
probes = int(probes)
cpu = m["cpu_user_s"] + m["cpu_sys_s"]
user, system = m["cpu_user_s"], m["cpu_sys_s"]
steady = tool.endswith("-steady")
answers, times = None, []
if tool.startswith("floor"):
    for line in open(dir_ + "/result"):
        if line.startswith("floor:"):
            answers = int(dict(kv.split("=") for kv in line.split()[1:])["answers"])
elif tool.startswith("hopvane"):
    answers = 0
    lines = open(dir_ + "/result").read().splitlines()
    if steady:
        # The second cycle's reports and CPU: its probes are those they sent.
        lines = lines[int(n):2 * int(n)]
        cpu, user, system = m["window_cpu_s"], None, None
        probes = sum(hop["Snt"] for line in lines for hop in json.loads(line).get("Hops", []))
    for line in lines:
        for hop in json.loads(line).get("Hops", []):
            if not hop.get("Success"):
                continue
            answers += round(hop["Snt"] * (100 - hop["Loss"]) / 100)
            times += [hop["LastTime"], hop["BestTime"], hop["WrstTime"]]
times.sort()
pct = lambda p: times[min(len(times) - 1, int(len(times) * p))] / 1000 if times else None
print(json.dumps(dict(tool=tool, protocol=protocol, targets=int(n), size=int(size), probes=probes, cpu_s=cpu,
                      user_s=user, sys_s=system, wall_s=m["wall_s"],
                      us_per_probe=cpu * 1e6 / probes if probes else None, answers=answers,
                      rtt_p50_us=pct(0.5), rtt_p99_us=pct(0.99), load=f"{load_before}->{load_after}")))
EOF
}

for protocol in $protocols; do
  destinations_for "$protocol"
  for n in $sizes; do
   for round in $(seq "$repeat"); do
    for tool in $tools; do
      count=$n
      case $tool in *-paced* | *-steady) count=$(( pace_targets < n ? pace_targets : n )) ;; esac
      dir="$out/$protocol-$n-$tool"
      [ "$repeat" -gt 1 ] && dir="$dir-$round"
      mkdir -p "$dir"
      write_targets "$count" >"$dir/targets"
      echo "floor: $protocol, $n targets, $tool" >&2
      load_before=$(cut -d' ' -f1 /proc/loadavg)
      before=$(probes_counted)
      case $tool in
        floor) run_floor "$protocol" 0 "$dir" ;;
        floor-stamped) run_floor "$protocol" 0 "$dir" 1 ;;
        floor-paced) run_floor "$protocol" "$pace_rate" "$dir" ;;
        hopvane-shared) run_hopvane "$protocol" 0 "$count" "$dir" ;;
        hopvane-shared-paced) run_hopvane "$protocol" "$pace_rate" "$count" "$dir" ;;
        hopvane-shared-steady) run_hopvane "$protocol" 0 "$count" "$dir" "$hopvane" 2 ;;
        hopvane-shared-paced-steady) run_hopvane "$protocol" "$pace_rate" "$count" "$dir" "$hopvane" 2 ;;
        hopvane-shared-before) run_hopvane "$protocol" 0 "$count" "$dir" "$before_binary" ;;
        hopvane-shared-paced-before) run_hopvane "$protocol" "$pace_rate" "$count" "$dir" "$before_binary" ;;
        scamper) run_scamper "$protocol" "$dir" ;;
        *) echo "floor: unknown tool '$tool'" >&2; exit 2 ;;
      esac
      sleep 1   # answers still on the way
      probes=$(( $(probes_counted) - before ))
      row "$tool" "$protocol" "$count" "$n" "$dir" "$probes" "$load_before" "$(cut -d' ' -f1 /proc/loadavg)" \
        >>"$out/rows.jsonl"
    done
   done
  done
done
stop_listener

# "x floor": against the floor of the same protocol and size, paced
# against paced; "x stamped": against the floor that takes the stamps too;
# "x unpaced": the paced daemon against the unpaced one.
python3 - "$out/rows.jsonl" <<'EOF' | tee "$out/table.txt"
import json, sys
runs = {}
for line in open(sys.argv[1]):
    r = json.loads(line)
    runs.setdefault((r["protocol"], r["size"], r["tool"]), []).append(r)
# The run of median CPU per probe stands for its tool; the others give the range.
rows = []
for group in runs.values():
    group.sort(key=lambda r: r["us_per_probe"] or 0)
    median = dict(group[(len(group) - 1) // 2])
    median["range"] = (f"{group[0]['us_per_probe']:.1f}-{group[-1]['us_per_probe']:.1f} ({len(group)})"
                       if len(group) > 1 and group[0]["us_per_probe"] else "")
    rows.append(median)
per_probe = {(r["protocol"], r["size"], r["tool"]): r["us_per_probe"] for r in rows}
fmt = "{:<5} {:>7} {:<27} {:>8} {:>8} {:>7} {:>6} {:>9} {:>16} {:>8} {:>10} {:>10} {:>8} {:>8}  {}"
print(fmt.format("proto", "targets", "tool", "probes", "answers", "cpu_s", "sys_%", "us/probe", "range (runs)",
                 "x floor", "x stamped", "x unpaced", "p50_us", "p99_us", "load"))
ratio = lambda a, b: f"{a / b:.2f}" if a and b else "-"
for r in rows:
    key = (r["protocol"], r["size"])
    paced = "-paced" in r["tool"]
    base = per_probe.get(key + ("floor-paced" if paced else "floor",))
    if r["tool"].endswith("-steady") and not paced:
        base = None  # the floor's row is of the size, not of the paced targets
    unpaced = None
    if r["tool"].startswith("hopvane-shared-paced"):
        unpaced = per_probe.get(key + (r["tool"].replace("-paced", ""),))
    stamped = per_probe.get(key + ("floor-stamped",)) if r["tool"].startswith("hopvane-shared") and not paced else None
    f = lambda v, spec: format(v, spec) if v is not None else "-"
    print(fmt.format(r["protocol"], r["targets"], r["tool"], r["probes"], f(r["answers"], "d"),
                     f"{r['cpu_s']:.2f}", f"{100 * r['sys_s'] / r['cpu_s']:.0f}" if r["cpu_s"] and r["sys_s"] is not None else "-",
                     f(r["us_per_probe"], ".2f"), r["range"], ratio(r["us_per_probe"], base),
                     ratio(r["us_per_probe"], stamped),
                     ratio(r["us_per_probe"], unpaced),
                     f(r["rtt_p50_us"], ".1f"), f(r["rtt_p99_us"], ".1f"), r["load"]))
EOF

if [ "${PROFILE:-0}" = 1 ]; then
  # Where the shared daemon's CPU goes, at the largest size, per protocol.
  n=${sizes##* }
  for protocol in $protocols; do
    destinations_for "$protocol"
    dir="$out/profile-$protocol-$n"
    mkdir -p "$dir"
    write_targets "$n" >"$dir/targets"
    rm -f "$dir/perf.data"
    # perf ends the daemon when the measurement interrupts it.
    wrap=(perf record -F 1999 -g -o "$dir/perf.data" --)
    if [ "${PROFILE_PACED:-0}" = 1 ]; then
      write_targets "$pace_targets" >"$dir/targets"
      run_hopvane "$protocol" "$pace_rate" "$pace_targets" "$dir" >/dev/null 2>&1 || true
    else
      run_hopvane "$protocol" 0 "$n" "$dir" >/dev/null 2>&1 || true
    fi
    wrap=()
    {
      echo "profile: $protocol, $n targets (self, by object, then by symbol)"
      for sort in dso dso,symbol; do
        { perf report -i "$dir/perf.data" --no-children --sort "$sort" -g none --stdio 2>/dev/null || true; } |
          { grep -E '^ +[0-9]' || true; } | sed -e 's/ *$//' -e 's/ *- *- *$//' | sed -n 1,25p
      done
    } | tee "$dir/profile.txt"
  done
  stop_listener
fi
echo "floor: table in $out/table.txt" >&2
