// Strict dotted-decimal IPv4 parsing and formatting, the same on both
// platforms, so that "is this text an address?" never depends on the system's
// lenient inet_addr forms ("1", "0x7f.1").
#include "platform/platform.h"

#include <stdio.h>
#include <string.h>

Ipv4Address netParseDotted(const char* text) {
    if (text == nullptr) return kInvalidAddress;
    uint32_t parts[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (*p < '0' || *p > '9') return kInvalidAddress;
        uint32_t value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            if (++digits > 3 || value > 255) return kInvalidAddress;
            ++p;
        }
        parts[i] = value;
        if (i < 3) {
            if (*p != '.') return kInvalidAddress;
            ++p;
        }
    }
    if (*p != '\0') return kInvalidAddress;
    // Network byte order: the first part is the lowest-addressed byte.
    uint8_t bytes[4] = {static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[1]), static_cast<uint8_t>(parts[2]),
                        static_cast<uint8_t>(parts[3])};
    Ipv4Address address;
    memcpy(&address, bytes, 4);
    return address;
}

void netFormatDotted(Ipv4Address address, char* text, int32_t size) {
    uint8_t bytes[4];
    memcpy(bytes, &address, 4);
    snprintf(text, static_cast<size_t>(size), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}
