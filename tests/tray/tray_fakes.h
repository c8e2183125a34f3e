// Fakes for the tray's neighbours: a facility that keeps its menu in memory and
// lets a test click, dialogs that answer as told, and a logger that keeps its
// lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "tray/dialogs.h"
#include "tray/facility.h"
#include "tray/loop.h"

namespace velmora::tray::testing {

using namespace std::chrono_literals;

// Declared ahead because FakeItem holds a reference to its facility, and the item methods defined
// after FakeFacility lock its mutex.
class FakeFacility;

// Its fields are guarded by the owning facility's mu. It is owned by FakeFacility::items, so
// pointers to it stay valid for the facility's lifetime.
struct FakeItem final : MenuItem {
    FakeItem(FakeFacility& f, std::string t, std::string tip, bool sep = false)
        : fac(f), title(std::move(t)), tooltip(std::move(tip)), separator(sep) {}

    void SetTitle(std::string_view t) override;
    void Show() override;
    void Hide() override;
    void Disable() override;
    MenuItem* AddSubItem(std::string_view t, std::string_view tip) override;
    void OnClick(ClickHandler h) override;
    // A click as the facility reports it (answer null: a desktop's). After the
    // quit the answer is told the click was not served.
    void click(std::shared_ptr<ClickAnswer> answer = nullptr);

    FakeFacility& fac;
    std::string title;
    std::string tooltip;
    bool separator = false;
    bool visible = true;
    bool enabled = true;
    // Non-owning; each child is also held in fac.items.
    std::vector<FakeItem*> children;
    // Copied out under the lock by click and called outside it.
    ClickHandler handler;
};

// A copy of one line, read under the facility's lock.
struct Line {
    std::string title;
    std::string tooltip;
    bool separator;
    bool visible;
    bool enabled;
    std::vector<Line> children;
};

// Keeps the menu, icon and tooltip in memory under one mutex and runs its loop on loopCore. The
// test-side methods copy state out under the lock, so a test never reads a half-made change.
class FakeFacility final : public Facility {
public:
    // onReady on the calling thread, then serves what is posted until Quit has
    // run onExit; the work and children left are ended before it returns.
    base::Result<void> Run(std::function<void()> onReady, std::function<void()> onExit) override {
        {
            // exit and loopThread are set before onReady runs, so a Quit from inside onReady
            // already finds the exit callback.
            std::lock_guard lk(mu);
            exit = std::move(onExit);
            loopThread = std::this_thread::get_id();
        }
        // When core calls this hook it sets woken and notifies, cutting the 20 ms wait short.
        core.setWake([this] {
            std::lock_guard lk(mu);
            woken = true;
            cv.notify_all();
        });
        onReady();
        std::unique_lock lk(mu);
        for (;;) {
            // The wait lasts at most 20 ms, so posted work and children are serviced at least that
            // often even without a wake. woken is cleared before the lock is dropped, so a wake
            // that arrives during the run is kept for the next pass.
            cv.wait_for(lk, 20ms, [&] { return exited || woken; });
            woken = false;
            // mu is released while tasks and children run, because they may call facility methods
            // that lock this non-recursive mutex.
            lk.unlock();
            core.runPosted();
            core.serviceChildren();
            lk.lock();
            // exited is checked only after a full round, so work posted while onExit ran is still
            // served once.
            if (exited) break;
        }
        lk.unlock();
        core.close();
        return base::ok();
    }
    bool post(std::function<void()> task, std::string what = {}) override {
        return core.post(std::move(task), std::move(what));
    }
    void Spawn(process::Command cmd, ChildDone done) override { core.spawn(std::move(cmd), std::move(done)); }
    bool EndDialogs(base::SteadyClock::time_point deadline) override { return core.endChildren(deadline); }
    // Returns true only on the thread inside Run. Before Run, loopThread holds a default id, which
    // equals no running thread.
    bool onLoop() {
        std::lock_guard lk(mu);
        return std::this_thread::get_id() == loopThread;
    }
    void SetIcon(const Bytes& ico) override {
        std::lock_guard lk(mu);
        icon = ico;
    }
    void SetTooltip(std::string_view t) override {
        std::lock_guard lk(mu);
        tooltip = t;
    }
    MenuItem* AddItem(std::string_view t, std::string_view tip) override {
        std::lock_guard lk(mu);
        items.push_back(std::make_unique<FakeItem>(*this, std::string(t), std::string(tip)));
        top.push_back(items.back().get());
        return items.back().get();
    }
    void AddSeparator() override {
        std::lock_guard lk(mu);
        items.push_back(std::make_unique<FakeItem>(*this, "", "", true));
        top.push_back(items.back().get());
    }
    QuitCause quitCause() const override { return cause; }
    void SetSessionEnding(std::function<void()> fn) override { sessionEnding = std::move(fn); }
    void SetNetworkBack(std::function<void()> fn) override { networkBack = std::move(fn); }
    // A quit the system asked for (a signal, the session's end).
    void QuitFor(QuitCause why) {
        {
            std::lock_guard lk(mu);
            if (quit) return;
            cause = why;
        }
        Quit();
    }
    // Only the first call takes the exit callback and runs it, outside the lock, so onExit may
    // call back into the facility. exited is set only after onExit returns, which keeps Run's loop
    // serving while onExit runs.
    void Quit() override {
        std::function<void()> fn;
        {
            std::lock_guard lk(mu);
            if (quit) return;
            quit = true;
            fn = std::move(exit);
            exit = nullptr;
        }
        if (fn) fn();
        {
            std::lock_guard lk(mu);
            exited = true;
        }
        cv.notify_all();
    }

    // Test side.
    std::vector<Line> menu() {
        std::lock_guard lk(mu);
        std::vector<Line> out;
        for (FakeItem* i : top) out.push_back(lineLocked(*i));
        return out;
    }
    FakeItem* find(const std::string& title) {
        std::lock_guard lk(mu);
        for (auto& i : items) {
            if (i->title == title) return i.get();
        }
        return nullptr;
    }
    // Returns the child at i + 1 of the item titled Imprimir prueba, so its first child is
    // skipped. That item must exist, and at() throws std::out_of_range past the last child. find
    // takes the lock itself, so it runs before this method locks.
    FakeItem* slot(size_t i) {
        FakeItem* test = find("Imprimir prueba");
        std::lock_guard lk(mu);
        return test->children.at(i + 1);
    }
    Line line(FakeItem* i) {
        std::lock_guard lk(mu);
        return lineLocked(*i);
    }
    Bytes iconNow() {
        std::lock_guard lk(mu);
        return icon;
    }
    std::string tooltipNow() {
        std::lock_guard lk(mu);
        return tooltip;
    }
    int changeCount() {
        std::lock_guard lk(mu);
        return changes;
    }

    // One lock covers the facility and every FakeItem, so a menu() snapshot is consistent across
    // all lines.
    std::mutex mu;
    std::condition_variable cv;
    loopCore core;
    bool woken = false;
    std::thread::id loopThread;
    bool quit = false;
    QuitCause cause = QuitCause::person;  // set before the quit
    std::function<void()> sessionEnding;   // what the tray gave, set before Run
    std::function<void()> networkBack;     // the same
    bool exited = false;  // onExit has run
    std::function<void()> exit;
    Bytes icon;
    std::string tooltip;
    std::vector<std::unique_ptr<FakeItem>> items;
    std::vector<FakeItem*> top;
    int changes = 0;  // title, show and hide calls on lines
    // Runs at the start of each SetTitle, outside the lock (a test may block it).
    std::function<void(const std::string& title)> onSetTitle;

private:
    // The caller must hold mu. It recurses through the children, copying the whole subtree.
    Line lineLocked(const FakeItem& i) {
        Line l{i.title, i.tooltip, i.separator, i.visible, i.enabled, {}};
        for (FakeItem* c : i.children) l.children.push_back(lineLocked(*c));
        return l;
    }
};

inline void FakeItem::SetTitle(std::string_view t) {
    if (fac.onSetTitle) fac.onSetTitle(std::string(t));
    std::lock_guard lk(fac.mu);
    title = t;
    ++fac.changes;
}
inline void FakeItem::Show() {
    std::lock_guard lk(fac.mu);
    visible = true;
    ++fac.changes;
}
inline void FakeItem::Hide() {
    std::lock_guard lk(fac.mu);
    visible = false;
    ++fac.changes;
}
// Unlike SetTitle, Show and Hide, this does not add to changes.
inline void FakeItem::Disable() {
    std::lock_guard lk(fac.mu);
    enabled = false;
}
inline void FakeItem::OnClick(ClickHandler h) {
    std::lock_guard lk(fac.mu);
    handler = std::move(h);
}
inline void FakeItem::click(std::shared_ptr<ClickAnswer> answer) {
    ClickHandler h;
    {
        std::lock_guard lk(fac.mu);
        if (fac.quit) {
            if (answer) answer->say("", kClickNotServed, ClickAnswer::Kind::Failed);
            return;
        }
        // Running the copy without mu held lets the handler set titles or add items, which lock mu
        // themselves.
        h = handler;
    }
    if (h) h(std::move(answer));
}
// The new item is owned by fac.items and linked only as this item's child; it never enters top.
inline MenuItem* FakeItem::AddSubItem(std::string_view t, std::string_view tip) {
    std::lock_guard lk(fac.mu);
    fac.items.push_back(std::make_unique<FakeItem>(fac, std::string(t), std::string(tip)));
    children.push_back(fac.items.back().get());
    return fac.items.back().get();
}

// The defaulted == lets a test compare taken() with an expected list directly.
struct DialogCall {
    std::string kind;  // Confirm, Error, Info, Prompt
    std::string title;
    std::string message;
    bool operator==(const DialogCall&) const = default;
};

// Answers at once, on the calling thread, unless told to hold a kind of
// dialog open: then its answer waits until the test gives it.
class FakeDialogs final : public Dialogs {
public:
    // The call is recorded first, then done is either kept in heldConfirms or answered with
    // confirmAnswer. done is called outside the lock, so it may open another dialog.
    void Confirm(std::string_view title, std::string_view message, std::function<void(bool)> done) override {
        bool yes = false;
        {
            std::lock_guard lk(mu);
            calls.push_back({"Confirm", std::string(title), std::string(message)});
            if (holdConfirms) {
                heldConfirms.push_back(std::move(done));
                return;
            }
            yes = confirmAnswer;
        }
        done(yes);
    }
    // Error is never held, and done may be empty.
    void Error(std::string_view title, std::string_view message, std::function<void()> done) override {
        {
            std::lock_guard lk(mu);
            calls.push_back({"Error", std::string(title), std::string(message)});
        }
        if (done) done();
    }
    void Info(std::string_view title, std::string_view message, std::function<void()> done) override {
        {
            std::lock_guard lk(mu);
            calls.push_back({"Info", std::string(title), std::string(message)});
            if (holdInfos) {
                heldInfos.push_back(std::move(done));
                return;
            }
        }
        if (done) done();
    }
    // Each default text is appended to defaults in call order. A reply is taken from the front of
    // answers, one per prompt.
    void Prompt(std::string_view title, std::string_view message, std::string_view defaultText,
                std::function<void(std::string, bool)> done) override {
        std::pair<std::string, bool> a{"", false};
        {
            std::lock_guard lk(mu);
            calls.push_back({"Prompt", std::string(title), std::string(message)});
            defaults.emplace_back(defaultText);
            if (holdPrompts) {
                heldPrompts.push_back(std::move(done));
                return;
            }
            if (!answers.empty()) {
                a = answers.front();
                answers.pop_front();
            }
        }
        done(std::move(a.first), a.second);
    }

    // Returns a copy, so a test can inspect it while more dialogs arrive.
    std::vector<DialogCall> taken() {
        std::lock_guard lk(mu);
        return calls;
    }
    // Closes the prompt held first with the given answer.
    void answerPrompt(std::string text, bool ok) {
        std::function<void(std::string, bool)> done;
        {
            std::lock_guard lk(mu);
            done = std::move(heldPrompts.front());
            heldPrompts.pop_front();
        }
        done(std::move(text), ok);
    }
    // Counts dialogs held open across all three kinds; calls that were answered at once are not
    // counted.
    size_t open() {
        std::lock_guard lk(mu);
        return heldConfirms.size() + heldInfos.size() + heldPrompts.size();
    }

    std::mutex mu;
    std::vector<DialogCall> calls;
    std::vector<std::string> defaults;
    bool confirmAnswer = true;
    std::deque<std::pair<std::string, bool>> answers;  // for Prompt; a cancel when empty
    bool canShow = true;
    bool CanShow() const override { return canShow; }
    // The hold flags are read under mu at each call, so setting one affects only later calls;
    // calls already answered stay answered.
    bool holdConfirms = false;
    bool holdInfos = false;
    bool holdPrompts = false;
    std::deque<std::function<void(bool)>> heldConfirms;
    std::deque<std::function<void()>> heldInfos;
    std::deque<std::function<void(std::string, bool)>> heldPrompts;
};

class MemorySink final : public base::LogSink {
public:
    // Entries of 20 bytes or fewer keep every byte, and only one trailing newline is removed.
    // lines() returns a copy taken under the lock.
    void write(std::string_view entry) override {
        std::lock_guard lk(mu_);
        std::string e(entry);
        // Drop the date-time prefix ("2026/09/19 18:14:49 ") and the line end.
        if (e.size() >= 20) e.erase(0, 20);
        if (!e.empty() && e.back() == '\n') e.pop_back();
        lines_.push_back(std::move(e));
    }
    std::vector<std::string> lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace velmora::tray::testing
