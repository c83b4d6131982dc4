#include "end_abruptly.h"

#include <stdlib.h>
#include <windows.h>

void endAbruptly(void) {
    // Under Wine a process killed from outside can leave its sockets open in
    // the wineserver; a process that terminates itself does not.
    TerminateProcess(GetCurrentProcess(), 137);
    abort();  // not reached
}
