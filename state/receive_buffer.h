// The receive buffer of a port: the doubles that the peer has sent and the
// host has not read yet, the reader thread's flags and handle, and the
// port's thread error file. One per SlotIndex, in a fixed table of 1024.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "state/peer_table.h"
#include "platform/platform.h"

// The markers a receiver holds while it cannot yet tell a message from data.
// They survive from one receive to the next, so a message split across two
// receives is still recognised. At most one window holds markers at a time.
enum { kWindowRoom = 512 };
struct MarkerWindows {
    double closing[kWindowRoom];  // held closing markers, in order of arrival
    int32_t closingHeld;          // how many; ten or more completes the closing message
    double count[kWindowRoom];    // held run-count markers, in order of arrival
    int32_t countHeld;            // how many; at ten the next value is the run count
};

// Who takes the port's bytes off its socket. The reader thread normally
// waits in a receive; while the host keeps reading the port, the reader
// parks instead and the host, polling for values, receives what is waiting
// itself. Only one thread at a time receives, so bytes are stored in the
// order they arrived.
enum ReceiverState : int32_t {
    kReaderReceives,  // the reader thread waits on the socket; nobody else receives
    kReaderParked,    // the reader sleeps; the host may take the socket
    kHostReceives,    // the host is in one receive; the reader waits for it
};

// What is known of the end of a port's stream. The closing message is the
// peer's word that it shut down; an end without it comes from a case that
// stopped some other way, unless this end had begun its own shutdown.
enum StreamEnd : int32_t {
    kStreamOpen,           // no end seen, no shutdown of this port begun
    kShutdownBegun,        // this end's shutdown of the port has begun; no end seen before
    kClosingMessageCame,   // the peer's closing message arrived
    kEndedUnannounced,     // the stream ended without it, before this end's shutdown
    kEndedDuringShutdown,  // the stream ended without it, after this end's shutdown began
};

// A buffer's state is told by its flags: none set, idle (at load and after
// every reset); started, running; started and closed, the stream ended;
// started and failed, the receive failed.
struct ReceiveBuffer {
    // Host thread only: set by the port's first read, looked at by the later
    // reads, the run-count agreement and the shutdown. No other thread reads it.
    bool started;  // reader thread launched by the first read
    int32_t id;    // slot index from the first read; -1 before; numbers the error file
    // Set once by the reader thread and looked at by the read on the host's
    // thread, failed without the buffer lock: atomic, so that the read
    // never races with the store and sees it in order with the values.
    std::atomic<bool> closed;  // no further values will arrive
    std::atomic<bool> failed;  // the receive failed
    // How the stream came to its end (a StreamEnd): set by whichever thread
    // receives, looked at by the host, which tells a crashed peer from one
    // that closed with its closing message (stream_end.h).
    std::atomic<int32_t> streamEnd;
    bool endReported;       // the line about an end without the closing message went out (host thread)
    int32_t drainMatched;   // bytes of the closing message the shutdown's drain has seen in a row (host thread)
    double* data;           // stored values (lock)
    int32_t writePos;       // one past the last stored value (lock)
    int32_t readPos;        // next value a read hands out (lock)
    int32_t capacity;       // doubles that data holds (lock)
    PlatformThread thread;  // the reader thread; not started before the first read
    PlatformLock lock;      // the buffer lock: guards data, writePos, readPos, capacity
    bool lockReady;         // the first read initialised lock
    bool readerMissing;     // the first read could not create the reader thread
    // Reception state, owned by whichever thread receives (see receiver).
    char partialValue[8];              // bytes of a value not yet whole
    int32_t partialBytes;              // how many of them
    MarkerWindows* windows;            // markers not yet told from data: the port's entry of a table of its own
    std::atomic<int32_t> receiver;     // a ReceiverState
    std::atomic<bool> hostWaiting;     // the host is inside a read of this port
    std::atomic<uint32_t> readsBegun;  // counts the host's reads of this port
    // Sleeping instead of looking: a read that has waited a while sleeps on
    // the socket (reader parked) or on `stored` (reader receiving); a parked
    // reader sleeps on its alarm. Set up by the first read.
    PlatformSignal stored;              // raised by the reader for a sleeping host: it stored, ended or parked
    PlatformAlarm readerAlarm;          // wakes a parked reader: the host stayed away, closed the port, or shuts down
    bool signalReady;                   // stored was set up
    bool alarmReady;                    // readerAlarm was set up; without it the reader never parks
    std::atomic<bool> hostSleeping;     // the host sleeps on stored
    std::atomic<uint32_t> hostSleeps;   // how often reads of this port slept in the kernel
    std::atomic<uint32_t> readerWakes;  // how often the parked reader woke
    std::atomic<uint32_t> lateWakes;  // sleeps of a read that ran to their limit with its values stored: lost wake-ups
    // What the reads cost, for the benchmark's account of a step.
    std::atomic<uint32_t> hostReceiveCalls;    // receives the host made on the socket, found something or not
    std::atomic<uint32_t> readerReceiveCalls;  // receives of the reader thread
    std::atomic<uint32_t> directReads;         // reads whose values went from the receive straight to the caller
    std::atomic<uint32_t> lockRounds;          // rounds of the buffer lock
    PlatformFile* errorFile;                   // open thread error file; null until its first line (errorFileLock)
    PlatformLock errorFileLock;                // guards errorFile
    // Copies of values on the read path: into the buffer by the store, out
    // of it by the take, straight to the caller on the direct path. Written
    // where data is: under the buffer lock, or by the host while it owns
    // the socket and the parked reader stores nothing.
    std::atomic<uint32_t> valueCopies;
};

extern ReceiveBuffer receiveBuffers[kMaxPeers];
// Each port's marker windows, kept apart from the buffers (buffer->windows
// points at its entry). Only initialiseReceiveBuffer names the table.
extern MarkerWindows markerWindows[kMaxPeers];

// Sets the initial state: started, closed and failed false (idle), id -1,
// storage of one double, no error file.
void initialiseReceiveBuffer(ReceiveBuffer* buffer);

// Reallocates data to n doubles keeping the stored values. A failure writes
// its line to the error file and ends the process; so does an n outside 1 to
// kMaxBufferValues, whose bytes no allocation could hold. Returns false only
// where the process may not end (see endProcessAfterFailure): the buffer is
// then as it was.
bool resizeBuffer(ReceiveBuffer* buffer, int32_t n);

// The most doubles a buffer can hold when sizes have sizeLimit as their
// largest value: the bytes must fit a size and the count an int32.
int32_t valuesThatFit(uint64_t sizeLimit);
// valuesThatFit for this build's size_t: 536870911 on 32-bit systems.
extern const int32_t kMaxBufferValues;

// The capacity that holds need values, got by doubling capacity (at least 1)
// and never past most; -1 when need is more than most.
int32_t doubledCapacity(int32_t capacity, int64_t need, int32_t most);

// Grows data by doubling until it holds need values; ends the process, as a
// failed reallocation does, when it cannot (false where it may not).
bool growBuffer(ReceiveBuffer* buffer, int64_t need);

// Moves the unread values to the front of data.
void compactBuffer(ReceiveBuffer* buffer);

// Appends one line to the buffer's thread error file.
void writeThreadError(ReceiveBuffer* buffer, const char* text);
void writeThreadErrorf(ReceiveBuffer* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Closes the error file, frees data, deletes the locks and initialises the
// buffer again. Must not overlap a running reader thread of the buffer.
void resetReceiveBuffer(ReceiveBuffer* buffer);

void lockBuffer(ReceiveBuffer* buffer);
void unlockBuffer(ReceiveBuffer* buffer);
