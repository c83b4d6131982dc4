// The state room: the one reset of every library-wide value of the coupling.
// The values themselves are defined together in lifecycle/library_state.cpp
// and declared by the headers of the rooms that use them.
#pragma once

// What a completed shutdown puts back, as at load: the start-up and shutdown
// counts, the port index (rebuilt at the next lookup) and the launch flag,
// so that the next start-up launches anew. Host thread.
void resetCouplingValues(void);

// Every value of the state room as at load, for a fresh library in the same
// process (the tests' reset between cases): every peer record, its sockets
// closed; the port index; the map, its flags and claim lists; the coupling
// values above; the identity value; the listeners' ports and the timers; and
// no fault hook installed. Socket start-up is kept: it is done once per
// process. The receive buffers, the absence watch and NrunMax are left
// alone: a reader thread of an earlier coupling may still use them, and
// only the shutdown, which waits for the readers first, puts the buffers
// back and stops the watch. Host thread.
void resetLibraryState(void);
