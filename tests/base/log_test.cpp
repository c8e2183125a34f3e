#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"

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
        "2026/09/19 18:14:49 dos\nlíneas\n",
        "2026/09/19 18:14:49 \n",
    };
    EXPECT_EQ(file->entries, want);
    EXPECT_EQ(err->entries, want);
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
