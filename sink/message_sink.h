// What every room needs from the host interface: the one path of text to the
// host, the pointer line of configuration errors, the process-wide lock and
// the fixed way of ending the process. A leaf: it includes only the platform
// contract, so that any room may include it without reaching up into the
// exports.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

// Line area of sinkPrintf: a formatted line holds at most 599 bytes.
enum { kSinkLineBytes = 600 };

// Hands one line to the registered callback as (6, n, text, n). Returns true
// when a callback is registered and was called, false when the text was
// dropped. Host thread only.
bool MessageSink(const char* text);

// Formats one line (printf rules) into a 600-byte area and passes it to
// MessageSink. A longer line is cut at 599 bytes.
void sinkPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The process-wide lock that guards NrunMax. It is made when the library is
// loaded and kept for the life of the library: a reader thread of an old
// coupling, or a run-count call made outside a coupling, must never find it
// missing or deleted. Any thread. Lock order: a buffer lock may be held when
// taking it, never the reverse.
PlatformLock* GlobalLock(void);

// The pointer line that opens every configuration error.
extern const char kPointerLine[];

// Ends the host process the one fixed way: the lines have gone out, the
// thread sleeps 1000 ms, the process exits with status 1. Where the process
// must live on (the library's copy inside an FMU, loaded by another
// program), a replacement is installed: then it is called instead and this
// returns, and the caller fails its call with the result it gives for a
// failed receive.
void endProcessAfterFailure(void);
typedef void (*ProcessEndReplacement)(void);
// Installs the replacement (null: end the process again). Host thread only.
void replaceProcessEnd(ProcessEndReplacement replacement);
