// The per-step send, the fetch of a peer's initial values, and the port's
// time value.
#include <string.h>

#include "lifecycle/coupling.h"
#include "sink/call_results.h"
#include "sink/message_sink.h"
#include "connections/stream_end.h"
#include "wire/socket_messages.h"

// The lines of a refused count and of a failed send, out of line: every
// step's send makes only the compares.
__attribute__((noinline)) static int32_t refuseWriteCount(int32_t port, int32_t count) {
    sinkPrintf("kelva_com_write_c: refused a count of %d on port %d; nothing was sent.", count, port);
    return kResultFailed;
}

__attribute__((noinline)) static int32_t sendFailed(double delt) {
    // The cause first: a host callback may change the thread's last error.
    const char* cause = socketErrorText("Sending");
    sinkPrintf("Error Sending Array with delt : %g", delt);
    MessageSink(cause);
    return kResultFailed;
}

int32_t writeStep(int32_t port, const double* values, int32_t count, double delt) {
    if (count < 0) return refuseWriteCount(port, count);
    if (!couplingStartedFor("kelva_com_write_c", port)) return kResultFailed;
    SlotIndex slot = recordedSlotFor("kelva_com_write_c", port, "sent");
    if (slot == -1) return kResultFailed;
    if (sendFloatArray(slot, values, count) < 0) return sendFailed(delt);
    return kResultSent;
}

int32_t fetchInitialValues(int32_t port, double* peerTimeStep, void* data, int32_t count) {
    if (!couplingStartedFor("kelva_com_getdata_c", port)) return kResultNoRecord;
    SlotIndex slot = slotForPort(port);
    if (slot == -1) return kResultNoRecord;
    PeerRecord& record = peerRecords[slot];
    if (record.initState == kValuesCached) {
        int32_t n = count;
        if (n > kMaxInitValues) {
            sinkPrintf(
                "kelva_com_getdata_c: port %d caches at most %d initial values; %d were asked for, %d were copied.",
                port, kMaxInitValues, count, kMaxInitValues);
            n = kMaxInitValues;
        }
        if (n > 0) memcpy(data, record.initValues, static_cast<size_t>(n) * sizeof(double));
        *peerTimeStep = record.peerTimeStep;
        return kResultDone;
    }
    if (record.initState == kTextCached) {
        // A count above 0 names an area of count doubles, not a text area.
        size_t room = kTextAreaBytes;
        if (count > 0 && static_cast<size_t>(count) * 8 < room) room = static_cast<size_t>(count) * 8;
        memcpy(data, record.initText, room);
        *peerTimeStep = record.peerTimeStep;
        return kResultDone;
    }
    // Nothing cached and no connection: a receive on the invalid handle is no
    // failure of a peer and must not end the process.
    if (!recordConnectedFor("kelva_com_getdata_c", slot)) return kResultNoRecord;
    if (count > 0) {
        int32_t r = receiveFloatArray(slot, static_cast<double*>(data), count, kBlockingMode);
        if (r < 0) {
            endAfterFailedInitialReceive("KELVA_COM_GETDATA_Cpp", slot, port);
            return 4;  // only where the process may not end
        }
        noteFetchReceive(slot, static_cast<const double*>(data), r, count);
        cacheInitialValues(record, static_cast<const double*>(data), count);
        *peerTimeStep = record.peerTimeStep;
        return kResultDone;
    }
    if (!receiveInitialText(record, data)) return kResultNoRecord;
    *peerTimeStep = record.peerTimeStep;
    return kResultDone;
}

double portTimeValue(int32_t port) {
    if (!couplingStartedFor("kelva_com_gettime_c", port)) return 0.0;
    SlotIndex slot = slotForPort(port);
    if (slot == -1) return 0.0;
    return peerRecords[slot].timeValue;
}
