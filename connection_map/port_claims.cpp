// Port claim verification: each mapped port must be claimed by exactly one
// host component, and no component may use a port the mapping does not list.
#include <stdio.h>
#include <string>

#include "connection_map/connection_map.h"
#include "sink/call_results.h"
#include "sink/message_sink.h"

int32_t claimPort(int32_t port) {
    for (int32_t claimed : claimedPorts) {
        if (claimed == port) {
            MessageSink(kPointerLine);
            sinkPrintf(
                "*** ERROR in Kelva Plus: The port %d is being used by multiple components. Only a single "
                "component may use it.",
                port);
            return kResultFailed;
        }
    }
    for (size_t i = 0; i < pendingPorts.size(); ++i) {
        if (pendingPorts[i] == port) {
            pendingPorts.erase(pendingPorts.begin() + static_cast<std::ptrdiff_t>(i));
            claimedPorts.push_back(port);
            return kResultDone;
        }
    }
    MessageSink(kPointerLine);
    sinkPrintf(
        "*** ERROR in Kelva Plus: The port %d is used in a component but is not listed in the Kelva Plus "
        "Computer/Socket Mapping.",
        port);
    return kResultFailed;
}

int32_t verifyMappings(void) {
    if (pendingPorts.empty()) {
        verifyPorts = false;
        return kResultDone;
    }
    MessageSink(kPointerLine);
    // One message of any length: up to 1024 ports do not fit a 600-byte line.
    std::string report =
        "*** ERROR in Kelva Plus: These Kelva Plus port(s) successfully connected to the remote case but are missing a "
        "local component to communicate with:\r\n";
    for (int32_t port : pendingPorts) {
        char digits[16];
        snprintf(digits, sizeof digits, "%d ", port);
        report += digits;
    }
    MessageSink(report.c_str());
    return kResultFailed;
}
