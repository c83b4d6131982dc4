// Coupling shutdown: every call sends the closing message on its port; the
// call that matches the last start-up closes every connection gracefully,
// resets the receive buffers and puts the lifecycle back to its load state
// so that the next start-up launches anew.
#include "lifecycle/coupling.h"
#include "lifecycle/library_state.h"
#include "sink/message_sink.h"
#include "connections/absence_watch.h"
#include "connections/reader_thread.h"
#include "state/receive_buffer.h"
#include "connections/stream_end.h"
#include "wire/socket_messages.h"

enum { kReaderWaitSliceMs = 10000 };

// Waits for the port's reader thread to end; it ends at the peer's closing
// message or end of stream. The wait has no limit, as the peer's shutdown
// may come late, but a long wait is said once.
static void waitForReader(SlotIndex slot) {
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    if (!buffer->started || buffer->readerMissing) return;
    // A parked reader sleeps until woken: it takes the socket back and
    // receives until the peer's closing message or end of stream.
    wakeParkedReader(slot);
    if (threadWait(&buffer->thread, kReaderWaitSliceMs)) return;
    sinkPrintf("Waiting for the case on port %d to shut down its side of the connection...", peerRecords[slot].port);
    threadWait(&buffer->thread, -1);
}

bool closeGracefully(SocketHandle socket, SlotIndex slot) {
    PeerRecord& record = peerRecords[slot];
    if (netShutdownSend(socket) != 0) {
        sinkPrintf("Got an error on shutdown of send for id %d: %s", slot, socketErrorText("Shutdown Sending"));
        waitForReader(slot);
        netClose(socket);
        record.socket = kNoSocket;
        return false;
    }
    // The reader thread ends before the drain starts: two threads waiting on
    // one socket are not both woken by the peer's half-close on every
    // platform, and the one left waiting would wait for ever.
    waitForReader(slot);
    static char drainArea[kTextAreaBytes];
    for (;;) {
        int32_t r = netRecv(socket, drainArea, kTextAreaBytes, 0);
        noteDrainReceive(slot, drainArea, r);
        if (r <= 0) break;
        sinkPrintf("Received %d extra bytes on port %d during cleanup.", r, record.port);
    }
    netClose(socket);
    // The handle is dead: later calls on this record must fail harmlessly,
    // never reach a descriptor the host has since opened.
    record.socket = kNoSocket;
    return true;
}

// The GlobalLock is kept: a reader thread of an immediate shutdown may still
// take it, and it costs nothing between couplings.
static void completeShutdown(void) { resetCouplingValues(); }

int32_t teardownPort(int32_t port) {
    if (port == -1) {
        completeShutdown();
        return 0;
    }
    SlotIndex slot = slotForPort(port);
    if (slot != -1) {
        // Outside a coupling nothing resets the slot before the next one: a
        // mark left there would make that coupling's crash on the port look
        // like part of its own shutdown, and go untold.
        if (couplingLaunched) beginPortShutdown(slot);
        sendClosingMessage(slot);
    }
    // No start-up call to match: the coupling is down already (before any
    // start-up, after a completed or an immediate shutdown). Counted, the
    // call would carry over into the next coupling, whose shutdown would then
    // complete one call early, with ports still in use, or never.
    if (initCallCount == 0) return 0;
    teardownCallCount += 1;
    if (teardownCallCount != initCallCount) return teardownCallCount;
    for (SlotIndex s = 0; s < kMaxPeers; ++s) {
        if (peerRecords[s].port <= 0) continue;
        closeGracefully(peerRecords[s].socket, s);
        resetReceiveBuffer(&receiveBuffers[s]);
    }
    // Every reader has ended: no thread of the coupling is left once the
    // host unloads the library.
    stopAbsenceWatch();
    completeShutdown();
    return 0;
}

void retireOpenConnections(void) {
    for (SlotIndex s = 0; s < kMaxPeers; ++s) {
        PeerRecord& record = peerRecords[s];
        if (record.socket > 0) {
            // Left open by an immediate shutdown: end both directions so that
            // the reader thread wakes and ends, then close and reset.
            netShutdownBoth(record.socket);
            waitForReader(s);
            netClose(record.socket);
            resetReceiveBuffer(&receiveBuffers[s]);
        } else if (receiveBuffers[s].started) {
            waitForReader(s);
            resetReceiveBuffer(&receiveBuffers[s]);
        }
        record.socket = kNoSocket;
    }
    stopAbsenceWatch();
}
