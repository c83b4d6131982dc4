// The results that the exports hand to the host, by name: every room that
// makes one returns it under these names, and include/kelvaplus.h tells the
// host which call gives which. The values are the host's contract.
#pragma once

#include <stdint.h>

enum CallResult : int32_t {
    kResultDone = 0,            // done (every call that succeeds without more to say)
    kResultFailed = -1,         // refused or failed: a claim, a send, a twice-listed port, unclaimed ports
    kResultSent = 1,            // kelva_com_write_c: handed to the socket
    kResultFileNotOpened = 1,   // kelva_plus_fileread: the file cannot be opened
    kResultNotConnected = 3,    // kelva_com_init_c: the port's connect attempts failed
    kResultNoRecord = 4,        // the port has no record, or the peer's text was not received
    kResultLaunchFailed = 10,   // kelva_com_init_c: the launch failed
    kResultNoSocketLayer = 255  // kelva_plus_loadip: the socket layer could not be started
};
