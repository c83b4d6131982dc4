// The two timing exports, called as the host calls them. Their timers and
// the "frequency shown" flag are process-wide and never reset, so the tests
// of this file run in declaration order, and the ones that need a timer that
// was never started check that no test has started it yet.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvaplus.h"
#include "platform/platform.h"
#include "support/host_lines.h"

namespace {

const int32_t kStart = 1;
const int32_t kRead = 0;

// Set once a test of this file has started a timer.
bool spentTimerStarted = false;
bool reportTimerStarted = false;

void startSpent() {
    double untouched = 0.0;
    int32_t mode = kStart;
    ASSERT_EQ(cputime_spent(&mode, &untouched), 0);
    spentTimerStarted = true;
}

double readSpent(int32_t mode = kRead) {
    double seconds = -1.0;
    EXPECT_EQ(cputime_spent(&mode, &seconds), 0);
    return seconds;
}

void startReport() {
    int32_t mode = kStart;
    ASSERT_EQ(write_cputime(&mode), 0);
    reportTimerStarted = true;
}

// Parses "Code under test took %lf sec\n": the seconds, with the text's
// shape checked (six decimals, the newline at the end).
::testing::AssertionResult parseReport(const std::string& line, double* seconds) {
    const std::string head = "Code under test took ";
    const std::string tail = " sec\n";
    if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return ::testing::AssertionFailure() << "not a timing report: " << describeLines({line});
    std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
    size_t point = number.find('.');
    if (point == std::string::npos || point == 0 || number.size() - point - 1 != 6)
        return ::testing::AssertionFailure() << "the number \"" << number << "\" has not six decimals";
    for (size_t i = 0; i < number.size(); ++i)
        if (i != point && (number[i] < '0' || number[i] > '9'))
            return ::testing::AssertionFailure() << "the number \"" << number << "\" is not a plain decimal";
    *seconds = strtod(number.c_str(), nullptr);
    return ::testing::AssertionSuccess();
}

std::string formatted(const char* format, double value) {
    char line[128];
    snprintf(line, sizeof line, format, value);
    return line;
}

TEST(CpuTiming, ReadingsBeforeAnyStartGiveZero) {
    if (spentTimerStarted || reportTimerStarted) GTEST_SKIP() << "a timer was started earlier in this process";
    HostLines host;
    EXPECT_EQ(readSpent(), 0.0);
    EXPECT_EQ(readSpent(-7), 0.0);
    int32_t mode = kRead;
    EXPECT_EQ(write_cputime(&mode), 0);
    EXPECT_EQ(host.texts(), std::vector<std::string>{"Code under test took 0.000000 sec\n"}) << host.dump();
}

TEST(CpuTiming, FrequencyLinesOnlyOnceTheyReachedAHostCallback) {
    if (reportTimerStarted) GTEST_SKIP() << "the report timer was started earlier in this process";
    kelva_plus_write_callback(nullptr);
    // Without a callback the lines go nowhere, and the next start tries again.
    startReport();

    HostLines host;
    startReport();
    int64_t frequency = perfFrequency();
    std::vector<std::string> expected = {
        "Your performance counter ticks " + std::to_string(static_cast<unsigned long long>(frequency)) +
            " times per second\n",
        formatted("Resolution is %lf nanoseconds\n", 1.0 / static_cast<double>(frequency) * 1e9),
    };
    EXPECT_EQ(host.texts(), expected) << host.dump();
    for (const HostCall& call : host.calls()) {
        EXPECT_EQ(call.kind, 6);
        EXPECT_EQ(call.length, static_cast<int32_t>(call.text.size()));
    }

    // Once shown, never again.
    host.clear();
    startReport();
    startReport();
    EXPECT_TRUE(host.calls().empty()) << host.dump();
}

TEST(CpuTiming, QuarterSecondIsReportedWithSixDecimals) {
    startReport();
    HostLines host;
    sleepMs(250);
    int32_t mode = kRead;
    EXPECT_EQ(write_cputime(&mode), 0);
    std::vector<std::string> lines = host.texts();
    ASSERT_EQ(lines.size(), 1u) << host.dump();
    double seconds = -1.0;
    ASSERT_TRUE(parseReport(lines[0], &seconds));
    EXPECT_GE(seconds, 0.2) << host.dump();
    EXPECT_LE(seconds, 2.0) << host.dump();
}

TEST(CpuTiming, ReportReadingsKeepTheirStart) {
    startReport();
    sleepMs(100);
    HostLines host;
    int32_t read = kRead;
    int32_t other = -3;
    EXPECT_EQ(write_cputime(&other), 0);  // every mode but 1 reads
    EXPECT_EQ(write_cputime(&read), 0);
    std::vector<std::string> lines = host.texts();
    ASSERT_EQ(lines.size(), 2u) << host.dump();
    double first = -1.0, second = -1.0;
    ASSERT_TRUE(parseReport(lines[0], &first));
    ASSERT_TRUE(parseReport(lines[1], &second));
    EXPECT_GE(first, 0.09) << host.dump();
    EXPECT_GE(second, first) << host.dump();
}

TEST(CpuTiming, SpentStartLeavesTheSecondsUntouched) {
    double seconds = 12345.5;
    int32_t mode = kStart;
    EXPECT_EQ(cputime_spent(&mode, &seconds), 0);
    spentTimerStarted = true;
    EXPECT_EQ(seconds, 12345.5);
}

TEST(CpuTiming, SpentReadingsMeasureFromTheSameStartAndNeverDecrease) {
    startSpent();
    sleepMs(50);
    double first = readSpent();
    sleepMs(50);
    double second = readSpent(2);  // mode 2 reads too; it must not restart
    sleepMs(50);
    double third = readSpent(-1);
    EXPECT_GE(first, 0.04);
    EXPECT_GE(second, first + 0.04) << "first " << first << ", second " << second;
    EXPECT_GE(third, second + 0.04) << "second " << second << ", third " << third;
    EXPECT_LE(third, 10.0);
}

TEST(CpuTiming, TheTwoTimersAreIndependent) {
    HostLines host;
    // A start of the report timer leaves the spent reading running on.
    startSpent();
    sleepMs(100);
    startReport();
    EXPECT_GE(readSpent(), 0.09);

    // A start of the spent timer leaves the next report running on.
    startReport();
    sleepMs(100);
    startSpent();
    host.clear();
    int32_t read = kRead;
    EXPECT_EQ(write_cputime(&read), 0);
    std::vector<std::string> lines = host.texts();
    ASSERT_EQ(lines.size(), 1u) << host.dump();
    double reported = -1.0;
    ASSERT_TRUE(parseReport(lines[0], &reported));
    EXPECT_GE(reported, 0.09) << host.dump();
}

}  // namespace
