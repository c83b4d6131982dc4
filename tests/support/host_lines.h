// Records what the library hands to the host callback, so that a test can
// check the lines and a failing check can print what the host would have
// seen. One recorder at a time: the callback is a plain function pointer.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "kelvaplus.h"

// One call of the host callback, argument by argument.
struct HostCall {
    int32_t kind;      // first argument; the library always passes 6
    int32_t length;    // second argument
    std::string text;  // the bytes up to the terminating zero
    int32_t length2;   // fourth argument, the length again
    bool terminated;   // text[length] was the terminating zero
};

// Registers its callback through kelva_plus_write_callback while it lives;
// unregisters (null) when it goes.
class HostLines {
public:
    HostLines();
    ~HostLines();
    HostLines(const HostLines&) = delete;
    HostLines& operator=(const HostLines&) = delete;

    std::vector<HostCall> calls() const;
    std::vector<std::string> texts() const;
    void clear();
    // "the host saw N line(s):" and every line quoted, for failure messages.
    std::string dump() const;

    static void KELVA_CALL record(int32_t kind, int32_t length, const char* text, int32_t length2);
};

// The same listing for a set of lines that a test collected itself.
std::string describeLines(const std::vector<std::string>& lines);
