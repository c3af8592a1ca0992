#!/usr/bin/env python3
"""Measuring and reporting for bench/compare.sh.

  compare_report.py measure OUT.json [--until-lines FILE N] [--limit S]
                           [--threads-of COMM] -- CMD...
      Runs CMD and writes its wall time, CPU (user, system; the command and
      every descendant it waited for) and peak RSS (largest single process)
      to OUT.json. With --until-lines the command is a daemon: the wall time
      ends when FILE has N lines, then the daemon gets SIGINT. --limit ends
      a command (SIGINT, then SIGKILL) that runs longer than S seconds.
      --threads-of samples, with every check, the threads of the processes
      named COMM in the command's tree and keeps the peak of their sum.
      --mark-lines K (with --until-lines) also gives the CPU the command's
      own process spent between FILE reaching K lines and reaching N
      (window_cpu_s, from its threads' run times in /proc, to the
      nanosecond): a daemon's later cycles, without its start.

  compare_report.py report DIR
      Reads DIR/runs.jsonl (one object per tool run, written by compare.sh),
      parses each tool's results, prints the table, writes DIR/compare.csv
      and, with gnuplot, DIR/compare.png.
"""
import csv
import itertools
import json
import os
import signal
import subprocess
import sys
import time


def measure(argv):
    out = argv[0]
    argv = argv[1:]
    until_file, until_lines, limit, threads_of, mark_lines = None, 0, None, None, None
    while argv and argv[0] != "--":
        if argv[0] == "--until-lines":
            until_file, until_lines = argv[1], int(argv[2])
            argv = argv[3:]
        elif argv[0] == "--limit":
            limit = float(argv[1])
            argv = argv[2:]
        elif argv[0] == "--mark-lines":
            mark_lines = int(argv[1])
            argv = argv[2:]
        elif argv[0] == "--threads-of":
            threads_of = argv[1]
            argv = argv[2:]
        else:
            sys.exit(f"measure: unknown option {argv[0]}")
    command = argv[1:]
    start = time.monotonic()
    process = subprocess.Popen(command, start_new_session=True)
    end = None
    timed_out = False
    peak_threads = 0
    lines = LineCounter(until_file) if until_file else None
    mark_cpu, window_cpu = None, None

    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            end = end or time.monotonic()
            break
        now = time.monotonic()
        if threads_of:
            peak_threads = max(peak_threads, threads_in_tree(process.pid, threads_of))
        if lines and mark_lines is not None and mark_cpu is None and lines.count() >= mark_lines:
            mark_cpu = run_time_s(process.pid)
        if lines and end is None and lines.count() >= until_lines:
            end = now
            if mark_cpu is not None:
                window_cpu = run_time_s(process.pid) - mark_cpu
            os.kill(process.pid, signal.SIGINT)
        if limit and now - start > limit and not timed_out:
            timed_out = True
            end = end or now
            os.killpg(process.pid, signal.SIGINT)
            time.sleep(2)
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    with open(out, "w") as f:
        json.dump({"wall_s": end - start, "cpu_user_s": usage.ru_utime, "cpu_sys_s": usage.ru_stime,
                   "peak_rss_kb": usage.ru_maxrss, "peak_threads": peak_threads, "timed_out": timed_out,
                   "window_cpu_s": window_cpu, "exit": os.waitstatus_to_exitcode(status)}, f)


def run_time_s(pid):
    """The time the process's threads have run, in seconds (schedstat:
    nanoseconds, where the rusage figures count ticks)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total / 1e9


class LineCounter:
    """The lines of a growing file, counted as it grows (not read again)."""

    def __init__(self, path):
        self.path, self.file, self.lines = path, None, 0

    def count(self):
        if self.file is None:
            try:
                self.file = open(self.path, "rb")
            except FileNotFoundError:
                return 0
        while chunk := self.file.read(1 << 20):
            self.lines += chunk.count(b"\n")
        return self.lines


def threads_in_tree(root, comm):
    """The threads of the processes named comm among root and its
    descendants (those forked by each process's main thread; a process of
    that name is not looked into)."""
    total, pending = 0, [root]
    while pending:
        pid = pending.pop()
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            if name == comm:
                total += int(stat[stat.rindex(")") + 2:].split()[17])  # num_threads
                continue
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                pending += [int(child) for child in f.read().split()]
        except (OSError, ValueError):
            continue  # ended meanwhile
    return total


def json_objects(path):
    """The JSON values in a file of concatenated (or line-separated) JSON."""
    with open(path) as f:
        text = f.read()
    decoder = json.JSONDecoder()
    i = 0
    while True:
        while i < len(text) and text[i].isspace():
            i += 1
        if i >= len(text):
            return
        try:
            value, i = decoder.raw_decode(text, i)
        except json.JSONDecodeError:
            # A line cut short (a process ended mid-write): skip to the next.
            nl = text.find("\n", i)
            if nl < 0:
                return
            i = nl + 1
            continue
        yield value


# The destinations answer at TTL 4; the loss table covers TTL 1..4.
LOSS_TTLS = (1, 2, 3, 4)


# Each parser returns (reports, answers recorded, [(avg_ms, worst_ms) per
# answered hop], {ttl: [probes sent, probes answered]} for LOSS_TTLS).
def parse_hopvane(path):
    reports, recorded, hops = 0, 0, []
    per_ttl = {ttl: [0, 0] for ttl in LOSS_TTLS}
    for report in json_objects(path):
        reports += 1
        for hop in report.get("Hops") or []:
            snt, loss = hop.get("Snt", 0), hop.get("Loss", 100)
            answered = round(snt * (100 - loss) / 100)
            recorded += answered
            if hop.get("TTL") in per_ttl:
                per_ttl[hop["TTL"]][0] += snt
                per_ttl[hop["TTL"]][1] += answered
            if answered:
                hops.append((hop["AvgTime"] / 1e6, hop["WrstTime"] / 1e6))
    return reports, recorded, hops, per_ttl


def parse_mtr(path):
    reports, recorded, hops = 0, 0, []
    per_ttl = {ttl: [0, 0] for ttl in LOSS_TTLS}
    for doc in json_objects(path):
        reports += "report" in doc
        for hub in doc.get("report", {}).get("hubs", []):
            answered = round(hub.get("Snt", 0) * (100 - hub.get("Loss%", 100)) / 100)
            recorded += answered
            ttl = int(hub.get("count", 0))  # a text in older mtr
            if ttl in per_ttl:
                per_ttl[ttl][0] += hub.get("Snt", 0)
                per_ttl[ttl][1] += answered
            if answered:
                hops.append((hub["Avg"], hub["Wrst"]))
    return reports, recorded, hops, per_ttl


def parse_scamper(path):
    reports, recorded, hops = 0, 0, []
    per_ttl = {ttl: [0, 0] for ttl in LOSS_TTLS}
    for doc in json_objects(path):
        if doc.get("type") != "trace":
            continue
        reports += 1
        by_ttl = {}
        for reply in doc.get("hops", []):
            by_ttl.setdefault(reply["probe_ttl"], []).append(reply["rtt"])
        for rtts in by_ttl.values():
            recorded += len(rtts)
            hops.append((sum(rtts) / len(rtts), max(rtts)))
        # With -Q every TTL up to where the trace stopped (hop_count) gets
        # all attempts.
        for ttl in LOSS_TTLS:
            if ttl <= doc.get("hop_count", 0):
                per_ttl[ttl][0] += doc.get("attempts", 0)
                per_ttl[ttl][1] += len(by_ttl.get(ttl, []))
    return reports, recorded, hops, per_ttl


PARSERS = {"hopvane": parse_hopvane, "hopvane-shared": parse_hopvane, "hopvane-paced": parse_hopvane,
           "hopvane-shared-paced": parse_hopvane, "hopvane-datagram": parse_hopvane, "mtr": parse_mtr, "scamper": parse_scamper,
           "scamper-paced": parse_scamper}
TOOLS = list(PARSERS)


# Per probe protocol, the counters (compare.sh counters_json) of the probes
# the source sent (tcp and udp: that reached r1), of the answers the network sent and of those that
# reached the source: an echo reply, a SYN-ACK or reset, or a port
# unreachable from the destination, a time-exceeded message from a router.
COUNTERS = {
    "icmp": (("PROBES_SENT4", "PROBES_SENT6"),
             ("ROUTER_TIME_EXCEEDED4", "ROUTER_TIME_EXCEEDED6", "DST_ECHO_REPLIES4", "DST_ECHO_REPLIES6"),
             ("SRC_ANSWERS4", "SRC_ANSWERS6")),
    "tcp": (("R1_PROBES_TCP",),
            ("ROUTER_TIME_EXCEEDED4", "ROUTER_TIME_EXCEEDED6", "DST_ANSWERS_TCP"),
            ("SRC_ANSWERS4", "SRC_ANSWERS6", "SRC_ANSWERS_TCP")),
    "udp": (("R1_PROBES_UDP",),
            ("ROUTER_TIME_EXCEEDED4", "ROUTER_TIME_EXCEEDED6", "DST_UNREACHABLE4", "DST_UNREACHABLE6"),
            ("SRC_ANSWERS4", "SRC_ANSWERS6", "SRC_UNREACHABLE4", "SRC_UNREACHABLE6")),
}


def delta(run, *keys):
    return sum(int(run["after"].get(k, 0)) - int(run["before"].get(k, 0)) for k in keys)


def row_of(run):
    m = run["measure"]
    reports, recorded, hops, per_ttl = PARSERS[run["tool"]](run["result"])
    protocol = run.get("protocol", "icmp")
    probe_keys, sent_keys, reached_keys = COUNTERS[protocol]
    probes = delta(run, *probe_keys)
    sent = delta(run, *sent_keys)
    reached = delta(run, *reached_keys)
    cpu = m["cpu_user_s"] + m["cpu_sys_s"]
    rtt = float(run["rtt_ms"])
    avg_err = [a - rtt for a, _ in hops]
    worst_err = sorted(w - rtt for _, w in hops)
    return {
        "rtt_ms": run["rtt_ms"], "variant": run["variant"], "protocol": protocol, "targets": run["targets"],
        "tool": run["tool"],
        "reports": reports, "wall_s": round(m["wall_s"], 1), "cpu_s": round(cpu, 2),
        "cpu_us_per_probe": round(cpu / probes * 1e6, 1) if probes else "",
        "probes": probes, "peak_rss_MiB": round(m["peak_rss_kb"] / 1024, 1),
        "threads": m.get("peak_threads", ""),
        "answers_sent": sent, "answers_reached": reached, "answers_recorded": recorded,
        "false_loss_pct": round((reached - recorded) / reached * 100, 2) if reached else "",
        "rtt_err_avg_ms": round(sum(avg_err) / len(avg_err), 3) if avg_err else "",
        "rtt_err_worst_p99_ms": round(worst_err[int(0.99 * (len(worst_err) - 1))], 3) if worst_err else "",
        "line_late_max_us": run.get("line", {}).get("HOLD_ERR_MAX_US", ""),
        "line_late_over_1ms": run.get("line", {}).get("HOLD_ERR_OVER_1MS", ""),
        **{f"loss_ttl{ttl}_pct": loss_pct(*per_ttl[ttl]) for ttl in LOSS_TTLS[:-1]},
        "dst_loss_pct": loss_pct(*per_ttl[LOSS_TTLS[-1]]),
        "timed_out": m["timed_out"],
    }


def loss_pct(sent, answered):
    return round((sent - answered) / sent * 100, 2) if sent else ""


def plot(directory, rows):
    data = os.path.join(directory, "compare.dat")
    blocks = []
    rtts = sorted({r["rtt_ms"] for r in rows}, reverse=True)
    protocols = [p for p in COUNTERS if any(r["protocol"] == p for r in rows)]
    with open(data, "w") as f:
        for rtt, variant, protocol, tool in itertools.product(rtts, ("path", "silent", "policed"), protocols, TOOLS):
            points = [r for r in rows if r["tool"] == tool and r["variant"] == variant and r["rtt_ms"] == rtt and
                      r["protocol"] == protocol]
            if not points:
                continue
            blocks.append(f"{tool} ({variant}{f', {protocol}' if len(protocols) > 1 else ''}"
                          f"{f', {rtt:g} ms' if len(rtts) > 1 else ''})")
            f.write(f"# {blocks[-1]}\n")
            for r in sorted(points, key=lambda r: r["targets"]):
                f.write(f"{r['targets']} {r['cpu_us_per_probe'] or 0} {r['false_loss_pct'] or 0}\n")
            f.write("\n\n")
    script = [
        "set terminal pngcairo size 1200,800" if has_pngcairo() else "set terminal png size 1200,800",
        f"set output '{os.path.join(directory, 'compare.png')}'",
        "set multiplot layout 1,2", "set logscale x", "set xlabel 'targets'", "set key below vertical maxrows 8",
        "set grid", "set title 'CPU per probe (us)'", "set logscale y",
        "plot " + ", ".join(f"'{data}' index {i} using 1:2 with linespoints title '{t}'"
                            for i, t in enumerate(blocks)),
        "unset logscale y", "set title 'false loss (% of answers that reached the source)'",
        "plot " + ", ".join(f"'{data}' index {i} using 1:3 with linespoints title '{t}'"
                            for i, t in enumerate(blocks)),
        "unset multiplot",
    ]
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=False)


def has_pngcairo():
    out = subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True, text=True)
    return "pngcairo" in (out.stdout + out.stderr)


def report(directory):
    runs = [json.loads(line) for line in open(os.path.join(directory, "runs.jsonl")) if line.strip()]
    rows = [row_of(run) for run in runs]
    columns = list(rows[0].keys())
    with open(os.path.join(directory, "compare.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=columns)
        writer.writeheader()
        writer.writerows(rows)
    shown = ["rtt_ms", "variant", "protocol", "targets", "tool", "reports", "wall_s", "cpu_s", "cpu_us_per_probe", "probes",
             "peak_rss_MiB", "threads", "answers_reached", "answers_recorded", "false_loss_pct", "rtt_err_avg_ms",
             "rtt_err_worst_p99_ms", "line_late_max_us", "loss_ttl1_pct", "loss_ttl2_pct", "loss_ttl3_pct",
             "dst_loss_pct"]
    widths = [max(len(c), *(len(str(r[c])) for r in rows)) for c in shown]
    print("  ".join(c.rjust(w) for c, w in zip(shown, widths)))
    for r in rows:
        print("  ".join(str(r[c]).rjust(w) for c, w in zip(shown, widths)))
    print(NOTES)
    plot(directory, rows)


NOTES = """
threads: the peak thread count of the tool's process (hopvane, scamper); for mtr
  the peak number of mtr processes at once (one thread each, each with an
  mtr-packet helper not counted).
false_loss_pct: answers that reached the source but were not recorded.
protocol: what the probes were. tcp and udp: probes are the SYNs or datagrams
  r1 received from the source; answers are time-exceeded messages plus the
  destinations' SYN-ACKs and resets (tcp) or port unreachables (udp).
rtt_err_*: reported round trip minus rtt_ms (the first link's added delay) over
  the answering hops: avg is the mean of each hop's average, worst_p99 the 99th
  percentile of each hop's worst. With rtt_ms 0 the hops are 20 to 60 us away,
  so it is the reported round trip itself (within those tens of us).
loss_ttl*_pct, dst_loss_pct: probes of TTL 1..3 (the routers) and TTL 4 (the
  destinations) that the tool recorded as unanswered.
line_late_max_us: how late the delay line released a frame at worst (none at
  rtt_ms 0: no delay line)."""


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "measure":
        measure(sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "report":
        report(sys.argv[2])
    else:
        sys.exit(__doc__)
