/* Kelva Plus: couples a running simulation case with cases in other
 * processes, on this computer or across a network, one TCP connection per
 * port. The host states the map of computers and ports, the first start-up
 * call brings every connection up, then once per step the host sends an array
 * of doubles per port and reads the peer's.
 *
 * Every numeric argument is passed by reference, so that Fortran and other
 * by-reference languages call these functions directly. All calls use the C
 * calling convention (cdecl) and are made from one host thread. */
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

/* The host's message callback: kind (always 6), length of text, the
 * zero-terminated text (valid only during the call), the length again. One
 * call is one line. */
typedef void(KELVA_CALL* HostMessageCallback)(int32_t kind, int32_t length, const char* text, int32_t length2);

/* Registers the callback for the library's messages; null unregisters it. */
KELVA_API void KELVA_CALL kelva_plus_write_callback(HostMessageCallback callback);
KELVA_API void KELVA_CALL kelva_plus_write_callback_(HostMessageCallback callback);

/* One line of the map: the two computers and the port. Lines that do not name
 * this computer are ignored. 0 added or ignored, -1 port listed twice or line
 * refused, 255 socket start-up failed. The two trailing values are not read. */
KELVA_API int32_t KELVA_CALL kelva_plus_loadip(const int32_t* port, const char* name1, const char* name2,
                                               const int32_t* unused1, const int32_t* unused2);

/* Reads a mapping file (two computer names and a port per line, "!" starts a
 * comment line). 0 read, 1 the file cannot be opened. */
KELVA_API int32_t KELVA_CALL kelva_plus_fileread(const char* path);

/* Start-up of one port. The first call brings every connection of the map up.
 * count > 0: data holds count doubles; count <= 0: data holds a text of
 * -count bytes. With receiveLater 0 the peer's initial values come back in
 * data. 0 done, -1 port claim refused, 3 port not connected, 4 no record or
 * text receive failed, 10 launch failed. */
KELVA_API int32_t KELVA_CALL kelva_com_init_c(const int32_t* port, const int32_t* receiveLater,
                                              const int32_t* programSource, const double* ownTimeStep,
                                              double* peerTimeStep, const int32_t* spare, void* data,
                                              const int32_t* count);

/* Sends one step's array. 1 sent, -1 failed. */
KELVA_API int32_t KELVA_CALL kelva_com_write_c(const int32_t* port, const double* values, const int32_t* count,
                                               const double* delt);

/* Hands the host the peer's initial values or text. 0 done, 4 no record or
 * text receive failed. */
KELVA_API int32_t KELVA_CALL kelva_com_getdata_c(const int32_t* port, double* peerTimeStep, void* data,
                                                 const int32_t* count);

/* The port's time value. */
KELVA_API double KELVA_CALL kelva_com_gettime_c(const int32_t* port);

/* Reads one step's array: count values taken, 1 end of the run (zeros), 0 the
 * port has closed, -1 the port's receive failed. */
KELVA_API int32_t KELVA_CALL kelva_com_read_c(const int32_t* port, double* values, const int32_t* count,
                                              const double* time, const double* endTime);

/* Agrees with every peer on the largest run count. 0 done, -1 a send failed. */
KELVA_API int32_t KELVA_CALL kelva_plus_sync_nrun_c(int32_t* runCount);

/* Shutdown of one port; the call that matches the last start-up closes every
 * connection. Port -1 resets the bookkeeping at once. Returns the number of
 * shutdown calls so far, or 0 when the shutdown is complete. */
KELVA_API int32_t KELVA_CALL kelva_com_teardown_c(const int32_t* port);

/* Reports mapped ports that no component claimed. 0 none, -1 some. */
KELVA_API int32_t KELVA_CALL kelva_plus_verify_mappings_c(void);

/* Wall-clock timers: mode 1 starts, any other mode reads. */
KELVA_API int32_t KELVA_CALL cputime_spent(const int32_t* mode, double* seconds);
KELVA_API int32_t KELVA_CALL write_cputime(const int32_t* mode);

/* Does nothing; returns 0. */
KELVA_API int32_t KELVA_CALL kelva_synchronize(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVAPLUS_H */
