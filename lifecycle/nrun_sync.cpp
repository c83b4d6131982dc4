// Run-count agreement: the larger of the caller's count and the largest one
// any peer announced is announced to every peer, and handed back.
#include "connection_map/connection_map.h"
#include "lifecycle/coupling.h"
#include "sink/call_results.h"
#include "sink/message_sink.h"
#include "connections/reader_thread.h"
#include "state/receive_buffer.h"
#include "wire/socket_messages.h"

// Enough for 64 arrays of 256 values; a peer that sends faster than this
// is taken in by its reader as usual.
enum { kMaxCatchUpReceives = 64 };

// A port whose reader is parked may hold a run-count message that has
// arrived but not been received yet: take in what is waiting first, so that
// the comparison below sees every count that has reached this computer.
// Before the GlobalLock, which storing a count takes.
static void receiveWaitingCounts(void) {
    for (int32_t i = 0; i < connectionMap.numips; ++i) {
        SlotIndex slot = slotForPort(connectionMap.ports[i]);
        if (slot == -1 || !receiveBuffers[slot].started) continue;
        for (int32_t k = 0; k < kMaxCatchUpReceives && receiveWhileHostWaits(slot) > 0; ++k) {}
    }
}

// Outside a coupling there is no peer to tell: the counts are compared and
// NrunMax raised as in a coupling, nothing is sent, and a count that would
// have been announced is said once.
static int32_t keepRunCountUncoupled(int32_t* runCount) {
    PlatformLock* lock = GlobalLock();
    lockEnter(lock);
    int32_t v = *runCount;
    bool differs = NrunMax != v;
    if (NrunMax > v) *runCount = v = NrunMax;
    NrunMax = v;
    lockLeave(lock);
    if (differs)
        sinkPrintf(
            "kelva_plus_sync_nrun_c: the coupling is not started (call kelva_com_init_c first): the run count %d "
            "is kept and announced to no peer.",
            v);
    return kResultDone;
}

int32_t syncRunCount(int32_t* runCount) {
    if (!couplingLaunched) return keepRunCountUncoupled(runCount);
    receiveWaitingCounts();
    // Held for the whole call, sends included; the lock lives as long as the
    // library, so a call outside a coupling is safe too.
    PlatformLock* lock = GlobalLock();
    lockEnter(lock);
    int32_t v = *runCount;
    if (NrunMax == v) {
        lockLeave(lock);
        return kResultDone;
    }
    if (NrunMax > v) {
        v = NrunMax;
        *runCount = v;
    }
    int32_t result = 0;
    for (int32_t i = 0; i < connectionMap.numips; ++i) {
        SlotIndex slot = slotForPort(connectionMap.ports[i]);
        if (slot == -1) continue;
        if (sendRunCountMessage(slot, v) < 0) {
            // The cause is read before the first line goes out: on Windows
            // the host's callback may make system calls that set the
            // thread's last error, which is also its socket error.
            const char* cause = socketErrorText("Sending");
            MessageSink("Error Sending NRUN Synchronization message.");
            MessageSink(cause);
            result = -1;
            break;
        }
    }
    NrunMax = v;
    lockLeave(lock);
    return result;
}
