// Fuzz target: the text receive (receiveCharMessage) over a real loopback
// connection. The input is the peer's bytes in chunks (a length byte, then
// the chunk), sent from a thread of the peer's while the library receives
// text after text until a receive fails or finds the stream ended. Every
// result, every text and every line the host is told are compared with a
// model of the wire layout (an int32 length, then that many bytes), and no
// byte of the destination past the text's terminating zero may change.
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "exports/exports.h"
#include "state/peer_table.h"
#include "wire/socket_messages.h"

namespace {

std::vector<std::string> told;  // the host's lines of the current input

void KELVA_CALL record(int32_t, int32_t, const char* text, int32_t) { told.push_back(text); }

struct Expected {
    int32_t result;
    std::string text;  // up to the first zero byte
    std::vector<std::string> lines;
};

// The receives the stream makes, in order, up to the one that ends it.
std::vector<Expected> model(const std::vector<uint8_t>& s) {
    std::vector<Expected> out;
    const std::vector<std::string> closedInt = {"Connection closed by peer.",
                                                "Receive int Error : ClosedMessage : No error"};
    const std::vector<std::string> closedText = {"Connection closed by peer.", "Error : ClosedMessage : No error"};
    size_t at = 0;
    for (;;) {
        if (s.size() - at < 4) {
            out.push_back({0, "", closedInt});
            return out;
        }
        int32_t length;
        memcpy(&length, s.data() + at, 4);
        at += 4;
        if (length < 0 || length > 11999) {
            out.push_back(
                {-1,
                 "",
                 {"Error : receiveCharMessage : text length " + std::to_string(length) + " is outside 0 to 11999"}});
            return out;
        }
        if (s.size() - at < static_cast<size_t>(length)) {
            out.push_back({0, "", closedText});
            return out;
        }
        std::string text(reinterpret_cast<const char*>(s.data() + at), static_cast<size_t>(length));
        out.push_back({length, text.substr(0, text.find('\0')), {}});
        at += static_cast<size_t>(length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> stream;
    forEachChunk(data, size,
                 [&](const uint8_t* chunk, size_t len) { stream.insert(stream.end(), chunk, chunk + len); });
    std::vector<Expected> expected = model(stream);

    registerHostCallback(record);
    FuzzPair pair = openFuzzPair();
    std::atomic<bool> receiving{true};
    std::thread peer([&] {
        forEachChunk(data, size, [&](const uint8_t* chunk, size_t len) {
            sendChunk(pair, chunk, len, 1000, [&] { return receiving.load(); });
        });
        netShutdownSend(pair.ours);
    });
    // The destination is exactly the 12000 bytes the callers pass, on the
    // heap, so that a write past it is seen.
    const uint8_t kUntouched = 0xA5;
    std::vector<char> destination(kTextAreaBytes);
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        memset(destination.data(), kUntouched, destination.size());
        told.clear();
        int32_t r = receiveCharMessage(pair.theirs, destination.data());
        FUZZ_CHECK(r == e.result, "receive %zu gave %d, expected %d", i, r, e.result);
        FUZZ_CHECK(told == e.lines, "receive %zu: %zu lines, expected %zu (first: \"%s\")", i, told.size(),
                   e.lines.size(), told.empty() ? "" : told[0].c_str());
        bool written = r > 0 || (r == 0 && e.lines.empty());
        if (written) {
            FUZZ_CHECK(memcmp(destination.data(), e.text.c_str(), e.text.size() + 1) == 0,
                       "receive %zu: the text differs", i);
            for (size_t k = e.text.size() + 1; k < destination.size(); ++k)
                FUZZ_CHECK(static_cast<uint8_t>(destination[k]) == kUntouched,
                           "receive %zu wrote byte %zu past the text", i, k);
        } else {
            for (size_t k = 0; k < destination.size(); ++k)
                FUZZ_CHECK(static_cast<uint8_t>(destination[k]) == kUntouched,
                           "receive %zu wrote byte %zu without a text", i, k);
        }
    }
    receiving = false;
    peer.join();
    closeFuzzPair(&pair);
    registerHostCallback(nullptr);
    return 0;
}
