// Coupling start-up: the first call brings every connection of the map up;
// every call exchanges its port's initial values (send first, receive second)
// and hands the host the peer's time step.
#include <stdio.h>
#include <string.h>

#include "connection_map/connection_map.h"
#include "lifecycle/coupling.h"
#include "sink/call_results.h"
#include "sink/message_sink.h"
#include "sink/trace_events.h"
#include "connections/launch.h"
#include "wire/socket_messages.h"

void endAfterFailedInitialReceive(const char* call, SlotIndex slot, int32_t port) {
    // The cause first: a host callback may change the thread's last error.
    char label[64];
    snprintf(label, sizeof label, "In %s, Recieving", call);
    const char* cause = socketErrorText(label);
    sinkPrintf("** In %s, Error returned from receiveFloatArray for id: %d, port %d", call, slot, port);
    MessageSink(cause);
    endProcessAfterFailure();
}

bool receiveInitialText(PeerRecord& record, void* data) {
    char text[kTextAreaBytes];
    text[0] = '\0';
    int32_t r = receiveCharMessage(record.socket, text);
    strcpy(static_cast<char*>(data), text);
    cacheInitialText(record, text);
    return r >= 0;
}

int32_t startPort(int32_t port, int32_t receiveLater, int32_t programSource, double ownTimeStep, double* peerTimeStep,
                  void* data, int32_t count) {
    initCallCount += 1;
    if (verifyPorts && claimPort(port) != 0) return kResultFailed;
    // Whether this call launches depends on the coupling alone, never on
    // the port index, which any by-port call may have built.
    if (!couplingLaunched) {
        couplingLaunched = true;
        retireOpenConnections();
        indexState = kIndexLaunching;
        if (launchConnections(ownTimeStep, programSource) != 0) return kResultLaunchFailed;
    }
    SlotIndex slot = slotForPort(port);
    if (slot == -1) return kResultNoRecord;
    PeerRecord& record = peerRecords[slot];
    if (record.socket == kNoSocket) {
        MessageSink(socketErrorText("accepting connection"));
        return kResultNotConnected;
    }
    TraceSpan traced(kTraceInitialValues, port, count);
    // The initial send's result is not looked at: receiving the peer's values (now or by the fetch) shows that.
    if (count > 0) {
        sendFloatArray(slot, static_cast<const double*>(data), count);
    } else {
        int64_t length = -static_cast<int64_t>(count);
        sendCharMessage(record.socket, static_cast<const char*>(data),
                        static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length));
    }
    if (receiveLater == 0) {
        if (count > 0) {
            int32_t r = receiveFloatArray(slot, static_cast<double*>(data), count, kBlockingMode);
            if (r < 0) {
                endAfterFailedInitialReceive("KELVA_COM_INIT_Cpp", slot, record.port);
                return 4;  // only where the process may not end
            }
            cacheInitialValues(record, static_cast<const double*>(data), count);
        } else if (!receiveInitialText(record, data)) {
            return kResultNoRecord;
        }
    }
    *peerTimeStep = record.peerTimeStep;
    return kResultDone;
}
