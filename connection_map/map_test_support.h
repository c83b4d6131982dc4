// What the map tests share: a fixture that starts every test from a library
// as it is at load with the host's lines captured, the local names to build
// mapping lines from, and a look at the map's entries.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connection_map/connection_map.h"
#include "support/coupling_state.h"
#include "support/host_lines.h"

typedef std::pair<std::string, int32_t> MapEntry;  // (remote computer, port)

inline std::vector<MapEntry> mapEntries(void) {
    std::vector<MapEntry> entries;
    for (int32_t i = 0; i < connectionMap.numips; ++i)
        entries.emplace_back(connectionMap.names[i], connectionMap.ports[i]);
    return entries;
}

// Replaces every "{H}" by the local host name and every "{A}" by its address
// text, so that a case names this computer whatever it is called.
inline std::string withLocalNames(std::string text, const LocalNames& local) {
    for (size_t at; (at = text.find("{H}")) != std::string::npos;) text.replace(at, 3, local.hostName);
    for (size_t at; (at = text.find("{A}")) != std::string::npos;) text.replace(at, 3, local.addressText);
    return text;
}

inline std::string describeEntries(const std::vector<MapEntry>& entries) {
    std::string text = std::to_string(entries.size()) + " entr" + (entries.size() == 1 ? "y" : "ies") + ":";
    for (const MapEntry& e : entries) {
        std::string name;
        for (char c : e.first) name += c == '\n' ? std::string("\\n") : std::string(1, c);
        text += " (\"" + name + "\", " + std::to_string(e.second) + ")";
    }
    return text;
}

class MapTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLibraryState();
        local = localNames();
        ASSERT_FALSE(local.hostName.empty());
        lines.clear();
    }
    void TearDown() override { resetLibraryState(); }

    // Written in binary mode, so that the bytes are exactly the case's.
    std::string writeMappingFile(const std::string& content, const char* path = "mapping_file_test.txt") {
        FILE* file = fopen(path, "wb");
        EXPECT_NE(file, nullptr) << "cannot write " << path;
        if (file == nullptr) return path;
        fwrite(content.data(), 1, content.size(), file);
        fclose(file);
        return path;
    }

    LocalNames local;
    HostLines lines;
};
