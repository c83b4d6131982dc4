// The end of a port's stream, told apart: a peer that shut down sends its
// closing message before its end of the stream, a case that crashed does
// not. An end without the closing message, met before this end's own
// shutdown of the port began, gets one line per port, on the host's thread,
// with the first host call that meets it.
#pragma once

#include <stdint.h>

#include "state/peer_table.h"
#include "state/receive_buffer.h"

// The receiving thread met the end of the stream (no closing message came).
void noteStreamEnded(ReceiveBuffer* buffer);

// The one line for the port's end without the closing message, when it is
// due and has not gone out yet. Host thread.
void reportStreamEnd(SlotIndex slot);

// This end's shutdown of the port begins (before its closing message goes
// out): an end met from now on is part of the close. Reports an end that
// came before. Host thread.
void beginPortShutdown(SlotIndex slot);

// A fetch's blocking receive of count values gave r: fewer bytes than asked
// mean the stream ended; the values that did arrive tell whether the
// closing message was among them. Host thread.
void noteFetchReceive(SlotIndex slot, const double* values, int32_t r, int32_t count);

// One receive of the shutdown's drain gave r, its bytes in bytes. A port
// that no reader thread read is judged by these bytes: its stream ended
// abnormally when the drain meets the end (or a failure) before the
// closing message. Host thread.
void noteDrainReceive(SlotIndex slot, const void* bytes, int32_t r);

// Bytes of the closing message seen in a row after feeding n more bytes to
// a count of matched: kClosingMessageBytes once the whole message was seen
// (and from then on).
enum { kClosingMessageBytes = 80 };
int32_t matchClosingMessage(int32_t matched, const void* bytes, int32_t n);
