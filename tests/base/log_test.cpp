#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "testutil.h"

using namespace velmora::base;

namespace {
struct MemSink : LogSink {
    std::mutex mu;
    std::vector<std::string> entries;
    void write(std::string_view e) override {
        std::lock_guard lk(mu);
        entries.emplace_back(e);
    }
};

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
    Logger log({file, err}, fixedTime);
    log.printf("hola %s %d", "mundo", 3);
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
    ASSERT_EQ(sink->entries.size(), 800u);
    for (const auto& e : sink->entries) EXPECT_EQ(e.find('\n'), e.size() - 1);
}

// The copy that holds the lock moves a full log aside while it has it open: what
// it wrote before stays in agent.log.1, what it writes after starts agent.log
// afresh, and a log below the limit is left where it is.
TEST(FileSinkRotate, MovesOnlyAFullLogAndGoesOnInAFreshOne) {
    velmora::testutil::TempDir tmp;
    const std::string path = (std::filesystem::path(tmp.path()) / "agent.log").string();
    struct Case {
        size_t before;
        bool moved;
    };
    // The limit counts the entry written before the move: 94 + "antes\n" is 100.
    for (Case c : {Case{0, false}, Case{93, false}, Case{94, true}, Case{150, true}}) {
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".1");
        std::ofstream(path, std::ios::binary) << std::string(c.before, 'x');
        auto sink = FileSink::open(path);
        ASSERT_TRUE(sink) << sink.error().message();
        (*sink)->write("antes\n");
        EXPECT_EQ((*sink)->rotate(100), c.moved) << c.before;
        (*sink)->write("despues\n");
        (*sink)->close();
        const std::string old = std::string(c.before, 'x') + "antes\n";
        if (c.moved) {
            EXPECT_EQ(velmora::testutil::readAll(path + ".1"), old);
            EXPECT_EQ(velmora::testutil::readAll(path), "despues\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(path + ".1")) << c.before;
            EXPECT_EQ(velmora::testutil::readAll(path), old + "despues\n");
        }
    }
}
