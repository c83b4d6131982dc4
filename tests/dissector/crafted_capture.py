#!/usr/bin/env python3
"""A capture written byte by byte, for what a real coupling on one computer
seldom shows: values that TCP splits across segments, a run of nine closing
markers that is data, sentinel messages cut in two, a text in pieces, and a
stream that ends inside a value.

    crafted_capture.py write FILE     writes the capture (pcap, Ethernet)
    crafted_capture.py check FIELDS   checks tshark's fields output of it
    crafted_capture.py write-ends FILE   three connections that end: with FIN
                                      and no closing message, with the closing
                                      message and FIN, and reset by the server
    crafted_capture.py check-ends FIELDS  the ends the dissector marks: the
                                      first and the third, not the second

The connection is 127.0.0.1:40000 -> 127.0.0.1:5000; only the client side
sends (the server's stream is empty), and its last segment carries its
half-close. FIELDS has the columns that
dissector_test.sh asks for.
"""
import struct
import sys

CLOSING = struct.pack("<d", -100000.0)
RUN_COUNT = struct.pack("<d", -200000.0)


def d(*values):
    return b"".join(struct.pack("<d", v) for v in values)


def i(value):
    return struct.pack("<i", value)


# The client's stream and the sizes of the segments it goes out in.
TEXT = b"initial text in pieces"
STREAM = (d(0.25) + i(123456789) + i(1)          # handshake: time step, identity, program source
          + i(len(TEXT)) + TEXT                   # initial text
          + d(1.5, 2.5)                           # array 1
          + CLOSING * 9 + d(7.0)                  # array 2: nine markers are data
          + RUN_COUNT * 10 + d(4.0)               # run-count message 4
          + d(3.5)                                # array 3
          + CLOSING * 10                          # closing message
          + b"\x01\x02\x03")                      # three bytes of a value that never comes
SEGMENTS = [3, 5, 4, 4, 2, 2, 10, 12, 5, 11, 8 * 7, 8 * 3, 8 * 5, 8 * 4, 8, 8, 8, 8 * 6, 8 * 4, 3]
assert sum(SEGMENTS) == len(STREAM), (sum(SEGMENTS), len(STREAM))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def packet(src_port, dst_port, seq, ack, flags, payload=b""):
    src = dst = bytes([127, 0, 0, 1])
    tcp = struct.pack("!HHIIBBHHH", src_port, dst_port, seq, ack, 5 << 4, flags, 65535, 0, 0) + payload
    pseudo = src + dst + struct.pack("!BBH", 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 1, 0x4000, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return b"\0" * 12 + b"\x08\x00" + ip + tcp


def write_frames(path, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for n, frame in enumerate(frames):
            f.write(struct.pack("<IIII", 1700000000, n * 1000, len(frame), len(frame)))
            f.write(frame)


def connection(client_port, segments, end):
    """A client that connects to port 5000 and sends the segments (one send
    each, as the library makes them); end "fin": its FIN with the last one,
    "reset": the server answers the last one with a reset."""
    client, server = 7000, 9000
    frames = [packet(client_port, 5000, client, 0, 0x02), packet(5000, client_port, server, client + 1, 0x12),
              packet(client_port, 5000, client + 1, server + 1, 0x10)]
    seq = client + 1
    for k, payload in enumerate(segments):
        last = k == len(segments) - 1
        flags = 0x19 if last and end == "fin" else 0x18
        frames.append(packet(client_port, 5000, seq, server + 1, flags, payload))
        seq += len(payload) + (1 if flags & 1 else 0)
        frames.append(packet(5000, client_port, server + 1, seq, 0x14 if last and end == "reset" else 0x10))
    return frames


# Handshake, one initial value, one array of two.
STEPS = [d(0.25) + i(1) + i(1), d(20.0), d(1.5, 2.5)]


def write_ends(path):
    write_frames(path, connection(40001, STEPS, "fin")
                 + connection(40002, STEPS + [CLOSING * 10], "fin")
                 + connection(40003, STEPS, "reset"))


def check_ends(path):
    with open(path) as f:
        got = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    tail = " without the closing message: that case may have stopped abnormally"
    want = [["40001", "The stream from 127.0.0.1:40001 ends (FIN)" + tail],
            ["5000", "The stream from 127.0.0.1:40003 ends (RST)" + tail]]
    if got != want:
        print("FAIL crafted ends: marked %s, expected %s" % (got, want))
        return 1
    print("crafted ends: the two streams without the closing message are marked, the closed one is not")
    return 0


def write(path):
    client, server = 1000, 5000
    frames = [packet(40000, 5000, client, 0, 0x02), packet(5000, 40000, server, client + 1, 0x12),
              packet(40000, 5000, client + 1, server + 1, 0x10)]
    seq = client + 1
    offset = 0
    for k, size in enumerate(SEGMENTS):
        # The last segment carries the client's half-close.
        flags = 0x19 if k == len(SEGMENTS) - 1 else 0x18
        frames.append(packet(40000, 5000, seq, server + 1, flags, STREAM[offset:offset + size]))
        frames.append(packet(5000, 40000, server + 1, seq + size + (1 if flags & 1 else 0), 0x10))
        seq += size
        offset += size
    write_frames(path, frames)


def check(path):
    columns = ["stream", "src", "dst", "time_step", "identity", "program_source", "initial_value", "text_length",
               "text", "array", "value", "run_count", "closing", "unplaced"]
    got = {c: [] for c in columns}
    with open(path) as f:
        for line in f:
            cells = line.rstrip("\n").split("\t")
            for c, cell in zip(columns, cells):
                got[c] += [x for x in cell.split(";") if x != ""]
    want = {
        "time_step": ["0.25"], "identity": ["123456789"], "program_source": ["1"],
        "text_length": [str(len(TEXT))], "text": [TEXT.decode()], "initial_value": [],
        "array": ["1", "2", "3"], "value": ["1.5", "2.5"] + ["-100000"] * 9 + ["7", "3.5"],
        "run_count": ["4"], "unplaced": ["010203"],
    }
    failures = [f"{c}: decoded {got[c]}, sent {w}" for c, w in want.items() if got[c] != w]
    if [x.lower() for x in got["closing"]] not in (["1"], ["true"]):
        failures.append(f"closing: decoded {got['closing']}, sent one closing message")
    for failure in failures:
        print("FAIL crafted capture: " + failure)
    if not failures:
        print("crafted capture: every decoded field matches what was written")
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    elif sys.argv[1] == "write-ends":
        write_ends(sys.argv[2])
    elif sys.argv[1] == "check-ends":
        sys.exit(check_ends(sys.argv[2]))
    else:
        sys.exit(check(sys.argv[2]))
