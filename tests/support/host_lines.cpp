// The recording host callback behind HostLines.
#include "support/host_lines.h"

#include <string.h>

namespace {
// Keeps the calls of the host callback in one process-wide list, which the HostLines methods copy
// out or empty under recordedLock. The callback receives no object pointer, so the list cannot
// belong to an instance: constructing a second recorder clears the first one's calls, and
// destroying either one unregisters the callback.
std::mutex recordedLock;         // the callback may be reached from a helper thread of a test
std::vector<HostCall> recorded;  // every call since the last clear (recordedLock)
}  // namespace

void KELVA_CALL HostLines::record(int32_t kind, int32_t length, const char* text, int32_t length2) {
    HostCall call;
    call.kind = kind;
    call.length = length;
    call.text = text != nullptr ? std::string(text) : std::string("<null text>");
    call.length2 = length2;
    // Reads one byte past the stated length, so the caller's text must span at least length + 1
    // bytes.
    call.terminated = text != nullptr && length >= 0 && text[length] == '\0';
    std::lock_guard<std::mutex> guard(recordedLock);
    recorded.push_back(call);
}

HostLines::HostLines() {
    clear();
    kelva_plus_write_callback(&HostLines::record);
}

HostLines::~HostLines() { kelva_plus_write_callback(nullptr); }

std::vector<HostCall> HostLines::calls() const {
    std::lock_guard<std::mutex> guard(recordedLock);
    return recorded;
}

std::vector<std::string> HostLines::texts() const {
    std::vector<std::string> lines;
    // Walks a copy, so the lock is not held while the texts are gathered.
    for (const HostCall& call : calls()) lines.push_back(call.text);
    return lines;
}

void HostLines::clear() {
    std::lock_guard<std::mutex> guard(recordedLock);
    recorded.clear();
}

std::string HostLines::dump() const { return describeLines(texts()); }

std::string describeLines(const std::vector<std::string>& lines) {
    std::string out = "the host saw " + std::to_string(lines.size()) + " line(s):";
    for (const std::string& line : lines) {
        out += "\n  \"";
        for (char c : line) {
            if (c == '\n') {
                // A newline is shown as backslash and n, which keeps each recorded line on one
                // row.
                out += "\\n";
            } else {
                out += c;
            }
        }
        out += "\"";
    }
    return out;
}
