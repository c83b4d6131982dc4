// Win32 sleeping and waking behind the platform contract: signals on
// auto-reset events, alarms on waitable timers, the wait for a readable
// socket on select, and the process's processor time.
#include "platform/platform.h"

#include <winsock2.h>

bool signalInit(PlatformSignal* signal) {
    signal->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return signal->event != nullptr;
}

void signalDelete(PlatformSignal* signal) {
    if (signal->event != nullptr) CloseHandle(signal->event);
    signal->event = nullptr;
}

void signalRaise(PlatformSignal* signal) { SetEvent(signal->event); }

bool signalWait(PlatformSignal* signal, int32_t timeoutMs) {
    DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    return WaitForSingleObject(signal->event, wait) == WAIT_OBJECT_0;
}

bool alarmInit(PlatformAlarm* alarm) {
    alarm->timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    return alarm->timer != nullptr;
}

void alarmDelete(PlatformAlarm* alarm) {
    if (alarm->timer != nullptr) CloseHandle(alarm->timer);
    alarm->timer = nullptr;
}

void alarmSet(PlatformAlarm* alarm, int32_t delayMs) {
    // A pending one is used up first: setting the timer again does not
    // clear it everywhere (Wine keeps it signalled). A thread already
    // waiting would have taken it, so nobody is robbed. Negative due times
    // are relative, in units of 100 ns.
    WaitForSingleObject(alarm->timer, 0);
    LARGE_INTEGER due;
    due.QuadPart = delayMs > 0 ? -static_cast<LONGLONG>(delayMs) * 10000 : -1;
    SetWaitableTimer(alarm->timer, &due, 0, nullptr, nullptr, FALSE);
}

void alarmWait(PlatformAlarm* alarm) { WaitForSingleObject(alarm->timer, INFINITE); }

int32_t netWaitReadable(SocketHandle s, int32_t timeoutMs) {
    if (s <= 0) {
        WSASetLastError(kWsaENOTSOCK);
        return -1;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(s), &readable);
    timeval limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int ready = select(0, &readable, nullptr, nullptr, timeoutMs < 0 ? nullptr : &limit);
    if (ready == SOCKET_ERROR) return -1;
    return ready > 0 ? 1 : 0;
}

double processCpuSeconds(void) {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0.0;
    ULARGE_INTEGER k, u;
    k.LowPart = kernel.dwLowDateTime;
    k.HighPart = kernel.dwHighDateTime;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    return static_cast<double>(k.QuadPart + u.QuadPart) / 1e7;
}

int32_t processorsAvailable(void) {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
    int32_t count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count > 0 ? count : 1;
}

int32_t netLookAgainMicroseconds(void) { return 0; }
