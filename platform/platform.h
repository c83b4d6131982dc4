// The platform contract: everything the library takes from the operating
// system, declared once and implemented twice (platform/win32, platform/linux)
// under the same names. Nothing outside platform/ includes a system header for
// sockets, threads, locks, files, clocks or random numbers, or calls the
// system around this contract (tests/levels/check_levels.py fails on it).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Concrete lock and thread structs come from the implementation folder, which
// the build puts on the include path, so callers embed them by value.
#include "platform_impl.h"
#include "platform/socket_error_codes.h"

// ---------------------------------------------------------------- sockets --

// A socket handle as the library stores it in its records: a 32-bit value, -1
// for "none". The value 0, which every record holds before a launch opens it,
// is never a valid handle on either platform, so a record that was never
// opened can never reach a descriptor of the host's (its standard input on
// POSIX). Calls given an invalid or foreign handle fail with 10038.
typedef int32_t SocketHandle;
enum { kNoSocket = -1 };

// Windows Sockets error codes, kWsaNoError and one kWsa<name> per entry of
// platform/socket_error_codes.h (kWsaECONNRESET = 10054, kWsaTRY_AGAIN = 11002).
#define KELVA_WSA_NAME(name, code, ...) kWsa##name = code,
enum { kWsaNoError = 0, KELVA_SOCKET_ERROR_CODES(KELVA_WSA_NAME) };
#undef KELVA_WSA_NAME

// A POSIX errno that has no Windows Sockets equivalent is reported as
// kSystemErrorBase + errno: 100000 to 199999, a range that no Windows
// Sockets or Win32 error code uses, so such a code never takes the text of
// another error. Windows never reports one.
enum { kSystemErrorBase = 100000, kSystemErrorEnd = 200000 };

// For a code of that range, writes the system's own English text and the
// errno ("Protocol error (system error 71)") into text and returns true;
// false for any other code. Any thread.
bool netSystemErrorText(int32_t code, char* text, int32_t size);

// Receive flags, mapped to MSG_WAITALL / MSG_PEEK by each implementation.
// kRecvNoWait takes only what is already waiting: with nothing there the
// call returns -1 at once with kWsaEWOULDBLOCK; the end of the stream and a
// failure are reported as by any receive.
enum { kRecvWaitAll = 1, kRecvPeek = 2, kRecvNoWait = 4 };

// IPv4 address in network byte order; all bits set is the invalid address.
typedef uint32_t Ipv4Address;
enum : uint32_t { kInvalidAddress = 0xFFFFFFFFu };

// Starts the socket layer (WSAStartup 1.1 on Windows; nothing on POSIX).
// Host thread. Returns 0, or the start-up's own error code.
int32_t netStartup(void);

// Creates a blocking IPv4 TCP stream socket. Any thread. Returns the handle or
// kNoSocket (the last socket error says why).
SocketHandle netOpenStream(void);

// Blocking connect with the system's own time limit. Returns 0 or -1.
int32_t netConnect(SocketHandle s, Ipv4Address address, uint16_t port);

// Binds to one address and port. Returns 0 or -1.
int32_t netBind(SocketHandle s, Ipv4Address address, uint16_t port);

// Enters the listening state with the given backlog. Returns 0 or -1.
int32_t netListen(SocketHandle s, int32_t backlog);

// Blocks until a connection arrives. Returns its handle and the peer's address
// (peerAddress may be null), or kNoSocket.
SocketHandle netAccept(SocketHandle s, Ipv4Address* peerAddress);

// The local address of a bound or connected socket, or kInvalidAddress.
Ipv4Address netLocalAddress(SocketHandle s);

// The local port of a bound socket (host byte order), or 0.
uint16_t netLocalPort(SocketHandle s);

// One send call of up to len bytes, flags 0. Blocks while the socket's send
// memory is full. Returns the bytes handed over or -1. On POSIX a peer that
// has gone away gives -1 with 10054 or 10053, never a SIGPIPE.
int32_t netSend(SocketHandle s, const void* bytes, int32_t len);

// One receive call with kRecvWaitAll / kRecvPeek flags. Blocks until data,
// end of stream or failure. Returns the bytes received, 0 at end of stream,
// or -1. Any thread; one socket may be received on while another thread sends.
// The fault seam counts a kRecvNoWait call only when it found something
// (data, the end of the stream or an error): a host polling an empty socket
// makes as many such calls as the timing gives, which no plan could number.
int32_t netRecv(SocketHandle s, void* bytes, int32_t len, int32_t flags);

// Shuts down the send side. Returns 0 or -1.
int32_t netShutdownSend(SocketHandle s);

// Shuts down both directions: a thread blocked in a receive on s wakes with
// the end of the stream. Returns 0 or -1.
int32_t netShutdownBoth(SocketHandle s);

// Closes the socket; the handle is dead afterwards. Returns 0 or -1.
int32_t netClose(SocketHandle s);

// Lets a listener rebind a port whose earlier connections linger in TIME_WAIT.
// POSIX sets SO_REUSEADDR; on Windows that option would let two listeners
// share a port, so it does nothing there. Returns 0 or -1.
int32_t netAllowAddressReuse(SocketHandle s);

// Turns off Nagle's algorithm on a data socket. Returns 0 or -1.
int32_t netSetNoDelay(SocketHandle s);

// The calling thread's last socket error as a Windows Sockets code; POSIX maps
// errno to the same codes. Any thread.
int32_t netLastError(void);
void netSetLastError(int32_t code);

// Copies the local host name into name (zero-terminated, cut to size). Returns
// 0 or -1.
int32_t netHostName(char* name, int32_t size);

// Parses a dotted-decimal IPv4 text. Returns kInvalidAddress when the text is
// not one.
Ipv4Address netParseDotted(const char* text);

// Resolves a host name to its first IPv4 address. Returns kInvalidAddress
// when resolution finds none (the last socket error says why).
Ipv4Address netResolveName(const char* name);

// Writes the dotted-decimal text of an address into text (16 bytes suffice).
void netFormatDotted(Ipv4Address address, char* text, int32_t size);

// ---------------------------------------------------------------- threads --

// PlatformLock and PlatformThread come from platform_impl.h. A lock is never
// entered twice by the same thread.
void lockInit(PlatformLock* lock);
void lockDelete(PlatformLock* lock);
void lockEnter(PlatformLock* lock);
void lockLeave(PlatformLock* lock);

typedef uint32_t (*ThreadRoutine)(void* argument);

// Starts a thread with the default stack size, running at once. Returns true
// when it was created; *thread then names it until threadRelease.
bool threadStart(PlatformThread* thread, ThreadRoutine routine, void* argument);

// Waits up to timeoutMs (negative: without limit) for the thread to end.
// Returns true when it has ended.
bool threadWait(PlatformThread* thread, int32_t timeoutMs);

// Releases the handle of a thread that has ended.
void threadRelease(PlatformThread* thread);

// Sleeps for ms milliseconds; 0 yields the rest of the time slice.
void sleepMs(int32_t ms);

// Milliseconds since some fixed point, wrapping at 2^32.
uint32_t tickCountMs(void);

// ------------------------------------------------------ sleeping, waking --

// A thread that has nothing to do sleeps in the kernel until another thread
// or the socket gives it something: no periodic look, so a long wait costs
// no processor time, and a wake-up comes within microseconds.

// PlatformSignal (platform_impl.h): one thread sleeps on it, others raise
// it. A raise before the wait is kept, so the next wait returns at once;
// several raises before a wait count as one.
bool signalInit(PlatformSignal* signal);
void signalDelete(PlatformSignal* signal);
void signalRaise(PlatformSignal* signal);
// Sleeps until the signal is raised or timeoutMs passes (negative: no
// limit). True when it was raised; a raise is used up by the wait that saw it.
bool signalWait(PlatformSignal* signal, int32_t timeoutMs);

// PlatformAlarm: a signal that goes off by itself once its delay has
// passed, for the one thread that waits on it. alarmSet replaces any earlier
// setting and clears a pending one that nobody has waited for; a delay of 0
// makes it go off at once. Setting it costs one system call and wakes
// nobody, so a thread can keep pushing the moment away while it is busy.
bool alarmInit(PlatformAlarm* alarm);
void alarmDelete(PlatformAlarm* alarm);
void alarmSet(PlatformAlarm* alarm, int32_t delayMs);
// Sleeps until the alarm goes off, and uses that up.
void alarmWait(PlatformAlarm* alarm);

// Sleeps until a receive on s would return at once (data, the end of the
// stream or a failure are waiting), on a listening socket an accept, or
// timeoutMs passes (negative: no limit). Returns 1 when a receive (or the
// accept) would return, 0 when the time passed or a signal cut the wait
// short, -1 when the wait itself failed.
int32_t netWaitReadable(SocketHandle s, int32_t timeoutMs);

// One receive of up to len bytes that sleeps at most timeoutMs (negative:
// no limit) for the first of them: the bytes received, 0 at the end of the
// stream, or -1 (kWsaEWOULDBLOCK when the time passed). On POSIX the limit
// is the socket's receive timeout, set only when it changes, so a caller
// that asks for the same limit each time pays no extra call; it stays on the
// socket, and a later waiting netRecv on it may end after that limit with
// kWsaEWOULDBLOCK until netEndReceiveLimit. On Windows the socket is
// non-blocking, with an event raised at each arrival, from the first such
// call until netEndReceiveLimit, so that the call is one receive, and when
// that finds nothing a wait on that event and one more; netSend and a
// waiting netRecv on it still wait for room or bytes as on a blocking
// socket. The fault seam sees such a call as it sees a kRecvNoWait one.
int32_t netRecvWithin(SocketHandle s, void* bytes, int32_t len, int32_t timeoutMs);

// How long a thread that waits for bytes on a socket does best to keep
// looking with no-wait receives before it sleeps: about the time a sleep
// and wake-up cost where a look is a cheap system call (POSIX), none where
// every socket call is dear (Windows, measured under Wine, where each one is
// a round trip to the wineserver).
int32_t netLookAgainMicroseconds(void);

// Takes a limit that netRecvWithin left off the socket, before a thread's
// own receive that waits without one: the receive timeout on POSIX, the
// non-blocking mode and its event on Windows (nothing when there is none).
// Called by the thread that receives on the socket next.
void netEndReceiveLimit(SocketHandle s);

// The processor time this process has used so far, all threads, user and
// system, in seconds.
double processCpuSeconds(void);

// How many processors this process may run on (at least 1).
int32_t processorsAvailable(void);

// ---------------------------------------------------------- clock, random --

// High-resolution performance counter and its ticks per second.
int64_t perfCounter(void);
int64_t perfFrequency(void);

// The system's cryptographic random source. randomOpen returns 0 or the
// system's error code (the caller then falls back to fallbackRandomValue);
// randomBytes returns true when it filled the bytes.
uint32_t randomOpen(void);
bool randomBytes(void* bytes, int32_t count);
void randomClose(void);

// The C runtime's generator (srand and rand), for when the random source
// cannot be opened: a seed, then values from 0 to the runtime's RAND_MAX
// (32767 with the Windows runtime). Process-wide state; host thread.
void fallbackRandomSeed(uint32_t seed);
int32_t fallbackRandomValue(void);

// ---------------------------------------------------------------- files --

// A file of the C runtime's streams: the mapping file read, the thread
// error files and the trace written. Text mode on both systems, so Windows
// writes a line feed as CR LF and reads CR LF as a line feed, as the files
// always were. A file is used by one thread at a time.
typedef struct PlatformFile PlatformFile;
enum FileMode { kFileRead, kFileWrite };  // read; create or empty, then write
enum { kFileEnd = -1 };                   // what fileReadByte returns at the end

// Opens path. Returns the file, or null; then *cause (when cause is not
// null) is the system's text of why, or null when it gave no reason.
PlatformFile* fileOpen(const char* path, FileMode mode, const char** cause);
// The next byte (0 to 255), or kFileEnd at the end or on a failure.
int32_t fileReadByte(PlatformFile* file);
// Puts back the one byte just read: the next fileReadByte returns it.
void fileUnreadByte(PlatformFile* file, int32_t byte);
// Writes the text as it is; the formatted one as printf formats it.
void fileWriteText(PlatformFile* file, const char* text);
void fileWritef(PlatformFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Hands what has been written to the system.
void fileFlush(PlatformFile* file);
// Flushes and closes; the file is dead afterwards.
void fileClose(PlatformFile* file);
// Deletes the file at path (nothing when there is none).
void fileRemove(const char* path);

// ------------------------------------------------------- console, ending --

// Writes the text to the process's standard output, as printf would.
void consoleWriteText(const char* text);

// Hands everything written to the C runtime's streams (the host's own
// standard output among them) to the system.
void platformFlushOutput(void);

// Ends the process with the status. With an end hook installed (tests, and
// a host that must outlive a failure), the hook is called with the status
// instead; the hook may leave on its own (longjmp), and when it returns
// the calling thread ends and the process goes on. Null: no hook.
typedef void (*EndProcessHook)(int32_t status);
void platformSetEndProcessHook(EndProcessHook hook);
[[noreturn]] void platformEndProcess(int32_t status);

// Has the routine called when the process exits normally (atexit), after
// the routines registered after it. Host thread.
void platformCallAtExit(void (*routine)(void));

// Ends the calling thread, a thread of threadStart (platformEndProcess with
// a hook installed).
[[noreturn]] void threadEndCalling(void);

// ------------------------------------------------ process facts (trace) --

// The numbers by which the system names this process and the calling thread
// (getpid / gettid; GetCurrentProcessId / GetCurrentThreadId). Any thread.
uint32_t processIdNumber(void);
uint32_t threadIdNumber(void);

// Copies the value of an environment variable into text (zero-terminated,
// cut to size). Returns false when the variable is not set.
bool environmentValue(const char* name, char* text, int32_t size);

// The computer's own name, without the socket layer (gethostname;
// GetComputerNameA). Returns false when the system gives none.
bool computerNameText(char* text, int32_t size);

// The name of the running program, without its directory (and without
// ".exe" on Windows): the case's name in its trace when the host gives none.
// Returns false when the system gives none.
bool programNameText(char* text, int32_t size);

// The name of the clock behind perfCounter, for files that record its
// readings: counts from two processes on one computer are comparable.
const char* perfCounterClockName(void);

// ------------------------------------- folders and loaded code (tools) --

// For the tools that unpack a model and load its binary (kelva-fmu run);
// nothing of the coupling itself uses these. Any thread, one at a time.

// Makes a new, empty folder of a name no other process has, under the
// system's folder for temporary files (POSIX: $TMPDIR, else /tmp), with
// prefix at the start of its name; writes its path, without a trailing
// separator, into path. False when none can be made (path then holds the
// system's reason).
bool folderMakeTemporary(const char* prefix, char* path, int32_t size);

// Makes one folder (its parent must exist). True when it was made or already
// is a folder.
bool folderMake(const char* path);

// Removes the folder with everything in it, its subfolders' contents too,
// following no symbolic link out of it. True when it is gone.
bool folderRemoveTree(const char* path);

// Until folderRemoveOnInterruptEnd: an interrupt from the terminal or a
// termination request (SIGINT, SIGTERM, SIGHUP; Windows: Ctrl+C, Ctrl+Break,
// the console's closing) removes the folder's tree, then ends the process
// with status 130, so that a run cut short leaves nothing behind. The
// removal runs on a thread of its own, never inside a signal handler. Call
// it before any other thread is started (the POSIX side blocks those
// signals in the calling thread, and new threads inherit that). False when
// it could not be set up.
bool folderRemoveOnInterrupt(const char* path);
void folderRemoveOnInterruptEnd(void);

// A shared library loaded with its dependencies resolved at once, its
// symbols kept to itself (dlopen RTLD_NOW | RTLD_LOCAL; LoadLibrary).
typedef void* LoadedCode;
// Null when it cannot be loaded; reason then holds the system's text.
LoadedCode codeLoad(const char* path, char* reason, int32_t size);
// The address of an exported function, or null.
void* codeSymbol(LoadedCode code, const char* name);
void codeUnload(LoadedCode code);

// Whether the process's standard output is a terminal (a console window on
// Windows), where a line that rewrites itself makes sense.
bool standardOutputIsTerminal(void);

// ---------------------------------------------------------------- heap --

// The few heap allocations of the receive path, through the fault seam.
void* heapAlloc(size_t bytes);
void* heapRealloc(void* old, size_t bytes);
void heapFree(void* p);

// ---------------------------------------------------------- fault seam --

// Tests set a hook that is asked before each call below; when it returns a
// non-zero Windows Sockets code, the call fails with that code without
// reaching the system (allocations fail with null). Null hook: no faults.
enum PlatformCall { kCallSend, kCallRecv, kCallAccept, kCallConnect, kCallAlloc, kCallCount };
typedef int32_t (*FaultHook)(PlatformCall call);
void platformSetFaultHook(FaultHook hook);
// Whether a test has installed a hook; lets a call do the extra work that
// failing it cleanly needs only then.
bool platformFaultHookInstalled(void);
int32_t platformFault(PlatformCall call);

// Tests cap the bytes that one send call hands to the system (0: no cap), as
// a system whose send memory is nearly full takes only part of a buffer; the
// callers must then send the rest. netSend asks platformSendLength for the
// length it may pass on.
void platformSetSendLimit(int32_t maxBytes);
int32_t platformSendLength(int32_t len);
