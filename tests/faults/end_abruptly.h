// Ends the calling process at once, as a crash ends it: no exit handlers, no
// flushing, the sockets left to the system. One file per system.
#pragma once

[[noreturn]] void endAbruptly(void);
