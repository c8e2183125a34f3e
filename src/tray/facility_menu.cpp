/*
 * Keeps the menu as a flat list of nodes whose id is their position plus one, with parent and
 * child ids forming the tree, all under one mutex. Item handles change their node by id, snapshot
 * copies the tree out, and clickShown checks a line and its ancestors before calling its handler
 * outside the lock. ClickAnswer gathers cleaned text and the highest kind said, and sends the
 * reply when destroyed.
 */
#include "tray/facility_menu.h"

#include <utility>

namespace velmora::tray {

namespace {

// Done and any value outside the enum read as "ok".
const char* kindWord(ClickAnswer::Kind k) {
    switch (k) {
        case ClickAnswer::Kind::Failed:
            return "error";
        case ClickAnswer::Kind::NeedsConfirmation:
            return "confirmar";
        case ClickAnswer::Kind::Done:
            break;
    }
    return "ok";
}

// One reply line per text line; a control character would break the reply's
// line framing (or a terminal showing it).
void appendLines(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        // A carriage return is dropped, so "a\r\nb" becomes "a\nb"; other control characters and
        // DEL become a space.
        if (c == '\r') continue;
        out.push_back(c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7F) ? static_cast<char>(c) : ' ');
    }
    // Each text ends in a newline, so the next one starts on its own line.
    if (out.empty() || out.back() != '\n') out.push_back('\n');
}

}  // namespace

ClickAnswer::ClickAnswer(int id, bool confirmed, std::function<void(std::string)> deliver)
    : id_(id), confirmed_(confirmed), deliver_(std::move(deliver)) {}

ClickAnswer::~ClickAnswer() {
    if (!deliver_) return;
    // The first line is the kind's word, then every text said, in order.
    std::string reply = kindWord(kind_);
    reply.push_back('\n');
    reply += text_;
    deliver_(std::move(reply));
}

void ClickAnswer::say(std::string_view title, std::string_view message, Kind kind) {
    base::MutexLock lk(mu_);
    // Kinds rank by their order in the enum: after say(Failed) then say(NeedsConfirmation) the
    // reply starts "confirmar", and a later Done lowers nothing.
    if (static_cast<int>(kind) > static_cast<int>(kind_)) kind_ = kind;
    if (!title.empty()) appendLines(text_, title);
    if (!message.empty()) appendLines(text_, message);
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
    ClickHandler onClick;
    std::unique_ptr<Item> item;
};

class Menu::Item final : public MenuItem {
public:
    Item(Menu& m, int id) : m_(m), id_(id) {}

    void SetTitle(std::string_view title) override {
        base::MutexLock lk(m_.mu_);
        node().title = title;
    }
    void Show() override { setVisible(true); }
    void Hide() override { setVisible(false); }
    void Disable() override {
        base::MutexLock lk(m_.mu_);
        node().enabled = false;
    }
    MenuItem* AddSubItem(std::string_view title, std::string_view tooltip) override {
        base::MutexLock lk(m_.mu_);
        return m_.addLocked(id_, title, tooltip);
    }
    void OnClick(ClickHandler handler) override {
        base::MutexLock lk(m_.mu_);
        node().onClick = std::move(handler);
    }

private:
    // A node's index is its id minus one, since addLocked gives each new node the next position
    // and ids start at 1, leaving 0 for no parent.
    Node& node() REQUIRES(m_.mu_) { return *m_.nodes_[static_cast<size_t>(id_ - 1)]; }
    void setVisible(bool v) {
        base::MutexLock lk(m_.mu_);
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
    MenuItem* item = n->item.get();
    if (parent == 0) {
        top_.push_back(n->id);
    } else {
        // The parent must already exist; a sub-line is listed only under it, never in top_.
        nodes_[static_cast<size_t>(parent - 1)]->children.push_back(n->id);
    }
    nodes_.push_back(std::move(n));
    return item;
}

MenuItem* Menu::add(std::string_view title, std::string_view tooltip) {
    base::MutexLock lk(mu_);
    return addLocked(0, title, tooltip);
}

void Menu::addSeparator() {
    base::MutexLock lk(mu_);
    auto n = std::make_unique<Node>();
    n->id = static_cast<int>(nodes_.size()) + 1;
    // Separators are always top-level and get no Item, so no handle can change them.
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
    base::MutexLock lk(mu_);
    std::vector<MenuEntry> out;
    for (int id : top_) out.push_back(entryLocked(*nodes_[static_cast<size_t>(id - 1)]));
    return out;
}

bool Menu::clickShown(int id, std::shared_ptr<ClickAnswer> answer) {
    ClickHandler handler;
    {
        base::MutexLock lk(mu_);
        if (id < 1 || static_cast<size_t>(id) > nodes_.size()) return false;
        // Walks up through parent ids: a line under a hidden or disabled parent counts as not
        // shown, like a separator.
        for (int at = id; at != 0;) {
            const Node& n = *nodes_[static_cast<size_t>(at - 1)];
            if (n.separator || !n.visible || !n.enabled) return false;
            at = n.parent;
        }
        // A closed menu still returns true for a shown line, answering the click as not served
        // instead of running its handler; a desktop click has no answer.
        if (closed_) {
            if (answer) answer->say("", kClickNotServed, ClickAnswer::Kind::Failed);
            return true;
        }
        // Copied so the handler stays valid even if OnClick replaces it while it runs.
        handler = nodes_[static_cast<size_t>(id - 1)]->onClick;
    }
    // Outside the lock: the handler may switch lines or quit.
    if (handler) handler(std::move(answer));
    return true;
}

void Menu::closeClicks() {
    base::MutexLock lk(mu_);
    closed_ = true;
}

}  // namespace velmora::tray
