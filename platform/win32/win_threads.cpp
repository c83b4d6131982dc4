// Win32 threads, critical sections, sleeping and the tick count behind the
// platform contract.
#include "platform/platform.h"

// A short spin before sleeping: the buffer lock is held for microseconds.
void lockInit(PlatformLock* lock) { InitializeCriticalSectionAndSpinCount(&lock->section, 4000); }
void lockDelete(PlatformLock* lock) { DeleteCriticalSection(&lock->section); }
// The owning thread may enter again without blocking, and must then leave once for each enter.
void lockEnter(PlatformLock* lock) { EnterCriticalSection(&lock->section); }
void lockLeave(PlatformLock* lock) { LeaveCriticalSection(&lock->section); }

static DWORD WINAPI runThread(LPVOID start) {
    PlatformThread* thread = static_cast<PlatformThread*>(start);
    return thread->routine(thread->argument);
}

bool threadStart(PlatformThread* thread, ThreadRoutine routine, void* argument) {
    // Filled in before CreateThread, since runThread may read them before that call returns; the
    // struct must stay in place until then.
    thread->routine = routine;
    thread->argument = argument;
    thread->handle = CreateThread(nullptr, 0, runThread, thread, 0, nullptr);
    thread->started = thread->handle != nullptr;
    return thread->started;
}

// A negative timeout waits without limit and 0 only polls; a thread that never started counts as
// finished.
bool threadWait(PlatformThread* thread, int32_t timeoutMs) {
    if (!thread->started) return true;
    DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    return WaitForSingleObject(thread->handle, wait) == WAIT_OBJECT_0;
}

void threadRelease(PlatformThread* thread) {
    // Closing the handle does not stop the thread; a later threadWait returns true at once.
    if (thread->started) CloseHandle(thread->handle);
    thread->handle = nullptr;
    thread->started = false;
}

void threadEndCalling(void) { ExitThread(0); }

// Without the clamp, -1 would convert to INFINITE.
void sleepMs(int32_t ms) { Sleep(ms < 0 ? 0 : static_cast<DWORD>(ms)); }

// Wraps to 0 after 2^32 ms, about 49.7 days.
uint32_t tickCountMs(void) { return GetTickCount(); }
