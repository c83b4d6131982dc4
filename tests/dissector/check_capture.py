#!/usr/bin/env python3
"""Checks what the dissector decoded on one port against what the cases sent.

    check_capture.py SCENARIO PORT FIELDS-FILE

FIELDS-FILE is tshark's -T fields output (tab-separated, several occurrences
of a field joined by ';') with the columns that dissector_test.sh asks for.
The cases' values are rebuilt here bit for bit: coupling_host derives them
from (role, port, step, index) by integer operations, heat_case starts from
its fixed temperatures. Exit status 0 when every check held.
"""
import struct
import sys

COLUMNS = ["stream", "src", "dst", "time_step", "identity", "program_source", "initial_value", "text_length",
           "text", "array", "value", "run_count", "closing", "unplaced"]
MASK = (1 << 64) - 1


def mix(x):
    x = (x + 0x9E3779B97F4A7C15) & MASK
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
    return x ^ (x >> 31)


def value_of(role, port, step, index):
    """coupling_host's value for (sending role, port, step, index)."""
    key = ((ord(role) << 56) ^ ((port & 0xFFFFFFFF) << 36) ^ ((step & 0xFFFFFFFF) << 12) ^ index) & MASK
    h = mix(key)
    bits = ((0x3FF + (h >> 58)) << 52) | (h & 0xFFFFFFFFFFFFF)
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def close(a, b):
    return abs(a - b) <= 1e-13 * max(abs(a), abs(b), 1e-300)


class Direction:
    def __init__(self):
        self.time_steps, self.identities, self.sources, self.initial = [], [], [], []
        self.text_lengths, self.texts, self.values, self.arrays = [], [], [], 0
        self.run_counts, self.closings, self.unplaced = [], 0, 0


def read_directions(path):
    directions = {}
    with open(path) as f:
        for line in f:
            cells = line.rstrip("\n").split("\t")
            cells += [""] * (len(COLUMNS) - len(cells))
            row = dict(zip(COLUMNS, cells))
            d = directions.setdefault((row["stream"], row["src"]), Direction())

            def items(name):
                return [x for x in row[name].split(";") if x != ""]

            d.time_steps += [float(x) for x in items("time_step")]
            d.identities += [int(x) for x in items("identity")]
            d.sources += [int(x) for x in items("program_source")]
            d.initial += [float(x) for x in items("initial_value")]
            lengths = [int(x) for x in items("text_length")]
            d.text_lengths += lengths
            if lengths:
                texts = row["text"].split(";") if row["text"] else [""]
                d.texts += texts
            d.arrays += len(items("array"))
            d.values += [float(x) for x in items("value")]
            d.run_counts += [int(x) for x in items("run_count")]
            d.closings += len([x for x in items("closing") if x.lower() in ("1", "true")])
            d.unplaced += len(items("unplaced"))
    return directions


failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)
    return ok


def check_common(name, d, time_step, initial, per_step, steps):
    expect(d.time_steps == [time_step], f"{name}: time step {d.time_steps}, sent {time_step}")
    expect(len(d.identities) == 1 and d.identities[0] > 0, f"{name}: identity values {d.identities}")
    expect(d.sources == [1], f"{name}: program sources {d.sources}, sent [1]")
    if initial is not None:
        expect(len(d.initial) == len(initial) and all(close(a, b) for a, b in zip(d.initial, initial)),
               f"{name}: initial values {d.initial[:8]}, sent {initial[:8]}")
    expect(d.arrays == steps, f"{name}: {d.arrays} arrays, sent {steps}")
    expect(len(d.values) == steps * per_step, f"{name}: {len(d.values)} values, sent {steps * per_step}")
    expect(d.closings == 1, f"{name}: {d.closings} closing messages, sent 1")
    expect(d.unplaced == 0, f"{name}: {d.unplaced} runs of bytes the dissector could not place")


def check_arrays(name, d, first, last):
    n = len(first)
    expect(len(d.values) >= n and all(close(a, b) for a, b in zip(d.values[:n], first)),
           f"{name}: first array {d.values[:min(n, 4)]}..., sent {first[:4]}...")
    expect(len(d.values) >= n and all(close(a, b) for a, b in zip(d.values[-n:], last)),
           f"{name}: last array {d.values[-min(n, 4):]}..., sent {last[-4:]}...")


ROLE_OF_STEP = {0.001: "A", 0.002: "B", 0.004: "C"}


def main():
    scenario, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    directions = read_directions(path)
    expect(len(directions) == 2, f"port {port}: {len(directions)} directions decoded, expected 2")
    roles = set()
    for (stream, src), d in sorted(directions.items()):
        if scenario == "example":
            role = "A" if d.values and close(d.values[0], 373.15) else "B"
        else:
            role = ROLE_OF_STEP.get(d.time_steps[0] if d.time_steps else None, "?")
        roles.add(role)
        name = f"port {port}, case {role} (stream {stream}, from port {src})"
        if scenario == "example":
            own = {"A": (373.15, 385.0), "B": (293.15, 897.0)}[role]
            check_common(name, d, 1.0, list(own), 1, 402)
            check_arrays(name, d, [own[0]], [0.0])
            expect(d.run_counts == [2], f"{name}: run-count messages {d.run_counts}, sent [2]")
            expect(d.text_lengths == [], f"{name}: texts {d.texts} where none was sent")
        elif scenario == "later-text":
            per_step = {5001: 1, 5002: 7, 5003: 300}[port]
            initial = [value_of(role, 5001, -1, k) for k in range(4)] if port == 5001 else []
            check_common(name, d, {"A": 0.001, "B": 0.002}[role], initial, per_step, 20)
            check_arrays(name, d, [value_of(role, port, 0, k) for k in range(per_step)],
                         [value_of(role, port, 19, k) for k in range(per_step)])
            texts = {5001: None, 5002: {"A": "hello", "B": "greetings from case B"},
                     5003: {"A": "", "B": "late text"}}[port]
            if texts is None:
                expect(d.text_lengths == [], f"{name}: texts {d.texts} where values were sent")
            else:
                want = texts[role]
                expect(d.text_lengths == [len(want)], f"{name}: text lengths {d.text_lengths}, sent [{len(want)}]")
                expect(d.texts == [want], f"{name}: texts {d.texts}, sent [{want!r}]")
            expect(d.run_counts == [], f"{name}: run-count messages {d.run_counts} where none was sent")
        elif scenario == "run-count":
            check_common(name, d, {"A": 0.001, "B": 0.002, "C": 0.004}[role], [value_of(role, port, -1, 0)], 1, 4)
            check_arrays(name, d, [value_of(role, port, 0, 0)], [value_of(role, port, 3, 0)])
            # A announces 3, C then 5; each call below the largest count seen
            # passes that count on (5001 is A - B, 5002 is B - C).
            want = {(5001, "A"): [3, 5, 5], (5001, "B"): [3, 5], (5002, "B"): [3, 5], (5002, "C"): [3, 5, 5]}
            expect(d.run_counts == want.get((port, role)),
                   f"{name}: run-count messages {d.run_counts}, sent {want.get((port, role))}")
        elif scenario == "shutdown":
            per_step = 500 if port == 5003 else 4
            check_common(name, d, {"A": 0.001, "B": 0.002}[role], [value_of(role, port, -1, k) for k in range(2)],
                         per_step, 10)
            check_arrays(name, d, [value_of(role, port, 0, k) for k in range(per_step)],
                         [value_of(role, port, 9, k) for k in range(per_step)])
    want_roles = {"run-count": {5001: {"A", "B"}, 5002: {"B", "C"}}}.get(scenario, {}).get(port, {"A", "B"})
    expect(roles == want_roles, f"port {port}: cases {sorted(roles)} seen, expected {sorted(want_roles)}")
    for failure in failures:
        print("FAIL " + failure)
    if not failures:
        print(f"port {port}: every decoded field matches what the cases sent")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
