#!/usr/bin/env python3
"""Measuring and reporting for bench/compare.sh.

  compare_report.py measure OUT.json [--until-lines FILE N] [--limit S] -- CMD...
      Runs CMD and writes its wall time, CPU (user, system; the command and
      every descendant it waited for) and peak RSS (largest single process)
      to OUT.json. With --until-lines the command is a daemon: the wall time
      ends when FILE has N lines, then the daemon gets SIGINT. --limit ends
      a command (SIGINT, then SIGKILL) that runs longer than S seconds.

  compare_report.py report DIR
      Reads DIR/runs.jsonl (one object per tool run, written by compare.sh),
      parses each tool's results, prints the table, writes DIR/compare.csv
      and, with gnuplot, DIR/compare.png.
"""
import csv
import json
import os
import signal
import subprocess
import sys
import time


def measure(argv):
    out = argv[0]
    argv = argv[1:]
    until_file, until_lines, limit = None, 0, None
    while argv and argv[0] != "--":
        if argv[0] == "--until-lines":
            until_file, until_lines = argv[1], int(argv[2])
            argv = argv[3:]
        elif argv[0] == "--limit":
            limit = float(argv[1])
            argv = argv[2:]
        else:
            sys.exit(f"measure: unknown option {argv[0]}")
    command = argv[1:]
    start = time.monotonic()
    process = subprocess.Popen(command, start_new_session=True)
    end = None
    timed_out = False

    def lines_in(path):
        try:
            with open(path, "rb") as f:
                return sum(1 for _ in f)
        except FileNotFoundError:
            return 0

    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            end = end or time.monotonic()
            break
        now = time.monotonic()
        if until_file and end is None and lines_in(until_file) >= until_lines:
            end = now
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
                   "peak_rss_kb": usage.ru_maxrss, "timed_out": timed_out,
                   "exit": os.waitstatus_to_exitcode(status)}, f)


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


# Each parser returns (answers recorded, [(avg_ms, worst_ms) per answered hop]).
def parse_hopvane(path):
    recorded, hops = 0, []
    for report in json_objects(path):
        for hop in report.get("Hops") or []:
            snt, loss = hop.get("Snt", 0), hop.get("Loss", 100)
            answered = round(snt * (100 - loss) / 100)
            recorded += answered
            if answered:
                hops.append((hop["AvgTime"] / 1e6, hop["WrstTime"] / 1e6))
    return recorded, hops


def parse_mtr(path):
    recorded, hops = 0, []
    for doc in json_objects(path):
        for hub in doc.get("report", {}).get("hubs", []):
            answered = round(hub.get("Snt", 0) * (100 - hub.get("Loss%", 100)) / 100)
            recorded += answered
            if answered:
                hops.append((hub["Avg"], hub["Wrst"]))
    return recorded, hops


def parse_scamper(path):
    recorded, hops = 0, []
    for doc in json_objects(path):
        if doc.get("type") != "trace":
            continue
        by_ttl = {}
        for reply in doc.get("hops", []):
            by_ttl.setdefault(reply["probe_ttl"], []).append(reply["rtt"])
        for rtts in by_ttl.values():
            recorded += len(rtts)
            hops.append((sum(rtts) / len(rtts), max(rtts)))
    return recorded, hops


PARSERS = {"hopvane": parse_hopvane, "mtr": parse_mtr, "scamper": parse_scamper}
TOOLS = ["hopvane", "mtr", "scamper"]


def delta(run, *keys):
    return sum(int(run["after"].get(k, 0)) - int(run["before"].get(k, 0)) for k in keys)


def row_of(run):
    m = run["measure"]
    recorded, hops = PARSERS[run["tool"]](run["result"])
    probes = delta(run, "PROBES_SENT4", "PROBES_SENT6")
    sent = delta(run, "ROUTER_TIME_EXCEEDED4", "ROUTER_TIME_EXCEEDED6", "DST_ECHO_REPLIES4", "DST_ECHO_REPLIES6")
    reached = delta(run, "SRC_ANSWERS4", "SRC_ANSWERS6")
    cpu = m["cpu_user_s"] + m["cpu_sys_s"]
    rtt = float(run["rtt_ms"])
    avg_err = [a - rtt for a, _ in hops]
    worst_err = sorted(w - rtt for _, w in hops)
    return {
        "variant": run["variant"], "targets": run["targets"], "tool": run["tool"],
        "wall_s": round(m["wall_s"], 1), "cpu_s": round(cpu, 2),
        "cpu_us_per_probe": round(cpu / probes * 1e6, 1) if probes else "",
        "probes": probes, "peak_rss_MiB": round(m["peak_rss_kb"] / 1024, 1),
        "answers_sent": sent, "answers_reached": reached, "answers_recorded": recorded,
        "false_loss_pct": round((reached - recorded) / reached * 100, 2) if reached else "",
        "rtt_err_avg_ms": round(sum(avg_err) / len(avg_err), 2) if avg_err else "",
        "rtt_err_worst_p99_ms": round(worst_err[int(0.99 * (len(worst_err) - 1))], 1) if worst_err else "",
        "line_late_max_us": run.get("line", {}).get("HOLD_ERR_MAX_US", ""),
        "line_late_over_1ms": run.get("line", {}).get("HOLD_ERR_OVER_1MS", ""),
        "timed_out": m["timed_out"],
    }


def plot(directory, rows):
    data = os.path.join(directory, "compare.dat")
    blocks = []
    with open(data, "w") as f:
        for variant in ("path", "silent"):
            for tool in TOOLS:
                points = [r for r in rows if r["tool"] == tool and r["variant"] == variant]
                if not points:
                    continue
                blocks.append(f"{tool} ({variant})")
                f.write(f"# {tool} {variant}\n")
                for r in sorted(points, key=lambda r: r["targets"]):
                    f.write(f"{r['targets']} {r['cpu_us_per_probe'] or 0} {r['false_loss_pct'] or 0}\n")
                f.write("\n\n")
    script = [
        "set terminal pngcairo size 1200,500" if has_pngcairo() else "set terminal png size 1200,500",
        f"set output '{os.path.join(directory, 'compare.png')}'",
        "set multiplot layout 1,2", "set logscale x", "set xlabel 'targets'", "set key top left",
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
    shown = ["variant", "targets", "tool", "wall_s", "cpu_s", "cpu_us_per_probe", "probes", "peak_rss_MiB",
             "answers_reached", "answers_recorded", "false_loss_pct", "rtt_err_avg_ms", "rtt_err_worst_p99_ms",
             "line_late_max_us"]
    widths = [max(len(c), *(len(str(r[c])) for r in rows)) for c in shown]
    print("  ".join(c.rjust(w) for c, w in zip(shown, widths)))
    for r in rows:
        print("  ".join(str(r[c]).rjust(w) for c, w in zip(shown, widths)))
    plot(directory, rows)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "measure":
        measure(sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "report":
        report(sys.argv[2])
    else:
        sys.exit(__doc__)
