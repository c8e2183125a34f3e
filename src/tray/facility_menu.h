// The menu state that both facilities keep: lines in the order they were added,
// with their sub-lines, switched from any task. The windows popup is drawn from a
// snapshot at each click, so nothing here touches the system.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "tray/facility.h"

namespace velmora::tray {

// A copy of one line as it stands.
struct MenuEntry {
    int id = 0;  // 1 and up; what a click reports
    bool separator = false;
    std::string title;
    std::string tooltip;
    bool visible = true;
    bool enabled = true;
    std::vector<MenuEntry> children;
};

class Menu {
public:
    Menu();
    ~Menu();
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    MenuItem* add(std::string_view title, std::string_view tooltip);
    void addSeparator();
    std::vector<MenuEntry> snapshot() const;
    // A click as a person could make it: only on a line that is shown and
    // enabled, under shown parents. True when it was taken: the line's handler
    // got it with answer, on the calling thread, or (once closed) the answer
    // says the click was not served.
    bool clickShown(int id, std::shared_ptr<ClickAnswer> answer = nullptr);
    // Clicks from now on are not served (the facility quit).
    void closeClicks();

private:
    struct Node;
    class Item;
    MenuItem* addLocked(int parent, std::string_view title, std::string_view tooltip) REQUIRES(mu_);
    MenuEntry entryLocked(const Node& n) const REQUIRES(mu_);

    mutable base::Mutex mu_;
    std::vector<std::unique_ptr<Node>> nodes_ GUARDED_BY(mu_);  // index = id - 1
    std::vector<int> top_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace velmora::tray
