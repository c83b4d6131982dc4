// POSIX folders, loaded code and the terminal behind the platform contract,
// for the tools that unpack a model and run its binary: a temporary folder
// that goes away even when the run is interrupted, and dlopen.
#include "platform/platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

void copyText(char* to, int32_t size, const char* text) {
    if (size < 1) return;
    snprintf(to, static_cast<size_t>(size), "%s", text);
}

int removeOne(const char* path, const struct stat*, int, struct FTW*) {
    // Every entry, the folder itself last (FTW_DEPTH); a failure is seen by
    // the final look at the folder.
    remove(path);
    return 0;
}

// The interrupt watch: one thread that sleeps in sigwait on the blocked
// signals. watchedPath is written before the thread starts and read by it
// only; watchEnded tells it, when woken by folderRemoveOnInterruptEnd's own
// signal, to return instead of removing.
char watchedPath[4096];
std::atomic<bool> watchEnded{false};
bool watchRunning = false;  // caller's thread only
pthread_t watchThread;
sigset_t watchedSignals;

void* watchInterrupts(void*) {
    for (;;) {
        int signal = 0;
        if (sigwait(&watchedSignals, &signal) != 0) continue;
        if (watchEnded.load()) return nullptr;
        folderRemoveTree(watchedPath);
        _exit(128 + signal);
    }
}

}  // namespace

bool folderMakeTemporary(const char* prefix, char* path, int32_t size) {
    const char* base = getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0') base = "/tmp";
    char pattern[4096];
    int n = snprintf(pattern, sizeof pattern, "%s/%sXXXXXX", base, prefix);
    if (n < 0 || n >= static_cast<int>(sizeof pattern) || n >= size) {
        copyText(path, size, "the temporary folder's name is too long");
        return false;
    }
    if (mkdtemp(pattern) == nullptr) {
        char reason[512];
        snprintf(reason, sizeof reason, "%s: %s", base, strerror(errno));
        copyText(path, size, reason);
        return false;
    }
    copyText(path, size, pattern);
    return true;
}

bool folderMake(const char* path) {
    if (mkdir(path, 0700) == 0) return true;
    struct stat status;
    return errno == EEXIST && stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool folderRemoveTree(const char* path) {
    nftw(path, removeOne, 16, FTW_DEPTH | FTW_PHYS);
    struct stat status;
    return lstat(path, &status) != 0 && errno == ENOENT;
}

bool folderRemoveOnInterrupt(const char* path) {
    if (watchRunning || strlen(path) >= sizeof watchedPath) return false;
    copyText(watchedPath, static_cast<int32_t>(sizeof watchedPath), path);
    watchEnded.store(false);
    sigemptyset(&watchedSignals);
    sigaddset(&watchedSignals, SIGINT);
    sigaddset(&watchedSignals, SIGTERM);
    sigaddset(&watchedSignals, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &watchedSignals, nullptr) != 0) return false;
    if (pthread_create(&watchThread, nullptr, watchInterrupts, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &watchedSignals, nullptr);
        return false;
    }
    watchRunning = true;
    return true;
}

void folderRemoveOnInterruptEnd(void) {
    if (!watchRunning) return;
    watchEnded.store(true);
    pthread_kill(watchThread, SIGHUP);
    pthread_join(watchThread, nullptr);
    watchRunning = false;
    // A signal that came after the watch ended is delivered here, with the
    // default action: the caller removes the folder itself from now on.
    pthread_sigmask(SIG_UNBLOCK, &watchedSignals, nullptr);
}

LoadedCode codeLoad(const char* path, char* reason, int32_t size) {
    void* code = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (code == nullptr) {
        const char* text = dlerror();
        copyText(reason, size, text != nullptr ? text : "the system gives no reason");
    }
    return code;
}

void* codeSymbol(LoadedCode code, const char* name) { return dlsym(code, name); }

void codeUnload(LoadedCode code) {
    if (code != nullptr) dlclose(code);
}

bool standardOutputIsTerminal(void) { return isatty(STDOUT_FILENO) == 1; }
