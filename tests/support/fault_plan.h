// Chosen platform calls fail through the platform layer's fault seam: "the
// second recv fails with 10054", "every allocation returns null". Calls are
// counted per kind from the moment a plan is set.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

// While it lives, calls of the given kind numbered first .. first+count-1
// (1-based, counted from its construction) fail with code; count -1 means
// every call from first on. Other kinds pass. Removes the hook when it goes.
class FaultPlan {
public:
    FaultPlan(PlatformCall call, int32_t first, int32_t count, int32_t code);
    ~FaultPlan();
    FaultPlan(const FaultPlan&) = delete;
    FaultPlan& operator=(const FaultPlan&) = delete;

    // Calls of the planned kind that asked the seam so far.
    int32_t callsSeen() const;
};
