#include "tray/facility_menu.h"

namespace velmora::tray {

void Clicks::post() {
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        ++pending_;
    }
    cv_.notify_one();
}

bool Clicks::wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || pending_ > 0; });
    if (closed_) return false;
    --pending_;
    return true;
}

void Clicks::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

struct Menu::Node {
    int id = 0;
    int parent = 0;  // 0 for a top-level line
    bool separator = false;
    std::string title;
    std::string tooltip;
    bool visible = true;
    bool enabled = true;
    std::vector<int> children;
    Clicks clicks;
    std::unique_ptr<Item> item;
};

class Menu::Item final : public MenuItem {
public:
    Item(Menu& m, int id) : m_(m), id_(id) {}

    void SetTitle(std::string_view title) override {
        std::lock_guard lk(m_.mu_);
        node().title = title;
    }
    void Show() override { setVisible(true); }
    void Hide() override { setVisible(false); }
    void Disable() override {
        std::lock_guard lk(m_.mu_);
        node().enabled = false;
    }
    MenuItem* AddSubItem(std::string_view title, std::string_view tooltip) override {
        std::lock_guard lk(m_.mu_);
        return m_.addLocked(id_, title, tooltip);
    }
    Clicks& Clicked() override { return clicks_(); }

private:
    Node& node() { return *m_.nodes_[static_cast<size_t>(id_ - 1)]; }
    Clicks& clicks_() {
        std::lock_guard lk(m_.mu_);
        return node().clicks;
    }
    void setVisible(bool v) {
        std::lock_guard lk(m_.mu_);
        node().visible = v;
    }

    Menu& m_;
    int id_;
};

Menu::Menu() = default;
Menu::~Menu() = default;

MenuItem* Menu::addLocked(int parent, std::string_view title, std::string_view tooltip) {
    auto n = std::make_unique<Node>();
    n->id = static_cast<int>(nodes_.size()) + 1;
    n->parent = parent;
    n->title = title;
    n->tooltip = tooltip;
    n->item = std::make_unique<Item>(*this, n->id);
    if (closed_) n->clicks.close();
    MenuItem* item = n->item.get();
    if (parent == 0) {
        top_.push_back(n->id);
    } else {
        nodes_[static_cast<size_t>(parent - 1)]->children.push_back(n->id);
    }
    nodes_.push_back(std::move(n));
    return item;
}

MenuItem* Menu::add(std::string_view title, std::string_view tooltip) {
    std::lock_guard lk(mu_);
    return addLocked(0, title, tooltip);
}

void Menu::addSeparator() {
    std::lock_guard lk(mu_);
    auto n = std::make_unique<Node>();
    n->id = static_cast<int>(nodes_.size()) + 1;
    n->separator = true;
    top_.push_back(n->id);
    nodes_.push_back(std::move(n));
}

MenuEntry Menu::entryLocked(const Node& n) const {
    MenuEntry e;
    e.id = n.id;
    e.separator = n.separator;
    e.title = n.title;
    e.tooltip = n.tooltip;
    e.visible = n.visible;
    e.enabled = n.enabled;
    for (int c : n.children) e.children.push_back(entryLocked(*nodes_[static_cast<size_t>(c - 1)]));
    return e;
}

std::vector<MenuEntry> Menu::snapshot() const {
    std::lock_guard lk(mu_);
    std::vector<MenuEntry> out;
    for (int id : top_) out.push_back(entryLocked(*nodes_[static_cast<size_t>(id - 1)]));
    return out;
}

void Menu::click(int id) {
    Clicks* c = nullptr;
    {
        std::lock_guard lk(mu_);
        if (id < 1 || static_cast<size_t>(id) > nodes_.size()) return;
        Node& n = *nodes_[static_cast<size_t>(id - 1)];
        if (n.separator) return;
        c = &n.clicks;
    }
    c->post();
}

bool Menu::clickShown(int id) {
    Clicks* c = nullptr;
    {
        std::lock_guard lk(mu_);
        if (id < 1 || static_cast<size_t>(id) > nodes_.size()) return false;
        for (int at = id; at != 0;) {
            const Node& n = *nodes_[static_cast<size_t>(at - 1)];
            if (n.separator || !n.visible || !n.enabled) return false;
            at = n.parent;
        }
        c = &nodes_[static_cast<size_t>(id - 1)]->clicks;
    }
    c->post();
    return true;
}

void Menu::closeClicks() {
    std::vector<Clicks*> all;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        for (auto& n : nodes_) all.push_back(&n->clicks);
    }
    for (Clicks* c : all) c->close();
}

}  // namespace velmora::tray
