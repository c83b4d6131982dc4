// The socket primitives: every byte between two coupled cases goes through
// these. Values travel as their little-endian memory image with no framing;
// only a text carries its length in front.
#pragma once

#include <math.h>
#include <stdint.h>

#include "state/peer_table.h"
#include "platform/platform.h"

enum {
    kMaxArrayValues = 256,   // doubles one array receive takes at most
    kArrayAreaBytes = 2048,  // 256 doubles
    kMaxTextBytes = 11999,   // a received text, without its terminating zero
};

// Sentinel values and the distance within which a received value counts as one.
constexpr double kClosingMarker = -100000.0;
constexpr double kRunCountMarker = -200000.0;
constexpr double kMarkerTolerance = 0.001;
enum { kMarkersPerMessage = 10 };

// Each send primitive hands over every byte (looping only when the system
// takes fewer than asked, which keeps the stream aligned). 1 sent, 0 failed.
int32_t sendFloatMessage(SocketHandle s, double value);
int32_t sendInt(SocketHandle s, int32_t value);
// 1 when length and text went out; 0 when either failed (no text byte goes
// out when the length failed).
int32_t sendCharMessage(SocketHandle s, const char* text, int32_t length);
// 8 × n bytes on the slot's socket: the bytes handed over, or -1.
int32_t sendFloatArray(SlotIndex slot, const double* values, int32_t n);

// The two sentinel messages, each one sendFloatArray on the slot's socket:
// the closing message (ten closing markers) and the run-count message (ten
// run-count markers, then the count as a double). The bytes handed over, or
// -1. Host thread.
int32_t sendClosingMessage(SlotIndex slot);
int32_t sendRunCountMessage(SlotIndex slot, int32_t runCount);

// Receive one whole value: its byte count; 0 when the peer closed; -1 on
// failure. The failure and close are reported to the host; out is written
// only for a whole value.
int32_t receiveFloatMessage(SocketHandle s, double* out);
int32_t receiveInt(SocketHandle s, int32_t* out);
// A text into destination (room for 12000 bytes): its length L, 0 when the
// peer closed, -1 on failure or a length outside 0..11999.
int32_t receiveCharMessage(SocketHandle s, char* destination);

// blocking mode: one wait-all receive of exactly 8 × n bytes. draining mode:
// the whole doubles already waiting, at most 256 (destination must hold
// 256), waiting for the first to arrive. Returns the last receive call's byte
// count, 0 when the peer closed, -1 on failure or when n exceeds 256 (written
// to the slot's error file). draining-now mode: as draining, but with no
// whole value waiting it returns kNothingWaiting at once.
enum ReceiveMode { kDrainingMode, kBlockingMode, kDrainingNowMode };
enum { kNothingWaiting = -2 };
int32_t receiveFloatArray(SlotIndex slot, double* destination, int32_t n, ReceiveMode mode);

// The texts of the Windows Sockets codes, one row per code, in the order of
// the codes; other codes are told by socketErrorMeaning in words of its own.
struct SocketErrorRow {
    int32_t code;
    const char* text;
};
enum { kSocketErrorRows = 50 };
extern const SocketErrorRow SocketErrorTable[kSocketErrorRows];

// As draining mode with 256, but waiting at most timeoutMs (negative: no
// limit, 0: not at all) for the first bytes; kNothingWaiting when the time
// passed with no whole value. The bytes go straight into destination (room
// for 256), a value not yet whole past the whole ones.
int32_t receiveWaitingValuesWithin(SlotIndex slot, double* destination, int32_t timeoutMs);

// "label : meaning" of the calling thread's last socket error, in a buffer of
// the calling thread's own (2048 bytes), valid until its next call.
const char* socketErrorText(const char* label);
// The meaning alone, for a Windows Sockets code: the table's text; for 11002
// and 11003 the usual words of the name resolution; for an error of the
// system without a Windows Sockets code (POSIX), the system's English text
// and its number, "Protocol error (system error 71)"; else "Unknown error N".
const char* socketErrorMeaning(int32_t code);

// Whether a received value counts as the given marker.
// Inline: the reader asks it of every value it receives.
inline bool isMarker(double value, double marker) { return fabs(value - marker) < kMarkerTolerance; }

// Both markers lie far below this bound, so a value above it is no marker,
// nor is NaN, which fails both tests: one compare per value tells most data
// from the markers, where the full test costs two subtractions and two
// compares.
static_assert(kRunCountMarker < kClosingMarker, "the closing marker is the higher one");
constexpr double kNoMarkerAbove = kClosingMarker + 1.0;
inline bool isEitherMarker(double value) {
    return value <= kNoMarkerAbove && (isMarker(value, kRunCountMarker) || isMarker(value, kClosingMarker));
}

// The index of the first of values[from..n) at or below kNoMarkerAbove,
// the only ones that may be markers (NaN is none); n when there is none.
// Eight values a round: the reader's classification and the host's direct
// read run it over every value they take.
int32_t firstMarkerCandidate(const double* values, int32_t from, int32_t n);

// The first of values[from..n) that is either marker; n when none is.
inline int32_t firstMarker(const double* values, int32_t from, int32_t n) {
    int32_t i = firstMarkerCandidate(values, from, n);
    while (i < n && !isEitherMarker(values[i])) i = firstMarkerCandidate(values, i + 1, n);
    return i;
}
