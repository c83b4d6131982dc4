// Benchmark of the per-step exchange: two processes coupled through the
// library's exports, beside two processes doing raw TCP with exactly the
// library's wire pattern (one send of 8n bytes, one wait-all receive of 8n
// bytes). bench/run.sh starts the pairs in a private network namespace and
// prints the table; this program is one side of one row.
//
//   coupling_bench KIND ROLE N ITERATIONS PORT [REPETITIONS] [RAWMODE] [PORTS]
//     KIND  raw-pingpong | lib-pingpong | raw-exchange | lib-exchange |
//           raw-stream | lib-stream | raw-compute | lib-compute |
//           raw-slowpeer | lib-slowpeer (B answers after ITERATIONS... see below) |
//           lib-idle | lib-launch (N = number of ports)
//     ROLE  A (measures and prints the RESULT line) or B (prints the PEER
//           line with its own processor time)
//     RAWMODE  0 plain sockets, 1 TCP_NODELAY, 2 TCP_NODELAY and a receiver
//              that polls with no-wait receives instead of sleeping
//     PORTS    exchange on this many ports at once: each step writes every
//              port, then reads every port
//
// Every row reports the processor time both processes spent in the measured
// stretch, so that a rate is never bought with cores unseen.
//
// Raw rows go through the same platform layer as the library, so both sides
// of a ratio pay for the same system calls and nothing else.
#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "kelvaplus.h"
#include "platform/platform.h"
#include "state/receive_buffer.h"

static int64_t frequency = 1;
static double secondsSince(int64_t start) {
    return static_cast<double>(perfCounter() - start) / static_cast<double>(frequency);
}

static double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

static double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

static long residentKiB(void) {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
    }
    fclose(f);
    return kib;
}

// ------------------------------------------------------------ raw TCP side --

static std::vector<SocketHandle> rawSockets;
static bool rawBusyPoll = false;

// One listener accepts every connection of the row; the connecting side
// makes them one after the other.
static bool rawConnect(bool listens, int32_t port, int32_t mode, int32_t count) {
    Ipv4Address loopback = netParseDotted("127.0.0.1");
    if (listens) {
        SocketHandle l = netOpenStream();
        netAllowAddressReuse(l);
        if (netBind(l, loopback, static_cast<uint16_t>(port)) != 0 || netListen(l, count) != 0) return false;
        for (int32_t i = 0; i < count; ++i) {
            SocketHandle c = netAccept(l, nullptr);
            if (c == kNoSocket) return false;
            rawSockets.push_back(c);
        }
        netClose(l);
    } else {
        for (int32_t i = 0; i < count; ++i) {
            SocketHandle connected = kNoSocket;
            for (int attempt = 0; attempt < 500 && connected == kNoSocket; ++attempt) {
                SocketHandle s = netOpenStream();
                if (netConnect(s, loopback, static_cast<uint16_t>(port)) == 0) {
                    connected = s;
                } else {
                    netClose(s);
                    sleepMs(10);
                }
            }
            if (connected == kNoSocket) return false;
            rawSockets.push_back(connected);
        }
    }
    for (SocketHandle s : rawSockets)
        if (mode >= 1) netSetNoDelay(s);
    rawBusyPoll = mode >= 2;
    return true;
}

static void rawSend(int32_t port, const double* v, int32_t n) {
    const char* p = reinterpret_cast<const char*>(v);
    int32_t sent = 0;
    while (sent < 8 * n) {
        int32_t r = netSend(rawSockets[static_cast<size_t>(port)], p + sent, 8 * n - sent);
        if (r <= 0) exit(3);
        sent += r;
    }
}

static void rawReceive(int32_t port, double* v, int32_t n) {
    SocketHandle s = rawSockets[static_cast<size_t>(port)];
    if (!rawBusyPoll) {
        if (netRecv(s, v, 8 * n, kRecvWaitAll) != 8 * n) exit(4);
        return;
    }
    char* p = reinterpret_cast<char*>(v);
    int32_t got = 0;
    while (got < 8 * n) {
        int32_t r = netRecv(s, p + got, 8 * n - got, kRecvNoWait);
        if (r > 0)
            got += r;
        else if (r == 0 || netLastError() != kWsaEWOULDBLOCK)
            exit(4);
    }
}

// ------------------------------------------------------------ library side --

static int32_t libPort = 0;
static void quietCallback(int32_t, int32_t, const char* text, int32_t) {
    if (getenv("KELVA_BENCH_VERBOSE")) printf("  | %s\n", text);
}

static bool libConnect(int32_t firstPort, int32_t ports) {
    kelva_plus_write_callback(quietCallback);
    int32_t zero = 0;
    for (int32_t p = firstPort; p < firstPort + ports; ++p) {
        if (kelva_plus_loadip(&p, "localhost", "localhost", &zero, &zero) != 0) return false;
    }
    int32_t later = 0, source = 1, spare = 0, count = 1;
    double step = 1.0, peerStep = 0.0;
    for (int32_t p = firstPort; p < firstPort + ports; ++p) {
        double initial = 1.0;
        if (kelva_com_init_c(&p, &later, &source, &step, &peerStep, &spare, &initial, &count) != 0) return false;
    }
    libPort = firstPort;
    return true;
}

static void libSend(int32_t port, const double* v, int32_t n) {
    double delt = 1.0;
    int32_t p = libPort + port;
    if (kelva_com_write_c(&p, v, &n, &delt) != 1) exit(3);
}

static void libReceive(int32_t port, double* v, int32_t n) {
    double time = 0.0, end = 1.0;
    int32_t p = libPort + port;
    if (kelva_com_read_c(&p, v, &n, &time, &end) != n) exit(4);
}

static void libClose(int32_t ports) {
    for (int32_t p = libPort; p < libPort + ports; ++p) kelva_com_teardown_c(&p);
}

// What the library's reads cost, summed over every port's buffer: a
// snapshot when the measured stretch begins and one at its end tell what
// its steps cost, with the start-up's receives left out.
struct ReadCosts {
    double reads, hostReceives, readerReceives, copies, locks, direct;
};

static ReadCosts readCostsNow(void) {
    ReadCosts c = {0, 0, 0, 0, 0, 0};
    for (const ReceiveBuffer& b : receiveBuffers) {
        c.reads += b.readsBegun.load();
        c.hostReceives += b.hostReceiveCalls.load();
        c.readerReceives += b.readerReceiveCalls.load();
        c.copies += b.valueCopies.load();
        c.locks += b.lockRounds.load();
        c.direct += b.directReads.load();
    }
    return c;
}

// ------------------------------------------------------------------ rows --

// About 100 microseconds of arithmetic that the compiler cannot drop.
static double work(double seed) {
    volatile double x = seed;
    for (int32_t k = 0; k < 40000; ++k) x = x * 1.0000001 + 1e-9;
    return x;
}

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: coupling_bench KIND ROLE N ITERATIONS PORT [REPETITIONS] [RAWMODE] [PORTS]\n");
        return 2;
    }
    std::string kind = argv[1];
    bool isA = argv[2][0] == 'A';
    int32_t n = atoi(argv[3]);
    int32_t iterations = atoi(argv[4]);
    int32_t port = atoi(argv[5]);
    int32_t repetitions = argc > 6 ? atoi(argv[6]) : 5;
    int32_t rawMode = argc > 7 ? atoi(argv[7]) : 0;
    int32_t ports = argc > 8 ? atoi(argv[8]) : 1;
    if (ports < 1) ports = 1;
    frequency = perfFrequency();
    netStartup();
    bool raw = kind.compare(0, 4, "raw-") == 0;
    std::string pattern = kind.substr(4);

    if (kind == "lib-launch") {
        long idle = residentKiB();
        int64_t start = perfCounter();
        if (!libConnect(port, n)) return 5;
        double seconds = secondsSince(start);
        long launchedRss = residentKiB();
        // A starts second and so connects every port as the slave, which
        // pauses 100 ms after each connect: report the rest.
        if (isA)
            printf("RESULT %s %d seconds %.3f beyond_pauses_ms_per_port %.3f rss_idle_kib %ld rss_launched_kib %ld\n",
                   kind.c_str(), n, seconds, (seconds - 0.1 * n) * 1000.0 / n, idle, launchedRss);
        libClose(n);
        return 0;
    }

    if (raw ? !rawConnect(!isA, port, rawMode, ports) : !libConnect(port, ports)) return 5;
    void (*send)(int32_t, const double*, int32_t) = raw ? rawSend : libSend;
    void (*receive)(int32_t, double*, int32_t) = raw ? rawReceive : libReceive;
    std::vector<double> out(static_cast<size_t>(n), 1.5), in(static_cast<size_t>(n));
    std::vector<double> rates, latencies;
    double steps = 0.0;
    int64_t measuredFrom = perfCounter();
    double cpuFrom = processCpuSeconds();
    ReadCosts costsFrom = readCostsNow();

    if (pattern == "idle") {
        // Every port is read and written for a few steps, so that each has
        // its reader thread; then neither side calls anything for
        // ITERATIONS milliseconds, which is what the row measures.
        for (int32_t i = 0; i < 100; ++i) {
            for (int32_t p = 0; p < ports; ++p) send(p, out.data(), n);
            for (int32_t p = 0; p < ports; ++p) receive(p, in.data(), n);
        }
        measuredFrom = perfCounter();
        cpuFrom = processCpuSeconds();
        costsFrom = readCostsNow();
        sleepMs(iterations);
        steps = 1.0;
        rates.push_back(0.0);
        repetitions = 0;
    }

    for (int32_t rep = 0; rep < repetitions; ++rep) {
        int64_t start = perfCounter();
        if (pattern == "pingpong") {
            for (int32_t i = 0; i < iterations; ++i) {
                int64_t t = perfCounter();
                if (isA) {
                    send(0, out.data(), n);
                    receive(0, in.data(), n);
                    latencies.push_back(secondsSince(t) * 1e6);
                } else {
                    receive(0, in.data(), n);
                    send(0, out.data(), n);
                }
            }
        } else if (pattern == "exchange") {
            for (int32_t i = 0; i < iterations; ++i) {
                for (int32_t p = 0; p < ports; ++p) send(p, out.data(), n);
                for (int32_t p = 0; p < ports; ++p) receive(p, in.data(), n);
            }
        } else if (pattern == "stream") {
            for (int32_t i = 0; i < iterations; ++i) {
                if (isA)
                    send(0, out.data(), n);
                else
                    receive(0, in.data(), n);
            }
            // The receiver's acknowledgement closes the measured stretch.
            if (isA)
                receive(0, in.data(), 1);
            else
                send(0, out.data(), 1);
        } else if (pattern == "slowpeer") {
            // A's read waits for B, which takes ITERATIONS milliseconds per
            // step: what the waiting costs A's process. One step per
            // repetition; the rate is A's steps per second.
            if (isA) {
                send(0, out.data(), n);
                receive(0, in.data(), n);
            } else {
                receive(0, in.data(), n);
                sleepMs(iterations);
                send(0, out.data(), n);
            }
            steps += 1.0;
            rates.push_back(1.0 / secondsSince(start));
            continue;
        } else if (pattern == "compute") {
            // A computes a fixed piece of work per step while B waits in its
            // read for A's array: what B's waiting costs A's computation when
            // both share few cores. The rate is A's work pieces per second.
            double computeSeconds = 0.0;
            for (int32_t i = 0; i < iterations; ++i) {
                if (isA) {
                    int64_t t = perfCounter();
                    out[0] = work(out[0]);
                    computeSeconds += secondsSince(t);
                    send(0, out.data(), n);
                    receive(0, in.data(), n);
                } else {
                    receive(0, in.data(), n);
                    send(0, out.data(), n);
                }
            }
            steps += iterations;
            if (isA) rates.push_back(iterations / computeSeconds);
            continue;
        } else {
            fprintf(stderr, "unknown kind %s\n", kind.c_str());
            return 2;
        }
        double seconds = secondsSince(start);
        steps += iterations;
        if (pattern == "stream")
            rates.push_back(8.0 * n * iterations / seconds / 1e6);
        else
            rates.push_back(iterations / seconds);
    }
    double cpu = processCpuSeconds() - cpuFrom;
    double wall = secondsSince(measuredFrom);
    ReadCosts costsTo = readCostsNow();
    if (isA) {
        if (pattern == "pingpong")
            printf("RESULT %s %d rate %.1f median_us %.2f p99_us %.2f cpu_s %.4f wall_s %.4f steps %.0f\n",
                   kind.c_str(), n, median(rates), median(latencies), percentile(latencies, 0.99), cpu, wall, steps);
        else
            printf("RESULT %s %d rate %.1f cpu_s %.4f wall_s %.4f steps %.0f\n", kind.c_str(), n, median(rates), cpu,
                   wall, steps);
    } else {
        printf("PEER peer_cpu_s %.4f\n", cpu);
    }
    // Each repetition's rate, so that a pair that swings shows where.
    if (isA && getenv("KELVA_BENCH_VERBOSE")) {
        printf("  | A rates of the repetitions:");
        for (double r : rates) printf(" %.1f", r);
        printf("\n");
    }
    if (!raw && getenv("KELVA_BENCH_VERBOSE")) {
        // How often the reads slept and the parked readers woke, and how
        // often a sleep ran to its limit with its values stored (a lost
        // wake-up: must stay 0), over the whole run.
        uint32_t sleeps = 0, wakes = 0, late = 0;
        for (const ReceiveBuffer& b : receiveBuffers) {
            sleeps += b.hostSleeps.load();
            wakes += b.readerWakes.load();
            late += b.lateWakes.load();
        }
        printf(
            "  | %s: %u sleeps of the reads, %u wake-ups of parked readers, %u sleeps ended by their limit with the "
            "values stored\n",
            isA ? "A" : "B", sleeps, wakes, late);
        // Per measured step. A read handed straight from the host's
        // receive copies once past the kernel; one through the buffer twice
        // (the store, the take), and once more, uncounted here, when the
        // reader received (out of its receive area).
        double reads = costsTo.reads - costsFrom.reads;
        if (steps > 0)
            printf(
                "  | %s per step: %.2f reads, %.2f receives of the host, %.2f of the reader, %.2f copies of values, "
                "%.2f lock rounds; %.0f %% of the reads straight from the receive\n",
                isA ? "A" : "B", reads / steps, (costsTo.hostReceives - costsFrom.hostReceives) / steps,
                (costsTo.readerReceives - costsFrom.readerReceives) / steps,
                (costsTo.copies - costsFrom.copies) / steps, (costsTo.locks - costsFrom.locks) / steps,
                reads > 0 ? 100.0 * (costsTo.direct - costsFrom.direct) / reads : 0.0);
    }
    fflush(stdout);
    if (!raw) libClose(ports);
    return 0;
}
