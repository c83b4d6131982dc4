// Two wall-clock timers on the performance counter, for the host to time
// stretches of its own run. Despite the names they measure elapsed time.
#include <stdio.h>

#include "lifecycle/coupling.h"
#include "sink/call_results.h"
#include "sink/message_sink.h"

static void startTimer(Timer* timer) {
    timer->frequency = perfFrequency();
    timer->startCount = perfCounter();
}

// A timer read before its first start has no frequency: report no time
// rather than divide by zero.
static double elapsedSeconds(const Timer* timer) {
    if (timer->frequency == 0) return 0.0;
    int64_t ticks = perfCounter() - timer->startCount;
    return static_cast<double>(ticks) / static_cast<double>(timer->frequency);
}

int32_t cputimeSpent(int32_t mode, double* seconds) {
    if (mode == 1) {
        startTimer(&spentTimer);
        return kResultDone;
    }
    *seconds = elapsedSeconds(&spentTimer);
    return kResultDone;
}

int32_t writeCputime(int32_t mode) {
    if (mode == 1) {
        startTimer(&reportTimer);
        if (!reportTimer.frequencyShown) {
            char line[kSinkLineBytes];
            snprintf(line, sizeof line, "Your performance counter ticks %llu times per second\n",
                     static_cast<unsigned long long>(reportTimer.frequency));
            MessageSink(line);
            double resolution = 1.0 / static_cast<double>(reportTimer.frequency) * 1e9;
            snprintf(line, sizeof line, "Resolution is %lf nanoseconds\n", resolution);
            reportTimer.frequencyShown = MessageSink(line);
        }
        return kResultDone;
    }
    sinkPrintf("Code under test took %lf sec\n", elapsedSeconds(&reportTimer));
    return kResultDone;
}
