// The fault hook behind FaultPlan.
#include "support/fault_plan.h"

#include <atomic>

namespace {
std::atomic<int32_t> plannedCall{-1};  // the PlatformCall that may fail; -1 none
std::atomic<int32_t> firstFailing{0};  // 1-based number of the first failing call
std::atomic<int32_t> failingCount{0};  // how many fail; -1 all from firstFailing on
std::atomic<int32_t> failureCode{0};   // the Windows Sockets code they fail with
std::atomic<int32_t> seen{0};          // calls of plannedCall asked so far

int32_t plannedFault(PlatformCall call) {
    if (static_cast<int32_t>(call) != plannedCall.load()) return 0;
    int32_t number = ++seen;
    if (number < firstFailing.load()) return 0;
    int32_t count = failingCount.load();
    if (count >= 0 && number >= firstFailing.load() + count) return 0;
    return failureCode.load();
}
}  // namespace

FaultPlan::FaultPlan(PlatformCall call, int32_t first, int32_t count, int32_t code) {
    seen = 0;
    firstFailing = first;
    failingCount = count;
    failureCode = code;
    plannedCall = static_cast<int32_t>(call);
    platformSetFaultHook(plannedFault);
}

FaultPlan::~FaultPlan() {
    platformSetFaultHook(nullptr);
    plannedCall = -1;
}

int32_t FaultPlan::callsSeen() const { return seen.load(); }
