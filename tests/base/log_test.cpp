/*
 * Tests Logger and FileSink, using MemSink to keep each written entry under a mutex and a fixed
 * clock to make the stamps predictable. Each entry reaches every sink as one line: a timestamp,
 * the text with its control characters escaped by oneLine, and a single final newline. The
 * FileSink test follows a log opened at start through settle or close to see when the file found
 * at start is moved to .1.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "testutil.h"

using namespace velmora::base;

namespace {
// Stores entries in memory. The mutex matters in the thread test, where writes arrive from four
// threads at once.
struct MemSink : LogSink {
    std::mutex mu;
    std::vector<std::string> entries;
    void write(std::string_view e) override {
        std::lock_guard lk(mu);
        entries.emplace_back(e);
    }
};

// tm_year counts from 1900 and tm_mon from zero, so these fields print as the stamp every expected
// line begins with.
std::tm fixedTime() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 8;
    t.tm_mday = 19;
    t.tm_hour = 18;
    t.tm_min = 14;
    t.tm_sec = 49;
    return t;
}
}  // namespace

TEST(Logger, LineFormatAndOrderOfSinks) {
    auto file = std::make_shared<MemSink>();
    auto err = std::make_shared<MemSink>();
    // Both sinks must receive identical entries, in the same order.
    Logger log({file, err}, fixedTime);
    log.printf("hola %s %d", "mundo", 3);
    // A text that already ends in a newline gets no second one, an inner newline is escaped as \n,
    // and an empty text still makes a stamped line.
    log.print("ya termina\n");
    log.print("dos\nlíneas");
    log.print("");
    const std::vector<std::string> want = {
        "2026/09/19 18:14:49 hola mundo 3\n",
        "2026/09/19 18:14:49 ya termina\n",
        "2026/09/19 18:14:49 dos\\nlíneas\n",
        "2026/09/19 18:14:49 \n",
    };
    EXPECT_EQ(file->entries, want);
    EXPECT_EQ(err->entries, want);
}

TEST(Logger, EveryEntryStaysOneLineOfText) {
    // Server-supplied ids and kinds reach the log through %s.
    struct Case {
        std::string in;
        std::string out;
    };
    // Only one final newline is removed before escaping, so the text ending in two newlines keeps
    // one escaped \n. Tabs and non-ASCII letters pass through; other control bytes become \x
    // escapes.
    const Case cases[] = {
        {"impreso j1\n2026/09/19 18:14:49 impreso falso", "impreso j1\\n2026/09/19 18:14:49 impreso falso"},
        {"a\r\nb", "a\\r\\nb"},
        {std::string("nul\0aca", 7), "nul\\x00aca"},
        {"bell\x07 del\x7f tab\tok ñ", "bell\\x07 del\\x7f tab\tok ñ"},
        {"fin\n", "fin"},
        {"dos\n\n", "dos\\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(oneLine(c.in), c.out);

    auto sink = std::make_shared<MemSink>();
    Logger log({sink}, fixedTime);
    // %s arguments are escaped too, including a NUL inside a std::string, and %q quotes its
    // argument.
    log.printf("impreso %s (%s) en %q", std::string("j1\nfalso\0", 9), "comanda\r", "Cocina");
    ASSERT_EQ(sink->entries.size(), 1u);
    EXPECT_EQ(sink->entries[0], "2026/09/19 18:14:49 impreso j1\\nfalso\\x00 (comanda\\r) en \"Cocina\"\n");
}

TEST(Logger, EntriesFromManyThreadsStayWhole) {
    auto sink = std::make_shared<MemSink>();
    Logger log({sink}, fixedTime);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) log.printf("hilo %d entrada %d", t, i);
        });
    }
    for (auto& t : ts) t.join();
    // Four threads write 200 entries each. The only newline in each entry is its last character,
    // so no two entries were interleaved.
    ASSERT_EQ(sink->entries.size(), 800u);
    for (const auto& e : sink->entries) EXPECT_EQ(e.find('\n'), e.size() - 1);
}

// A log found full at the start holds its entries until the copy knows whether
// it holds the lock: that copy moves the file as found aside and writes them to
// a fresh one; any other copy, or a close first, appends them to the file as
// it is. Entries written after that go straight to the file.
TEST(FileSinkAtStart, MovesTheLogAsFoundOnlyForTheLockHolder) {
    velmora::testutil::TempDir tmp;
    const std::string path = (std::filesystem::path(tmp.path()) / "agent.log").string();
    enum class Then { SettleMoving, SettleKeeping, CloseFirst };
    struct Case {
        size_t before;
        Then then;
        bool moved;
    };
    // The size limit is 100 bytes. A file of 100 bytes or more moves aside only when settle is
    // asked to move it; at 99 bytes it stays, and keeping or closing first appends to the old
    // content.
    const Case cases[] = {
        {0, Then::SettleMoving, false},   {99, Then::SettleMoving, false}, {100, Then::SettleMoving, true},
        {150, Then::SettleMoving, true},  {150, Then::SettleKeeping, false}, {150, Then::CloseFirst, false},
        {99, Then::CloseFirst, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " bytes, way " + std::to_string(static_cast<int>(c.then)));
        // Each case starts with no log and no .1 file.
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".1");
        std::ofstream(path, std::ios::binary) << std::string(c.before, 'x');
        auto sink = FileSink::openAtStart(path, 100);
        ASSERT_TRUE(sink) << sink.error().message();
        (*sink)->write("inicio\n");
        if (c.then == Then::CloseFirst) {
            (*sink)->close();
        } else {
            // settle returns whether it moved the file, and a repeat returns false.
            EXPECT_EQ((*sink)->settle(c.then == Then::SettleMoving), c.moved);
            EXPECT_FALSE((*sink)->settle(true)) << "a second call moves nothing";
            (*sink)->write("despues\n");
            (*sink)->close();
        }
        const std::string tail = c.then == Then::CloseFirst ? "inicio\n" : "inicio\ndespues\n";
        if (c.moved) {
            EXPECT_EQ(velmora::testutil::readAll(path + ".1"), std::string(c.before, 'x'));
            EXPECT_EQ(velmora::testutil::readAll(path), tail);
        } else {
            EXPECT_FALSE(std::filesystem::exists(path + ".1"));
            EXPECT_EQ(velmora::testutil::readAll(path), std::string(c.before, 'x') + tail);
        }
    }
}
