// The queues' kept connections: reused while free, one of its own for a call
// that finds it taken, closed after a failure and when the backend goes.
#include <gtest/gtest.h>

#include <string>

#include "printing/links.h"

namespace velmora::printing {
namespace {

// A connection that counts how many are open.
struct FakeConn {
    static inline int open = 0;
    int id = 0;  // 0: closed
    FakeConn() = default;
    FakeConn(FakeConn&& o) noexcept : id(std::exchange(o.id, 0)) {}
    FakeConn& operator=(FakeConn&& o) noexcept {
        close();
        id = std::exchange(o.id, 0);
        return *this;
    }
    ~FakeConn() { close(); }
    bool valid() const { return id != 0; }
    void connect(int n) {
        id = n;
        open++;
    }
    void close() {
        if (id != 0) open--;
        id = 0;
    }
};

using Links = KeptConnections<FakeConn>;

// What a call finds open, after opening one when it finds none.
int call(Links& links, std::string_view queue, int fresh, bool fail = false) {
    auto use = links.use(queue);
    const int found = use.conn().id;
    if (!use.conn().valid()) use.conn().connect(fresh);
    if (fail) use.failed();
    return found;
}

TEST(KeptConnections, ReusedPerQueueAndReopenedAfterAFailure) {
    FakeConn::open = 0;
    {
        Links links;
        EXPECT_EQ(call(links, "Cocina", 1), 0);
        EXPECT_EQ(call(links, "Cocina", 2), 1) << "the first call's connection is kept";
        EXPECT_EQ(call(links, "Barra", 3), 0) << "a queue of its own";
        EXPECT_EQ(call(links, "Barra", 4), 3);
        EXPECT_EQ(FakeConn::open, 2);

        EXPECT_EQ(call(links, "Cocina", 5, /*fail=*/true), 1);
        EXPECT_EQ(FakeConn::open, 1) << "a failed call closes what it used";
        EXPECT_EQ(call(links, "Cocina", 6), 0);
        EXPECT_EQ(call(links, "Cocina", 7), 6);

        // A first call that fails leaves nothing kept.
        EXPECT_EQ(call(links, "Salon", 8, /*fail=*/true), 0);
        EXPECT_EQ(call(links, "Salon", 9), 0);
        EXPECT_EQ(call(links, "Salon", 10), 9);
        EXPECT_EQ(FakeConn::open, 3);
    }
    EXPECT_EQ(FakeConn::open, 0) << "all closed with the backend";
}

TEST(KeptConnections, ACallThatFindsItTakenUsesOneOfItsOwn) {
    FakeConn::open = 0;
    Links links;
    call(links, "Cocina", 1);
    {
        auto first = links.use("Cocina");
        ASSERT_TRUE(first.kept());
        EXPECT_EQ(first.conn().id, 1);
        auto second = links.use("Cocina");  // the same thread would deadlock on a wait: it does not wait
        EXPECT_FALSE(second.kept());
        EXPECT_FALSE(second.conn().valid());
        second.conn().connect(2);
        EXPECT_EQ(FakeConn::open, 2);
    }
    EXPECT_EQ(FakeConn::open, 1) << "the second one is not kept: the queue has one";
    EXPECT_EQ(call(links, "Cocina", 3), 1);
}

TEST(KeptConnections, KeepsAtMostALimitOfQueues) {
    FakeConn::open = 0;
    Links links;
    for (size_t i = 0; i < Links::kMaxKept + 5; i++) call(links, "cola " + std::to_string(i), 1);
    EXPECT_EQ(FakeConn::open, static_cast<int>(Links::kMaxKept));
}

}  // namespace
}  // namespace velmora::printing
