/* Kelva Plus: couples a running simulation case with cases in other
 * processes, on this computer or across a network, one TCP connection per
 * port. The host states the map of computers and ports, the first start-up
 * call brings every connection up, then once per step the host sends an array
 * of doubles per port and reads the peer's.
 *
 * Order of calls: register the callback; give the whole map
 * (kelva_plus_loadip per line, or kelva_plus_fileread); one kelva_com_init_c
 * per port; kelva_plus_verify_mappings_c; per step and port kelva_com_write_c
 * then kelva_com_read_c (kelva_plus_sync_nrun_c where the cases agree on the
 * run count); at the end one kelva_com_teardown_c per kelva_com_init_c.
 *
 * Every numeric argument is passed by reference, so that Fortran and other
 * by-reference languages call these functions directly. All calls use the C
 * calling convention (cdecl) and are made from one host thread, one at a
 * time. The library tells the host what happens only through the callback;
 * failures inside its reader threads go to threaderrors_<slot>.txt in the
 * current directory. docs/guide.md explains every result and message. */
#ifndef KELVAPLUS_H
#define KELVAPLUS_H

#include <stdint.h>

#if defined(_WIN32)
#define KELVA_CALL __cdecl
/* The DLL's module-definition file pins the exported names. */
#define KELVA_API
#else
#define KELVA_CALL
#define KELVA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The host's message callback, all arguments by value: the kind (always 6),
 * the length of the text in bytes without its terminating zero, the
 * zero-terminated text, the same length again. One call is one line with no
 * line end of its own (the timing lines of write_cputime end with '\n'). The
 * text belongs to the library and is valid only during the call: copy what
 * you keep. It is called only on the host's thread, inside a library call. */
typedef void(KELVA_CALL* HostMessageCallback)(int32_t kind, int32_t length, const char* text, int32_t length2);

/* Registers the callback for the library's messages, replacing any earlier
 * one; null unregisters it. Texts sent while none is registered are dropped,
 * so register it before any other call. The two names are the same call. */
KELVA_API void KELVA_CALL kelva_plus_write_callback(HostMessageCallback callback);
KELVA_API void KELVA_CALL kelva_plus_write_callback_(HostMessageCallback callback);

/* One line of the map: two computer names (zero-terminated) and the port.
 * "localhost" and "127.0.0.1" stand for this computer. A line that names this
 * computer is kept with the other name (both names local: the second is
 * kept); any other line is ignored. Give the whole map before the first
 * kelva_com_init_c: once the connections are up, lines change nothing.
 * 0: added, or ignored; -1: the port is listed twice (two lines are sent:
 * "ERROR: Check Runtime Messages for Kelva Plus error details." and the
 * reason), nothing added; 255: the socket layer could not be started. The two
 * trailing values are not read (pass 0). */
KELVA_API int32_t KELVA_CALL kelva_plus_loadip(const int32_t* port, const char* name1, const char* name2,
                                               const int32_t* unused1, const int32_t* unused2);

/* Reads a mapping file and hands each line to kelva_plus_loadip (whose
 * results are not passed on): two computer names and a port per line,
 * separated by blanks; a line that starts with "!" is a comment; a line is
 * read in pieces of at most 79 characters. 0: read to its end; 1: the file
 * cannot be opened (nothing is reported). */
KELVA_API int32_t KELVA_CALL kelva_plus_fileread(const char* path);

/* Start-up of one port, once per port. The first call (and the first after a
 * completed shutdown) brings every connection of the map up, in port order,
 * and blocks until each peer has answered; programSource 2 makes this case
 * connect only, never listen; that call's ownTimeStep and programSource are
 * sent to every peer. Then the port's initial values are exchanged: data goes
 * out and, with receiveLater 0, the peer's initial values come back in data
 * (the call waits for them) and peerTimeStep gets the peer's time step.
 * With receiveLater set, fetch them with kelva_com_getdata_c before the
 * port's first read. count > 0: data holds count doubles (at most 256 when
 * received now; both ends must use the same count); count <= 0: data holds a
 * text of -count bytes, and needs room for the peer's text and its zero
 * (12000 bytes always suffice). spare has no effect.
 * 0: done; -1: the port claim was refused (the port is claimed twice, or not
 * in the map); 3: the port is not connected (its connect attempts failed);
 * 4: the port has no record, or the peer's text was not received; 10: the
 * launch failed. A failed receive of the peer's values ends the process with
 * status 1. Every call, failed ones included, needs its kelva_com_teardown_c. */
KELVA_API int32_t KELVA_CALL kelva_com_init_c(const int32_t* port, const int32_t* receiveLater,
                                              const int32_t* programSource, const double* ownTimeStep,
                                              double* peerTimeStep, const int32_t* spare, void* data,
                                              const int32_t* count);

/* Sends one step's array of count doubles on the port, with no count in
 * front: the peer reads it with the same count. delt appears only in the
 * failure message. 1: handed to the socket; -1: the send failed. */
KELVA_API int32_t KELVA_CALL kelva_com_write_c(const int32_t* port, const double* values, const int32_t* count,
                                               const double* delt);

/* Hands the host the peer's initial values (count > 0: count doubles) or text
 * (count <= 0: data needs 12000 bytes) and the peer's time step; received now
 * when the start-up left them on the socket, else from the cache. 0: done;
 * 4: the port has no record, or the text was not received. A failed receive
 * of values ends the process with status 1. */
KELVA_API int32_t KELVA_CALL kelva_com_getdata_c(const int32_t* port, double* peerTimeStep, void* data,
                                                 const int32_t* count);

/* The port's time value: 0.0 for every port (the library keeps no clock of
 * its own). */
KELVA_API double KELVA_CALL kelva_com_gettime_c(const int32_t* port);

/* Reads one step's array of count doubles sent by the peer, waiting without
 * limit until they are all there (after 10 seconds a warning line is sent,
 * and "Connection restored." when they come). Results: count: the values,
 * oldest first; 1: end of the run, when time > 0 and endTime - time <= 1e-6:
 * values are set to 0.0 at once and nothing is read (with count 1 the two
 * meanings share the result); 0: the peer has closed the port and fewer than
 * count values remain; -1: the port's receive failed, the cause is in
 * threaderrors_<slot>.txt. The first read of a port starts its reader. */
KELVA_API int32_t KELVA_CALL kelva_com_read_c(const int32_t* port, double* values, const int32_t* count,
                                              const double* time, const double* endTime);

/* Agrees with every peer on the largest run count: *runCount becomes the
 * larger of its value and the largest count a peer has announced, and when
 * that differs from what this process knew, it is sent to every peer. Valid
 * between the first start-up and the completed shutdown. 0: done; -1: a send
 * failed. */
KELVA_API int32_t KELVA_CALL kelva_plus_sync_nrun_c(int32_t* runCount);

/* Shutdown of one port: sends the closing message on it. The call that
 * matches the number of start-up calls completes the shutdown: it closes
 * every connection, waiting until each peer has closed its end, and a later
 * kelva_com_init_c brings the coupling up again. Returns the number of
 * shutdown calls so far, or 0 from the call that completes the shutdown.
 * Port -1 resets the bookkeeping at once, without closing anything, and
 * returns 0. */
KELVA_API int32_t KELVA_CALL kelva_com_teardown_c(const int32_t* port);

/* After every start-up call: reports mapped ports that no start-up call
 * claimed. 0: none (the claim checks are then switched off); -1: some, named
 * in the message. */
KELVA_API int32_t KELVA_CALL kelva_plus_verify_mappings_c(void);

/* Two wall-clock timers, one per call (elapsed time, not CPU time). Mode 1
 * starts the call's timer; any other mode reads it: cputime_spent writes the
 * seconds since the start (mode 1 leaves *seconds as it is), write_cputime
 * sends "Code under test took ... sec" to the callback (its first start also
 * sends the counter's frequency and resolution). Both return 0. */
KELVA_API int32_t KELVA_CALL cputime_spent(const int32_t* mode, double* seconds);
KELVA_API int32_t KELVA_CALL write_cputime(const int32_t* mode);

/* Does nothing; returns 0. */
KELVA_API int32_t KELVA_CALL kelva_synchronize(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVAPLUS_H */
