#include "end_abruptly.h"

#include <signal.h>
#include <stdlib.h>

void endAbruptly(void) {
    raise(SIGKILL);
    abort();  // not reached: SIGKILL cannot be caught
}
