// Helpers shared by the journal's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"
#include "testutil.h"

namespace velmora::journal::testing {

// A record's line as the journal writes it.
inline std::string line(std::string_view id, std::string_view op) {
    // The exact bytes one record takes in the file: jobId before op, no spaces, one newline per
    // record. Tests can then compare a whole journal with concatenated calls.
    return "{\"jobId\":\"" + std::string(id) + "\",\"op\":\"" + std::string(op) + "\"}\n";
}

// A UTF-8 path as the file system library wants it.
inline std::filesystem::path fsPath(const std::string& utf8) {
    // Building from a u8string makes the bytes count as UTF-8 on every platform, instead of the
    // narrow code page the plain string constructor uses on Windows.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline void writeBytes(const std::string& path, std::string_view bytes) {
    // Binary mode keeps each newline one byte on Windows; trunc replaces whatever the file held
    // before.
    std::ofstream f(fsPath(path), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << path;
}

inline std::string readBytes(const std::string& path) { return velmora::testutil::readAll(fsPath(path)); }

// Counts newline bytes, so a last line without its newline is not counted.
inline size_t countLines(const std::string& path) {
    const std::string s = readBytes(path);
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

inline std::unique_ptr<Journal> mustOpen(const std::string& path) {
    auto j = Open(path);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // the null result lets the caller stop with ASSERT_TRUE.
    EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().message());
    return j ? std::move(*j) : nullptr;
}

inline std::vector<Entry> entries(const Journal& j) {
    auto u = j.Unreported();
    EXPECT_TRUE(u.has_value());
    return u ? *u : std::vector<Entry>{};
}

}  // namespace velmora::journal::testing
