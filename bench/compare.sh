#!/usr/bin/env bash
# hopvane (both probe engines), mtr and scamper side by side on the same
# test network (bench/testnet-delay: src ==RTT== r1 - r2 - r3 - dst,
# destinations at hop 4), with 10 to 10,000 targets and 5 probes per hop, on
# a plain path and on one with a silent tail (router 2 forwards nothing,
# hops 3.. stay silent, at most 8 TTLs probed), once with 50 ms added on the
# first link and once without (every hop 20 to 60 us away). For every tool
# run: the reports, wall time to the last one, CPU and CPU per probe sent,
# peak RSS, peak threads, the answers that reached the source against those
# the tool recorded (false loss), and the round-trip error against the added
# RTT (without one: the reported RTT itself). Prints the table, writes
# compare.csv and compare.png to the output directory. Needs root.
#
#   bench/compare.sh [OUTDIR]                 (default: a new /tmp directory)
#
# The variant "policed" (opt-in: VARIANTS) has routers that police their
# time-exceeded and unreachable messages to POLICE_PER_S (100) a second
# each, as hardware routers do, and shows what each tool loses to it: the
# table's loss per TTL (1..3) and at the destination (TTL 4). Beside the
# unpaced tools there run hopvane-paced and hopvane-shared-paced (the
# daemon with "probe_rate: PACE_RATE" and an interval that fits the cycle's
# probes at that rate) and scamper-paced (scamper at -p PACE_RATE): the
# same probes per second. For 10,000 targets in a 600 s interval, e.g.:
#   VARIANTS=policed RTT_MS=0 SIZES=10000 TOOLS="hopvane-shared-paced
#   scamper-paced" PACE_RATE=400 PACE_INTERVAL=600 bench/compare.sh
#
# TCP and UDP rows (PROTOCOLS="tcp udp"): every tool probes with TCP SYNs
# to TCP_PORT or UDP datagrams to UDP_PORT instead of echo requests. The
# destinations then drop echo requests, listen on TCP_PORT (an accept loop
# that closes what it accepts) and answer UDP_PORT with port unreachable, so
# only a tcp or udp probe reaches them. The counters follow the protocol:
# probes are the SYNs (or datagrams) the source sent to the targets, answers
# the routers' time-exceeded messages plus the destinations' SYN-ACKs and
# resets (or port unreachables). hopvane's targets carry "protocol" and
# "port"; mtr runs with -T (or -u) -P PORT -Z TIMEOUT; scamper with
# trace -P tcp (or udp-paris) -d PORT. The rows of the feature, e.g.:
#   PROTOCOLS="tcp udp" SIZES="10 100 1000" bench/compare.sh
#   PROTOCOLS=tcp SIZES=10000 TOOLS=hopvane-shared bench/compare.sh
#
# Environment: SIZES ("10 100 1000 2000 10000"), VARIANTS ("path silent"),
# RTT_MS ("50 0": the added round-trip times, one network each; 0 is the
# plain link, no delay line), TIMEOUT_MS (1000), MTR_PARALLEL (100), TOOLS
# ("hopvane hopvane-shared mtr scamper"), PROFILE (1: perf profile of
# hopvane at the largest size, path variant), HOPVANE (build-bench/hopvane; set it
# to compare another build, which is then not rebuilt), POLICE_PER_S (100),
# PACE_RATE (300 probes a second), PACE_INTERVAL (the paced daemon's
# interval; default: the cycle's probes at PACE_RATE, plus a fifth), PROTOCOLS
# ("icmp"; any of icmp, tcp, udp), TCP_PORT (443), UDP_PORT (33434).
#
# How each tool runs, as a user would run it:
#   hopvane  the daemon, one cycle of all targets into its result file;
#            hopvane-shared the same with "probe_sockets: shared"
#            hopvane-datagram the same with "probe_sockets: datagram" (opt-in:
#            TOOLS; the source's net.ipv4.ping_group_range lets every group
#            open echo sockets)
#   mtr      one "mtr -n -r -c 5 --json" per target, MTR_PARALLEL at a time
#            (xargs -P); for tcp and udp with -T/-u -P PORT -Z TIMEOUT
#   scamper  one process for all targets: trace -P icmp-paris -q 5 -Q
#            (tcp: -P tcp -d PORT; udp: -P udp-paris -d PORT),
#            -p 10000 (the default of 20 packets per second would take an
#            hour for a thousand targets), wait 1 s per probe
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=${SIZES:-"10 100 1000 2000 10000"}
variants=${VARIANTS:-"path silent"}
rtts=${RTT_MS:-"50 0"}
timeout_ms=${TIMEOUT_MS:-1000}
mtr_parallel=${MTR_PARALLEL:-100}
tools=${TOOLS:-"hopvane hopvane-shared mtr scamper"}
probes_per_hop=5
silent_max_ttl=8
police_per_s=${POLICE_PER_S:-100}
pace_rate=${PACE_RATE:-300}
protocols=${PROTOCOLS:-icmp}
tcp_port=${TCP_PORT:-443}
udp_port=${UDP_PORT:-33434}
for protocol in $protocols; do
  case $protocol in icmp | tcp | udp) ;; *) echo "compare: unknown protocol '$protocol'" >&2; exit 2 ;; esac
done

hopvane=${HOPVANE:-}
if [ -z "$hopvane" ]; then
  scripts/install-deps
  cmake -S . -B build-bench -DHOPVANE_TESTS=OFF -DHOPVANE_BENCH=OFF >/dev/null
  cmake --build build-bench -j"$(nproc)" --target hopvane >/dev/null
  hopvane=build-bench/hopvane
fi
hopvane=$(realpath "$hopvane")
hopvane_comm=$(basename "$hopvane" | cut -c1-15)   # its name in /proc/PID/stat

out=${1:-$(mktemp -d /tmp/hopvane-compare.XXXXXX)}
mkdir -p "$out"
: >"$out/runs.jsonl"
prefix="hvcmp$$"
listener=""
cleanup() {
  stop_listener
  bench/testnet-delay down "$prefix" >/dev/null 2>&1 || true
}
trap cleanup EXIT
in_src() { ip netns exec "$NS_SRC" "$@"; }
in_dst() { ip netns exec "$NS_DST" "$@"; }

# The targets' prefixes (write_targets): what the protocol counters count.
targets4=198.18.5.0/24
targets6=2001:db8:5::/64

# nftables counters of tcp and udp probes and their answers: at r1 the SYNs
# and datagrams from the source to the targets (scamper sends its TCP
# probes through a packet socket, past the source's own netfilter hooks);
# at the source the SYN-ACKs and resets from the targets; at dst the
# SYN-ACKs and resets it sent. (Port unreachables and time-exceeded
# messages are in the kernels' ICMP counters.)
count_transport() {
  ip netns exec "$NS_R1" nft -f - <<EOF
table inet hvcmp_count {
  counter probes_tcp { }
  counter probes_udp { }
  chain prerouting {
    type filter hook prerouting priority -300; policy accept;
    iifname "west" ip daddr $targets4 tcp flags & (syn | ack) == syn counter name "probes_tcp"
    iifname "west" ip6 daddr $targets6 tcp flags & (syn | ack) == syn counter name "probes_tcp"
    iifname "west" ip daddr $targets4 meta l4proto udp counter name "probes_udp"
    iifname "west" ip6 daddr $targets6 meta l4proto udp counter name "probes_udp"
  }
}
EOF
  in_src nft -f - <<EOF
table inet hvcmp_count {
  counter answers_tcp { }
  chain prerouting {
    type filter hook prerouting priority -300; policy accept;
    ip saddr $targets4 tcp flags & (syn | ack) == syn | ack counter name "answers_tcp"
    ip6 saddr $targets6 tcp flags & (syn | ack) == syn | ack counter name "answers_tcp"
    ip saddr $targets4 tcp flags & rst == rst counter name "answers_tcp"
    ip6 saddr $targets6 tcp flags & rst == rst counter name "answers_tcp"
  }
}
EOF
  in_dst nft -f - <<EOF
table inet hvcmp_count {
  counter answers_tcp { }
  chain output {
    type filter hook output priority 0; policy accept;
    tcp flags & (syn | ack) == syn | ack counter name "answers_tcp"
    tcp flags & rst == rst counter name "answers_tcp"
  }
}
EOF
}

# One host's counters of count_transport as KEY=VALUE lines, the key
# prefixed.
nft_counters() {
  local key_prefix=$1
  shift
  "$@" nft list table inet hvcmp_count | awk -v p="$key_prefix" '
    $1 == "counter" { name = toupper($2) }
    $1 == "packets" && name != "" { print p name "=" $2; name = "" }'
}

stop_listener() {
  if [ -n "$listener" ]; then
    kill "$listener" 2>/dev/null || true
    wait "$listener" 2>/dev/null || true
    listener=""
  fi
}

# For tcp and udp the destinations drop echo requests, so that only the
# protocol under test reaches them, and a process listens on TCP_PORT and
# closes every connection it accepts (mtr completes its connections; a
# full accept queue would drop SYNs). UDP_PORT has no listener: dst answers
# port unreachable. For icmp all of that is taken away.
destinations_for() {
  local protocol=$1
  stop_listener
  in_dst nft delete table inet hvcmp_proto 2>/dev/null || true
  [ "$protocol" = icmp ] && return
  in_dst nft -f - <<'EOF'
table inet hvcmp_proto {
  chain input {
    type filter hook input priority -5; policy accept;
    icmp type echo-request drop
    icmpv6 type echo-request drop
  }
}
EOF
  # Not through in_dst: $! must be the listener itself (ip execs it).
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

# Counters of the network (answers sent and received) and of the source
# (echo requests sent), as one JSON object.
counters_json() {
  {
    bench/testnet-delay stats "$prefix"
    in_src cat /proc/net/snmp /proc/net/snmp6 | awk '
      $1 == "Icmp:" && !names {
        for (i = 2; i <= NF; i++) { if ($i == "OutEchos") col = i; if ($i == "InDestUnreachs") unreach = i }
        names = 1; next
      }
      $1 == "Icmp:" { print "PROBES_SENT4=" $col; print "SRC_UNREACHABLE4=" $unreach }
      $1 == "Icmp6OutEchos" { print "PROBES_SENT6=" $2 }
      $1 == "Icmp6InDestUnreachs" { print "SRC_UNREACHABLE6=" $2 }'
    in_dst cat /proc/net/snmp /proc/net/snmp6 | awk '
      $1 == "Icmp:" && !names { for (i = 2; i <= NF; i++) if ($i == "OutDestUnreachs") col = i; names = 1; next }
      $1 == "Icmp:" { print "DST_UNREACHABLE4=" $col }
      $1 == "Icmp6OutDestUnreachs" { print "DST_UNREACHABLE6=" $2 }'
    nft_counters SRC_ in_src
    nft_counters R1_ ip netns exec "$NS_R1"
    nft_counters DST_ in_dst
  } | python3 -c 'import json, sys; print(json.dumps(dict(l.strip().split("=", 1) for l in sys.stdin if "=" in l)))'
}

line_json() {
  bench/testnet-delay line-report "$prefix" |
    python3 -c 'import json, sys; print(json.dumps(dict(l.strip().split("=", 1) for l in sys.stdin if "=" in l)))'
}

# Targets: IPv4 and IPv6 in turn while IPv4 addresses last (250), then
# IPv6; all distinct, all answered by dst.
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

# A run ends (SIGINT, then SIGKILL) when it takes longer than this.
limit_s() { echo $(( 900 + $1 / 5 )); }

# The paced daemon's interval: PACE_INTERVAL, or the time n targets' probes
# (at most 4 TTLs answer here) take at the rate, plus a fifth.
pace_interval_s() {
  local n=$1
  echo "${PACE_INTERVAL:-$(( (n * 4 * probes_per_hop * 6 / 5 + pace_rate - 1) / pace_rate ))}"
}

run_hopvane() {
  local sockets=$1 rate=$2 n=$3 max_ttl=$4 dir=$5
  {
    if [ "$rate" -gt 0 ]; then
      echo "interval: $(pace_interval_s "$n")"
      echo "probe_rate: $rate"
    else
      echo "interval: 3600"
    fi
    echo "probe_sockets: $sockets"
    echo "max_hops: $(( max_ttl + 1 ))"   # it probes TTL 1 .. max_hops - 1
    echo "ping_count: $probes_per_hop"
    echo "timeout_ms: $timeout_ms"
    echo "targets:"
    local i=0 dst probe=""
    case $protocol in
      tcp) probe=", protocol: tcp, port: $tcp_port" ;;
      udp) probe=", protocol: udp, port: $udp_port" ;;
    esac
    while read -r dst; do
      echo "  - {dst: \"$dst\", target_node: t$i$probe}"
      i=$(( i + 1 ))
    done <"$dir/targets"
  } >"$dir/config.yaml"
  python3 bench/compare_report.py measure "$dir/measure.json" --until-lines "$dir/result" "$n" \
    --limit "$(limit_s "$n")" --threads-of "$hopvane_comm" -- ip netns exec "$NS_SRC" "$hopvane" -c "$dir/config.yaml" -l "$dir/result" 2>"$dir/daemon.log"
}

run_mtr() {
  local n=$1 max_ttl=$2 dir=$3
  # Each report into a file of its own, joined at the end: through one pipe
  # the reports of more than 4 KiB (tcp and udp paths that run on past the
  # destination) come in several writes and interleave; with one shared
  # regular file the mtr processes run one after another, not at once.
  local mode=""
  case $protocol in
    tcp) mode="-T -P $tcp_port -Z $(( (timeout_ms + 999) / 1000 ))" ;;
    udp) mode="-u -P $udp_port -Z $(( (timeout_ms + 999) / 1000 ))" ;;
  esac
  mkdir -p "$dir/reports"
  python3 bench/compare_report.py measure "$dir/measure.json" --limit "$(limit_s "$n")" --threads-of mtr -- \
    ip netns exec "$NS_SRC" sh -c "xargs -P $mtr_parallel -I {} sh -c \
      'exec mtr -n -r -c $probes_per_hop -m $max_ttl --json $mode {} >\"$dir/reports/{}\"' \
      <'$dir/targets' 2>'$dir/mtr.log'"
  cat "$dir/reports"/* >"$dir/result"
}

run_scamper() {
  local pps=$1 n=$2 max_ttl=$3 dir=$4 method="icmp-paris"
  case $protocol in
    tcp) method="tcp -d $tcp_port" ;;
    udp) method="udp-paris -d $udp_port" ;;
  esac
  # hopvane raises its own soft open-file limit; scamper, one process for
  # every target, gets the hard limit given here.
  python3 bench/compare_report.py measure "$dir/measure.json" --limit "$(limit_s "$n")" --threads-of scamper -- \
    ip netns exec "$NS_SRC" prlimit --nofile="$(ulimit -Hn)" scamper -O json -p "$pps" -o "$dir/result" \
      -c "trace -P $method -q $probes_per_hop -Q -w $(( (timeout_ms + 999) / 1000 )) -m $max_ttl" \
      -f "$dir/targets"
}

# Each router lets out at most police_per_s time-exceeded and unreachable
# messages a second per IP version (after a burst of 20) and drops the rest;
# in the fault table, so "clear" takes it away.
police_routers() {
  local router family limit="limit rate over $police_per_s/second burst 20 packets drop"
  for router in r1 r2 r3; do
    for family in icmp icmpv6; do
      ip netns exec "$prefix-$router" nft -f - <<EOF
table inet testnet_fault {
  chain output { type filter hook output priority -10; policy accept; }
}
add rule inet testnet_fault output $family type { time-exceeded, destination-unreachable } $limit
EOF
    done
  done
}

run_tool() {
  local tool=$1
  shift
  case $tool in
    hopvane) run_hopvane per-probe 0 "$@" ;;
    hopvane-shared) run_hopvane shared 0 "$@" ;;
    hopvane-datagram) run_hopvane datagram 0 "$@" ;;
    hopvane-paced) run_hopvane per-probe "$pace_rate" "$@" ;;
    hopvane-shared-paced) run_hopvane shared "$pace_rate" "$@" ;;
    mtr) run_mtr "$@" ;;
    scamper) run_scamper 10000 "$@" ;;
    scamper-paced) run_scamper "$pace_rate" "$@" ;;
    *) echo "compare: unknown tool '$tool'" >&2; exit 2 ;;
  esac
}

for rtt_ms in $rtts; do
  bench/testnet-delay up "$prefix" "$rtt_ms"
  eval "$(bench/testnet-delay addrs "$prefix")"
  # Echo sockets for the datagram engine, which the kernel's default
  # range gives to no group.
  in_src sysctl -qw net.ipv4.ping_group_range="0 2147483647"
  count_transport
  for variant in $variants; do
    bench/testnet-delay clear "$prefix"
    max_ttl=30
    if [ "$variant" = silent ]; then
      bench/testnet-delay silent-tail "$prefix" 2
      max_ttl=$silent_max_ttl
    elif [ "$variant" = policed ]; then
      police_routers
    fi
    for protocol in $protocols; do
    destinations_for "$protocol"
    for n in $sizes; do
      for tool in $tools; do
        dir="$out/rtt$rtt_ms-$variant-$protocol-$n-$tool"
        mkdir -p "$dir"
        write_targets "$n" >"$dir/targets"
        echo "compare: RTT $rtt_ms ms, $variant, $protocol, $n targets, $tool" >&2
        line_json >/dev/null   # start the delay line's count afresh
        before=$(counters_json)
        run_tool "$tool" "$n" "$max_ttl" "$dir"
        sleep 2   # answers still on the way
        after=$(counters_json)
        line=$(line_json)
        python3 -c 'import json, sys; print(json.dumps(dict(tool=sys.argv[1], variant=sys.argv[2],
          targets=int(sys.argv[3]), rtt_ms=float(sys.argv[4]), result=sys.argv[5],
          measure=json.load(open(sys.argv[6])), before=json.loads(sys.argv[7]), after=json.loads(sys.argv[8]),
          line=json.loads(sys.argv[9]), protocol=sys.argv[10])))' \
          "$tool" "$variant" "$n" "$rtt_ms" "$dir/result" "$dir/measure.json" "$before" "$after" "$line" \
          "$protocol" >>"$out/runs.jsonl"
      done
    done
    done
  done
  stop_listener
done

python3 bench/compare_report.py report "$out" | tee "$out/table.txt"

if [ "${PROFILE:-0}" = 1 ]; then
  # Where the daemon's CPU goes at the largest size and the last protocol:
  # perf over one cycle.
  bench/testnet-delay clear "$prefix"
  destinations_for "$protocol"
  n=${sizes##* }
  dir="$out/profile-$n"
  mkdir -p "$dir"
  write_targets "$n" >"$dir/targets"
  (
    sleep 1
    pid=$(pgrep -n -f "hopvane -c $dir/config.yaml")
    # Ends by itself when the daemon does (SIGINT after the cycle).
    perf record -g -o "$dir/perf.data" -p "$pid" >/dev/null 2>&1 || true
  ) &
  run_hopvane per-probe 0 "$n" 30 "$dir"
  wait
  { perf report -i "$dir/perf.data" --no-children --sort dso,symbol -g none --stdio 2>/dev/null || true; } |
    grep -E '^ +[0-9]' | sed -n 1,25p >"$out/profile.txt" || true
  cat "$out/profile.txt"
fi
echo "compare: table, compare.csv and compare.png in $out" >&2
