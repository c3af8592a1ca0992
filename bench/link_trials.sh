#!/usr/bin/env bash
# How often the link ranked first is the link that loses, over many trials
# in the fleet test network (scripts/fleetnet): three daemons (three nodes)
# measure its destinations; in each trial one forward link, chosen at
# random, drops N % of what it forwards (nftables numgen), and after the
# cycle in progress ends, two cycles are measured. The first link is taken
# two ways: from the three daemons' counters summed by link as the rule
# HopvaneLinkLoss sums them (the probes and lost probes gained in the
# window; first the links with FLOOR probes and two paths losing, by loss
# ratio, then the rest by loss ratio, as the report ranks them),
# and from hopvane-report over the three nodes' result lines of the window.
# Then trials with no drop and with every router policing its ICMP answers,
# where a right answer is no link ranked with loss. Prints one row per case.
# Needs root.
#
#   bench/link_trials.sh [TRIALS] [SHARES]            (10 "2 5 20")
#
# Environment: PING_COUNT (10), INTERVAL (3), TIMEOUT_MS (400), DESTS (12 per
# destination host), FLOOR (100, as the report's), POLICE_RATE (20 answers a second), SEED,
# HOPVANE and HOPVANE_REPORT (default build/hopvane, build/hopvane-report).
set -euo pipefail
cd "$(dirname "$0")/.."

trials=${1:-10}
shares=${2:-"2 5 20"}
ping_count=${PING_COUNT:-10}
interval=${INTERVAL:-3}
timeout_ms=${TIMEOUT_MS:-400}
dests=${DESTS:-12}
floor=${FLOOR:-100}
police_rate=${POLICE_RATE:-20}
seed=${SEED:-$RANDOM}
hopvane=${HOPVANE:-build/hopvane}
report=${HOPVANE_REPORT:-build/hopvane-report}
[ -x "$hopvane" ] && [ -x "$report" ] || { echo "build $hopvane and $report first" >&2; exit 1; }

prefix="lt$$"
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  scripts/fleetnet down "$prefix"
  rm -rf "$work"
}
trap cleanup EXIT

scripts/fleetnet up "$prefix" "$dests"
eval "$(scripts/fleetnet addrs "$prefix" | sed 's/=\(.*\)/="\1"/')"
read -r -a links <<<"$LINKS"
read -r -a destinations <<<"$DESTS"
targets=${#destinations[@]}

for node in 1 2 3; do
  mkdir -p "$work/n$node"
  src_var="SRC$node"
  {
    printf 'node_name: n%s\ninterval: %s\nmax_hops: 6\nping_count: %s\ntimeout_ms: %s\n' \
      "$node" "$interval" "$ping_count" "$timeout_ms"
    printf 'metrics:\n  listen: "127.0.0.1:9469"\ntargets:\n'
    for dest in "${destinations[@]}"; do
      printf '  - {src: %s, dst: %s, target_node: %s, operator: op}\n' "${!src_var}" "$dest" "$dest"
    done
  } >"$work/n$node/config.yaml"
  ip netns exec "$prefix-s$node" "$hopvane" -c "$work/n$node/config.yaml" -l "$work/n$node/result.log" \
    2>"$work/n$node/log" &
  pids+=($!)
done

lines() { wc -l <"$work/n$1/result.log" 2>/dev/null || echo 0; }
# Waits until every node has written `more` lines beyond `base` (one per node).
wait_lines() {
  local more=$1; shift
  local node=1 base
  for base in "$@"; do
    while [ "$(lines "$node")" -lt $((base + more)) ]; do sleep 0.2; done
    node=$((node + 1))
  done
}
scrape() { ip netns exec "$prefix-s$1" curl -s --max-time 5 http://127.0.0.1:9469/metrics | grep '^hopvane_link_' || true; }

# One window of two cycles after the one in progress; writes the scrapes
# and the window's result lines under $work/$1.
window() {
  local dir=$work/$1 node
  mkdir -p "$dir/files"
  wait_lines "$targets" "$(lines 1)" "$(lines 2)" "$(lines 3)"
  local start=("$(lines 1)" "$(lines 2)" "$(lines 3)")
  for node in 1 2 3; do scrape "$node" >"$dir/first-$node"; done
  wait_lines "$targets" "${start[@]}"
  for node in 1 2 3; do scrape "$node" >"$dir/middle-$node"; done
  wait_lines $((2 * targets)) "${start[@]}"
  for node in 1 2 3; do
    scrape "$node" >"$dir/last-$node"
    sed -n "$((start[node - 1] + 1)),$((start[node - 1] + 2 * targets))p" "$work/n$node/result.log" >"$dir/files/n$node.log"
  done
}

# "FROM TO RATIO ranked|unranked" of the first link by the summed counters;
# "none" when no link lost a probe.
first_by_metrics() {
  python3 - "$work/$1" "$floor" <<'PY'
import re, sys
d, floor = sys.argv[1], float(sys.argv[2])
pat = re.compile(r'^(hopvane_link_\w+)\{from="([^"]*)",to="([^"]*)"\} (\S+)$')
def load(name):
    out = {}
    for line in open(f"{d}/{name}"):
        m = pat.match(line.strip())
        if m: out[(m[1], m[2], m[3])] = float(m[4])
    return out
probes, lost, paths = {}, {}, {}
for node in (1, 2, 3):
    first, middle, last = load(f"first-{node}"), load(f"middle-{node}"), load(f"last-{node}")
    for (fam, f, t), v in last.items():
        if fam == "hopvane_link_probes_total":
            probes[(f, t)] = probes.get((f, t), 0) + v - first.get((fam, f, t), 0)
        elif fam == "hopvane_link_lost_probes_total":
            lost[(f, t)] = lost.get((f, t), 0) + v - first.get((fam, f, t), 0)
        elif fam == "hopvane_link_paths_with_loss":
            paths[(f, t)] = paths.get((f, t), 0) + max(v, middle.get((fam, f, t), 0))
# As the report ranks them: first the links with enough probes and two
# paths losing ("ranked"), by loss ratio; then the rest by loss ratio.
best, key = None, (False, 0.0)
for link, p in probes.items():
    l = lost.get(link, 0)
    if p <= 0 or l <= 0:
        continue
    k = (p >= floor and paths.get(link, 0) >= 2, l / p)
    if k > key:
        best, key = link, k
print("none" if best is None else f"{best[0]} {best[1]} {key[1]:.4f} {'ranked' if key[0] else 'unranked'}")
PY
}

# "FROM TO" of the report's first link, and "ranked" or "unranked".
first_by_report() {
  "$report" -o "$work/$1/page.html" "$work/$1/files" 2>>"$work/report-errors" || true
  python3 - "$work/$1/page.html" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
m = re.search(r'<tr data-from="([^"]*)" data-to="([^"]*)" data-loss="([^"]*)"><td class="n">1</td><td>[^<]*</td><td>[^<]*</td><td class="n( bad)?">', text)
print("none none 0 unranked" if not m else f"{m[1]} {m[2]} {float(m[3]) / 100:.4f} {'ranked' if m[4] else 'unranked'}")
PY
}

# Whether "FROM TO" names the forward link A>B (for a destination host, any
# of its addresses).
names() {
  local from=$1 to=$2 a=$3 b=$4 id_a id_b
  id_a="ID_${a^^}"
  [ "$from" = "${!id_a}" ] || return 1
  case $b in
    da) [[ $to == 10.100.1.* ]] ;;
    db) [[ $to == 10.100.2.* ]] ;;
    *) id_b="ID_${b^^}"; [ "$to" = "${!id_b}" ] ;;
  esac
}

RANDOM=$seed
echo "seed $seed; $targets destinations, ping_count $ping_count, interval ${interval}s, floor $floor probes"
printf '%-22s %7s %16s %16s\n' case trials "metrics right" "report right"
for share in $shares; do
  right_m=0 right_r=0
  for ((t = 1; t <= trials; t++)); do
    link=${links[RANDOM % ${#links[@]}]}
    a=${link%>*} b=${link#*>}
    scripts/fleetnet drop "$prefix" "$a" "$b" "$share"
    window "drop-$share-$t"
    read -r mf mt mr mk <<<"$(first_by_metrics "drop-$share-$t")"
    read -r rf rt rr rk <<<"$(first_by_report "drop-$share-$t")"
    ok_m=no ok_r=no
    names "$mf" "${mt:-}" "$a" "$b" && ok_m=yes && right_m=$((right_m + 1))
    names "$rf" "$rt" "$a" "$b" && ok_r=yes && right_r=$((right_r + 1))
    echo "  N=$share trial $t: $a>$b; metrics: $mf ${mt:-} ${mr:-} ${mk:-} ($ok_m); report: $rf $rt $rr $rk ($ok_r)" >&2
    scripts/fleetnet clear "$prefix"
  done
  printf '%-22s %7d %10d (%3d%%) %10d (%3d%%)\n' "drop $share %" "$trials" "$right_m" $((100 * right_m / trials)) \
    "$right_r" $((100 * right_r / trials))
done
for fault in none police; do
  right_m=0 right_r=0
  [ "$fault" = police ] && scripts/fleetnet police "$prefix" "$police_rate"
  for ((t = 1; t <= trials; t++)); do
    window "$fault-$t"
    read -r mf _ _ mk <<<"$(first_by_metrics "$fault-$t")"
    read -r _ _ _ rk <<<"$(first_by_report "$fault-$t")"
    [ "${mk:-unranked}" = unranked ] && right_m=$((right_m + 1))
    # How much the routers' own answers lost (the policing biting).
    own=$(python3 - "$work/$fault-$t/files" <<'PY'
import json, os, sys
d = sys.argv[1]; hops = lost = 0
for name in os.listdir(d):
    for line in open(os.path.join(d, name)):
        r = json.loads(line)
        for h in r["Hops"][:-1]:
            hops += 1; lost += h["Loss"] / 100
print(f"{100 * lost / max(hops, 1):.1f}")
PY
)
    [ "$rk" = unranked ] && right_r=$((right_r + 1))
    echo "  $fault trial $t: metrics first $mf ${mk:-}; report first $rk; routers' own loss $own %" >&2
  done
  scripts/fleetnet clear "$prefix"
  label="no drop"; [ "$fault" = police ] && label="ICMP policed $police_rate/s"
  printf '%-22s %7d %10d (%3d%%) %10d (%3d%%)\n' "$label" "$trials" "$right_m" $((100 * right_m / trials)) \
    "$right_r" $((100 * right_r / trials))
done
echo "(right: the dropping link ranked first; with no drop or policing: no link ranked with loss)"
if [ -s "$work/report-errors" ]; then
  echo "hopvane-report said:"
  sort "$work/report-errors" | uniq -c | head
fi
