// The watch over the parked readers: a parked reader sleeps until woken, and
// this thread wakes it once the host has stayed away from its port for a
// while, so that the peer's bytes never wait long in a full socket. One
// thread and one timed sleep for every port, where a timer per port pushed
// by every read cost a system call per port per period on the host's path.
#include "connections/absence_watch.h"

#include <string.h>

#include "connections/socket_handover.h"

// Looked at every half period: a port read before one look and not again
// by the next has seen no read for between half a period and a period, and
// up to a period more before the reader runs after that look.
enum { kLookPeriodMs = kHostAbsenceMs / 2 };

// One look at every watched port (the watch lock held). A port the host
// read since the last look, or is reading now, is left alone; one it has
// not read is woken, and looked at afresh should it still be parked at the
// next look (its reader has not run yet). A port that joined since the last
// look is only noted: it parked because the host was reading it.
static void lookAtParkedPorts(AbsenceWatch* w) {
    for (SlotIndex s = 0; s < w->slotsInUse; ++s) {
        if (!w->inWatch[s]) continue;
        ReceiveBuffer* buffer = &receiveBuffers[s];
        uint32_t reads = buffer->readsBegun.load();
        if (!w->looked[s] || reads != w->readsAtLook[s] || buffer->hostWaiting.load()) {
            w->looked[s] = true;
            w->readsAtLook[s] = reads;
            continue;
        }
        // Its reader is in the watch, so it has not ended and its buffer
        // is not being reset: the alarm is still the reader's. The host may
        // begin a read of the port meanwhile: the woken reader sees it and
        // stays parked, and a later look wakes it again.
        handoverPause(kWatchWakes, s);
        wakeReader(buffer);
        w->looked[s] = false;
    }
}

// The lock lives as long as the library: a reader may look at the watch
// even while no watch runs (it then does not park).
static bool makeWatchLock(void) {
    lockInit(&absenceWatch.lock);
    return true;
}
static const bool watchLockMade = makeWatchLock();

static uint32_t watchParkedReaders(void*) {
    AbsenceWatch* w = &absenceWatch;
    lockEnter(&w->lock);
    while (!w->stopping) {
        lookAtParkedPorts(w);
        // With nothing parked the watch sleeps without limit, so idle ports
        // cost nothing: a reader that parks raises the signal (both under
        // the lock, so the raise is never missed; a raise before the wait
        // is kept).
        w->sleepsUnbounded = w->watched == 0;
        int32_t limit = w->sleepsUnbounded ? -1 : static_cast<int32_t>(kLookPeriodMs);
        lockLeave(&w->lock);
        signalWait(&w->wake, limit);
        lockEnter(&w->lock);
        w->sleepsUnbounded = false;
    }
    // A reader still parked (none, after a shutdown) takes its socket back:
    // nobody else would wake it once the host stays away.
    for (SlotIndex s = 0; s < w->slotsInUse; ++s) {
        if (w->inWatch[s]) wakeReader(&receiveBuffers[s]);
    }
    lockLeave(&w->lock);
    return 0;
}

bool absenceWatchReady(void) {
    AbsenceWatch* w = &absenceWatch;
    if (!watchLockMade) return false;
    lockEnter(&w->lock);
    if (!w->running && signalInit(&w->wake)) {
        w->stopping = false;
        w->sleepsUnbounded = false;
        w->watched = 0;
        w->slotsInUse = 0;
        memset(w->inWatch, 0, sizeof w->inWatch);
        memset(w->looked, 0, sizeof w->looked);
        // The thread waits for the lock until this start is complete.
        w->running = threadStart(&w->thread, watchParkedReaders, nullptr);
        if (!w->running) signalDelete(&w->wake);
    }
    bool running = w->running;
    lockLeave(&w->lock);
    return running;
}

bool watchParkedReader(SlotIndex slot) {
    AbsenceWatch* w = &absenceWatch;
    lockEnter(&w->lock);
    if (!w->running || w->stopping) {
        lockLeave(&w->lock);
        return false;
    }
    if (!w->inWatch[slot]) {
        w->inWatch[slot] = true;
        w->looked[slot] = false;
        w->watched += 1;
        if (slot >= w->slotsInUse) w->slotsInUse = slot + 1;
    }
    // Under the lock, which the stop holds to delete the signal.
    if (w->sleepsUnbounded) signalRaise(&w->wake);
    w->sleepsUnbounded = false;
    lockLeave(&w->lock);
    return true;
}

void unwatchReader(SlotIndex slot) {
    AbsenceWatch* w = &absenceWatch;
    lockEnter(&w->lock);
    if (w->inWatch[slot]) {
        w->inWatch[slot] = false;
        w->watched -= 1;
    }
    lockLeave(&w->lock);
}

void stopAbsenceWatch(void) {
    AbsenceWatch* w = &absenceWatch;
    lockEnter(&w->lock);
    bool running = w->running;
    // From here on no reader parks, so none can need the watch.
    if (running) w->stopping = true;
    lockLeave(&w->lock);
    if (!running) return;
    signalRaise(&w->wake);
    threadWait(&w->thread, -1);
    threadRelease(&w->thread);
    lockEnter(&w->lock);
    signalDelete(&w->wake);
    w->running = false;
    w->stopping = false;
    lockLeave(&w->lock);
}
