// The menu both facilities keep: which clicks reach a line's handler, on which
// thread, and what a click after the quit gets.
#include "tray/facility_menu.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::tray {
namespace {

// What one line's handler saw: how many calls it got, whether a ClickAnswer came with the last
// click, and the thread that made the call.
struct Taken {
    int calls = 0;
    bool withAnswer = false;
    std::thread::id thread;
};

TEST(Menu, ClicksReachTheHandlerOfAShownLineOnTheClickingThread) {
    Menu menu;
    MenuItem* status = menu.add("Sin vincular", "");
    status->Disable();
    menu.addSeparator();
    MenuItem* test = menu.add("Imprimir prueba", "");
    MenuItem* cocina = test->AddSubItem("Cocina", "");
    MenuItem* hidden = test->AddSubItem("", "");
    hidden->Hide();
    MenuItem* quit = menu.add("Salir", "");
    // Indexed by line id; ids follow the order of adding, with the separator taking one too:
    // status 1, separator 2, test print 3, Cocina 4, hidden 5, quit 6.
    Taken taken[6];
    for (auto [item, t] : {std::pair{status, &taken[1]}, {test, &taken[3]}, {cocina, &taken[4]},
                           {hidden, &taken[5]}}) {
        item->OnClick([t](std::shared_ptr<ClickAnswer> a) {
            ++t->calls;
            t->withAnswer = a != nullptr;
            t->thread = std::this_thread::get_id();
        });
    }

    struct Case {
        int id;
        bool taken;
    } cases[] = {{0, false}, {1, false}, {2, false}, {3, true}, {4, true}, {5, false}, {6, true}, {99, false}};
    for (const Case& c : cases) EXPECT_EQ(menu.clickShown(c.id), c.taken) << c.id;
    // A click that carries an answer passes it on to the handler, so Cocina ends with two calls
    // and withAnswer set.
    EXPECT_TRUE(menu.clickShown(4, std::make_shared<ClickAnswer>(4, false, [](std::string) {})));

    EXPECT_EQ(taken[1].calls, 0);
    EXPECT_EQ(taken[3].calls, 1);
    EXPECT_EQ(taken[4].calls, 2);
    EXPECT_TRUE(taken[4].withAnswer);
    // The handler runs on the thread that called clickShown, with no hop to another thread.
    EXPECT_EQ(taken[4].thread, std::this_thread::get_id());
    EXPECT_EQ(taken[5].calls, 0);

    // Test print's line hidden: its sub-lines cannot be clicked either.
    test->Hide();
    EXPECT_FALSE(menu.clickShown(4));
    EXPECT_EQ(taken[4].calls, 2);
    (void)quit;
}

TEST(Menu, AClickAfterTheQuitIsNotServed) {
    Menu menu;
    MenuItem* quit = menu.add("Salir", "");
    int calls = 0;
    quit->OnClick([&](std::shared_ptr<ClickAnswer>) { ++calls; });
    // Once clicks are closed, clickShown still reports the click as taken, but the handler is not
    // run and any attached answer gets the closing error reply.
    menu.closeClicks();
    std::string reply;
    EXPECT_TRUE(menu.clickShown(1, std::make_shared<ClickAnswer>(1, false, [&](std::string r) { reply = r; })));
    // A click without an answer is accepted and dropped the same way.
    EXPECT_TRUE(menu.clickShown(1));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(reply, "error\nEl agente se está cerrando: el clic no se atendió.\n");
}

}  // namespace
}  // namespace velmora::tray
