// The receive buffer of a port: the doubles that the peer has sent and the
// host has not read yet, the reader thread's flags and handle, and the
// port's thread error file. One per SlotIndex, in a fixed table of 1024.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "peer_connections/peer_table.h"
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

struct ReceiveBuffer {
    volatile bool started;  // reader thread launched by the first read
    int32_t id;             // slot index from the first read; -1 before; numbers the error file
    // Set once by the reader thread and looked at by the read on the host's
    // thread, failed without the buffer lock: atomic, so that the read
    // never races with the store and sees it in order with the values.
    std::atomic<bool> closed;  // no further values will arrive
    std::atomic<bool> failed;  // the receive failed
    double* data;           // stored values (lock)
    int32_t writePos;       // one past the last stored value (lock)
    int32_t readPos;        // next value a read hands out (lock)
    int32_t capacity;       // doubles that data holds (lock)
    PlatformThread thread;  // the reader thread; not started before the first read
    PlatformLock lock;      // the buffer lock: guards data, writePos, readPos, capacity
    bool lockReady;         // the first read initialised lock
    bool readerMissing;     // the first read could not create the reader thread
    // Reception state, owned by whichever thread receives (see receiver).
    char partialValue[8];   // bytes of a value not yet whole
    int32_t partialBytes;   // how many of them
    MarkerWindows* windows; // markers not yet told from data: the port's entry of a table of its own
    std::atomic<int32_t> receiver;      // a ReceiverState
    std::atomic<bool> hostWaiting;      // the host is inside a read of this port
    std::atomic<uint32_t> readsBegun;   // counts the host's reads of this port
    // Sleeping instead of looking: a read that has waited a while sleeps on
    // the socket (reader parked) or on `stored` (reader receiving); a parked
    // reader sleeps on its alarm. Set up by the first read.
    PlatformSignal stored;              // raised by the reader for a sleeping host: it stored, ended or parked
    PlatformAlarm readerAlarm;          // wakes a parked reader: the host stayed away, left a closed port, or shuts down
    bool signalReady;                   // stored was set up
    bool alarmReady;                    // readerAlarm was set up; without it the reader never parks
    std::atomic<bool> hostSleeping;     // the host sleeps on stored
    std::atomic<int64_t> alarmSetAt;    // perfCounter() when readerAlarm was last set
    std::atomic<uint32_t> hostSleeps;   // how often reads of this port slept in the kernel
    std::atomic<uint32_t> readerWakes;  // how often the parked reader woke
    FILE* errorFile;        // open thread error file; null until its first line (errorFileLock)
    PlatformLock errorFileLock;  // guards errorFile
};

extern ReceiveBuffer receiveBuffers[kMaxPeers];

// Sets the initial state: Idle, id -1, storage of one double, no error file.
void initialiseReceiveBuffer(ReceiveBuffer* buffer);

// Reallocates data to n doubles keeping the stored values. A failure writes
// its line to the error file and ends the process.
void resizeBuffer(ReceiveBuffer* buffer, int32_t n);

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
