#!/usr/bin/env python3
"""Checks the trace files of one coupled run.

    check_trace.py files EXPECTED_WRITES EXPECTED_READS PORTS FILE...
        every file parses as the Trace Event Format requires (every event has
        name, ph, ts, pid, tid; every complete event a duration), holds
        EXPECTED_WRITES write and EXPECTED_READS read events split evenly over
        the PORTS (comma-separated), each with its port and count, one launch,
        handshake and initial-value event per port, the start-up and the
        shutdown calls, and receives on a thread named for its port; the files
        of the run overlap in time (one clock for the whole computer).
    check_trace.py merged MERGED FILE...
        the merged file holds every event of the files, in one list.
Exit status 0 when every check held.
"""
import json
import sys

failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)
    return ok


def load(path):
    with open(path) as f:
        return json.load(f)


def events_of(document):
    return document["traceEvents"] if isinstance(document, dict) else document


def check_file(path, writes, reads, ports):
    try:
        document = load(path)
    except (OSError, ValueError) as e:
        expect(False, f"{path}: not JSON: {e}")
        return None
    events = events_of(document)
    for i, e in enumerate(events):
        missing = [k for k in ("name", "ph", "ts", "pid", "tid") if k not in e]
        if not expect(not missing, f"{path}: event {i} ({e.get('name')}) lacks {missing}"):
            continue
        expect(isinstance(e["ts"], (int, float)), f"{path}: event {i} has a ts that is not a number")
        if e["ph"] == "X":
            expect(isinstance(e.get("dur"), (int, float)) and e["dur"] >= 0,
                   f"{path}: complete event {i} ({e['name']}) has no duration")
    complete = [e for e in events if e.get("ph") == "X"]
    by_name = {}
    for e in complete:
        by_name.setdefault(e["name"], []).append(e)
    for name, want in (("kelva_com_write_c", writes), ("kelva_com_read_c", reads)):
        got = by_name.get(name, [])
        expect(len(got) == want, f"{path}: {len(got)} {name} events, expected {want}")
        for port in ports:
            on_port = [e for e in got if e.get("args", {}).get("port") == port]
            expect(len(on_port) == want // len(ports) or (name == "kelva_com_read_c" and want % len(ports) != 0),
                   f"{path}: {len(on_port)} {name} events on port {port}, expected {want // len(ports)}")
        expect(all("count" in e.get("args", {}) and "result" in e.get("args", {}) for e in got),
               f"{path}: a {name} event without its count or result")
    reads_returned = {e["args"].get("returned") for e in by_name.get("kelva_com_read_c", [])}
    expect(reads_returned == {"values"}, f"{path}: reads returned {sorted(reads_returned)}, expected values only")
    launches = by_name.get("launch_connect", []) + by_name.get("launch_listen", [])
    for name, got in (("launch", launches), ("handshake", by_name.get("handshake", [])),
                      ("initial_values", by_name.get("initial_values", [])),
                      ("kelva_com_init_c", by_name.get("kelva_com_init_c", [])),
                      ("kelva_com_teardown_c", by_name.get("kelva_com_teardown_c", []))):
        expect(sorted(e["args"]["port"] for e in got) == sorted(ports),
               f"{path}: {name} events for ports {sorted(e['args']['port'] for e in got)}, expected {sorted(ports)}")
    receives = by_name.get("receive", [])
    expect(len(receives) > 0, f"{path}: no receive events")
    host_threads = {e["tid"] for e in by_name.get("kelva_com_write_c", [])}
    expect(len(host_threads) == 1, f"{path}: writes on threads {sorted(host_threads)}, expected one host thread")
    reader_threads = {e["tid"] for e in receives} - host_threads
    expect(len(reader_threads) >= 1, f"{path}: no receive on a thread of its own")
    names = {e["tid"]: e["args"]["name"] for e in events if e.get("ph") == "M" and e["name"] == "thread_name"}
    for tid in reader_threads:
        expect(names.get(tid, "").startswith("reader, port "), f"{path}: reader thread {tid} named {names.get(tid)!r}")
    expect(any(e.get("ph") == "M" and e["name"] == "process_name" for e in events), f"{path}: no process name")
    expect(document.get("otherData", {}).get("events_not_recorded") == 0, f"{path}: events were not recorded")
    return complete


def main():
    mode = sys.argv[1]
    if mode == "files":
        writes, reads = int(sys.argv[2]), int(sys.argv[3])
        ports = [int(p) for p in sys.argv[4].split(",")]
        spans = []
        for path in sys.argv[5:]:
            complete = check_file(path, writes, reads, ports)
            if complete:
                spans.append((path, min(e["ts"] for e in complete), max(e["ts"] + e["dur"] for e in complete)))
        expect(len(spans) == len(sys.argv[5:]), "a file without events")
        if len(spans) >= 2:
            latest_start = max(s[1] for s in spans)
            earliest_end = min(s[2] for s in spans)
            expect(latest_start <= earliest_end,
                   f"the files do not overlap in time (one clock for all): {[(s[0], s[1], s[2]) for s in spans]}")
    elif mode == "merged":
        merged = events_of(load(sys.argv[2]))
        total = sum(len(events_of(load(p))) for p in sys.argv[3:])
        expect(len(merged) == total, f"merged file holds {len(merged)} events, the files {total}")
        pids = {e["pid"] for e in merged}
        expect(len(pids) == len(sys.argv[3:]), f"merged file has processes {sorted(pids)}")
        stamps = [e["ts"] for e in merged if e.get("ph") != "M"]
        expect(stamps == sorted(stamps), "merged events are not in time order")
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
