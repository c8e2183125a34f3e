#include "tray/facility_menu.h"

#include <utility>

namespace velmora::tray {

namespace {

constexpr std::string_view kClosingText = "El agente se está cerrando: el clic no se atendió.";

thread_local std::shared_ptr<ClickAnswer> tCurrent;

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
        if (c == '\r') continue;
        out.push_back(c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7F) ? static_cast<char>(c) : ' ');
    }
    if (out.empty() || out.back() != '\n') out.push_back('\n');
}

}  // namespace

ClickAnswer::ClickAnswer(int id, bool confirmed, std::function<void(std::string)> deliver)
    : id_(id), confirmed_(confirmed), deliver_(std::move(deliver)) {}

ClickAnswer::~ClickAnswer() {
    if (!deliver_) return;
    std::string reply = kindWord(kind_);
    reply.push_back('\n');
    reply += text_;
    deliver_(std::move(reply));
}

void ClickAnswer::say(std::string_view title, std::string_view message, Kind kind) {
    std::lock_guard lk(mu_);
    if (static_cast<int>(kind) > static_cast<int>(kind_)) kind_ = kind;
    if (!title.empty()) appendLines(text_, title);
    if (!message.empty()) appendLines(text_, message);
}

std::shared_ptr<ClickAnswer> currentAnswer() { return tCurrent; }

AnswerScope::AnswerScope(std::shared_ptr<ClickAnswer> answer) : previous_(std::exchange(tCurrent, std::move(answer))) {}

AnswerScope::~AnswerScope() { tCurrent = std::move(previous_); }

void Clicks::post(std::shared_ptr<ClickAnswer> answer) {
    {
        std::lock_guard lk(mu_);
        if (!closed_) {
            pending_.push_back(std::move(answer));
            answer = nullptr;
        }
    }
    if (answer) {
        answer->say("", kClosingText, ClickAnswer::Kind::Failed);
        return;
    }
    cv_.notify_one();
}

bool Clicks::wait(std::shared_ptr<ClickAnswer>* answer) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !pending_.empty(); });
    if (closed_) return false;
    if (answer != nullptr) *answer = std::move(pending_.front());
    pending_.pop_front();
    return true;
}

void Clicks::close() {
    std::deque<std::shared_ptr<ClickAnswer>> untaken;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        untaken.swap(pending_);
    }
    cv_.notify_all();
    for (auto& a : untaken) {
        if (a) a->say("", kClosingText, ClickAnswer::Kind::Failed);
    }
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

bool Menu::clickShown(int id, std::shared_ptr<ClickAnswer> answer) {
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
    c->post(std::move(answer));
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
