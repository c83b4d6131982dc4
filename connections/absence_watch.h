// The watch over the parked readers: one thread for the whole process that
// tells, every half host absence period, which parked ports the host has not
// read since its last look, and wakes only their readers. The host's reads
// pay nothing for it: the count of reads each read already makes is all
// the watch looks at.
#pragma once

#include <stdint.h>

#include "state/peer_table.h"
#include "state/receive_buffer.h"

// The watch's state, one for the process (defined with the other library-wide
// values). Zero is its state at load: not running.
struct AbsenceWatch {
    PlatformLock lock;        // guards every field below; made at load, never deleted
    bool running;             // the watch thread was started and has not been stopped (lock; written by the host)
    PlatformThread thread;    // the watch thread, while running (host thread)
    PlatformSignal wake;      // raised for a watch that sleeps without limit when a reader parks, and at the stop
    bool stopping;            // the host asked the watch to end (lock)
    bool sleepsUnbounded;     // the watch found no parked reader and sleeps until one parks (lock)
    int32_t watched;          // ports in the watch (lock)
    SlotIndex slotsInUse;     // one past the highest slot that was ever in the watch since the start (lock)
    bool inWatch[kMaxPeers];  // the port's reader is parked and watched; it leaves when it wakes for good (lock)
    bool looked[kMaxPeers];   // the watch has looked at the port since it joined or was last woken (lock)
    uint32_t readsAtLook[kMaxPeers];  // readsBegun at that look (lock)
};
extern AbsenceWatch absenceWatch;

// Starts the watch unless it runs. True when it runs: only then may a reader
// park, since nothing else would wake it once the host stays away. Host
// thread, before the reader that relies on it starts.
bool absenceWatchReady(void);

// The port's reader is about to park: from now on the watch wakes it (its
// readerAlarm) once the host has not read the port for a whole look period.
// False when no watch runs (it is stopping, or could not start): the reader
// must not park then. Reader thread.
bool watchParkedReader(SlotIndex slot);

// The port's reader leaves the watch: it took the socket back, or ends. It
// must leave before it ends, as its buffer may be reset once it has.
// Reader thread.
void unwatchReader(SlotIndex slot);

// Ends the watch thread and frees what it holds; the next absenceWatchReady
// starts a new one. Meant for when every reader thread has ended: a reader
// still parked is woken on the way (it takes its socket back), and none
// parks while no watch runs. Host thread.
void stopAbsenceWatch(void);
