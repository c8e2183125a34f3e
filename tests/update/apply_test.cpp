/*
 * Drives Apply through a fake Steps and checks, case by case, the exact order of steps it calls,
 * the error message it returns, and whether that error is ErrNewVersionFailed, ErrRollbackFailed
 * or neither. FakeSteps appends each call's name to one shared list. failAt chooses which named
 * steps return an error, confirmed sets what WaitConfirmed answers, and withLog decides whether
 * Log lines are recorded. The child that StartNew returns writes into the same list, so Kill and
 * Wait appear in order with the rest. A second test checks that an error from Pause reaches the
 * caller still matchable and that nothing is recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "update/update.h"

namespace velmora::update {
namespace {

// Steps that record their calls and fail where told.
struct FakeSteps final : Steps {
    // Every recorded call in order; Log entries carry their text after the "Log: " prefix.
    std::vector<std::string> calls;
    std::vector<std::string> failAt;  // the steps that fail
    bool confirmed = true;
    bool withLog = true;
    std::chrono::milliseconds waited{0};
    // When set, Pause fails with this error before step runs, so nothing is recorded.
    std::optional<base::Error> pauseErr;  // returned by Pause, unrecorded

    // Records the name, then fails with "falla " plus the name if failAt lists it; e.g. failAt
    // {"RestoreOld"} makes RestoreOld return "falla RestoreOld".
    base::Result<void> step(const char* name) {
        calls.push_back(name);
        if (std::find(failAt.begin(), failAt.end(), name) != failAt.end()) {
            return base::fail(std::string("falla ") + name);
        }
        return base::ok();
    }

    // Keeps a raw pointer to its FakeSteps, so it must not outlive it; Kill and Wait go through
    // the same step bookkeeping.
    struct FakeChild : Child {
        FakeSteps* s;
        explicit FakeChild(FakeSteps* f) : s(f) {}
        base::Result<void> Kill() override { return s->step("Kill"); }
        base::Result<void> Wait() override { return s->step("Wait"); }
    };

    base::Result<void> Pause() override {
        if (pauseErr) return base::fail(*pauseErr);
        return step("Pause");
    }
    base::Result<void> ReleaseLock() override { return step("ReleaseLock"); }
    base::Result<void> SwapFiles() override { return step("SwapFiles"); }
    base::Result<std::unique_ptr<Child>> StartNew() override {
        // A failing StartNew returns no child, so Kill and Wait never appear in that case's list.
        if (auto r = step("StartNew"); !r) return base::fail(r.error());
        return std::make_unique<FakeChild>(this);
    }
    // Keeps the limit Apply passed, so the success case can check that it equals the 90 seconds
    // given.
    bool WaitConfirmed(std::chrono::milliseconds limit) override {
        calls.push_back("WaitConfirmed");
        waited = limit;
        return confirmed;
    }
    base::Result<void> RestoreOld() override { return step("RestoreOld"); }
    base::Result<void> ReacquireLock() override { return step("ReacquireLock"); }
    void Resume() override { calls.push_back("Resume"); }
    base::Result<void> MarkFailed() override { return step("MarkFailed"); }
    void ExitOld() override { calls.push_back("ExitOld"); }
    void Log(const std::string& text) override {
        if (withLog) calls.push_back("Log: " + text);
    }
    void StandDown() override { calls.push_back("StandDown"); }
};

using Calls = std::vector<std::string>;

// Each row sets which steps fail and whether startup is confirmed, then compares the whole call
// list and the error.
TEST(Apply, StepOrderAndRollbackTable) {
    // Failed means the error must match ErrNewVersionFailed, RolledBackFailed means
    // ErrRollbackFailed, and Other means neither; None is used only for the success row.
    enum Kind { None, Failed, RolledBackFailed, Other };
    struct Case {
        const char* name;
        std::vector<std::string> failAt;
        bool confirmed;
        bool withLog;
        Calls want;
        std::string err;  // "" for success
        Kind kind = Other;
    };
    // Shared prefix of the unconfirmed cases: the new child is started, is not confirmed, and is
    // then killed and waited for before the rollback.
    const Calls upToWait = {"Pause", "ReleaseLock", "SwapFiles", "StartNew", "WaitConfirmed", "Kill", "Wait"};
    // For example, after({"RestoreOld"}) yields the seven shared steps followed by "RestoreOld".
    auto after = [&](Calls tail) {
        Calls c = upToWait;
        c.insert(c.end(), tail.begin(), tail.end());
        return c;
    };
    // Message expected when the new version is not confirmed and RestoreOld fails; it ends with
    // the failing step's own error text.
    const std::string notBack = "la versión nueva no arrancó bien y no se pudo volver a la anterior: falla RestoreOld";
    const Case cases[] = {
        {"confirmed", {}, true, true,
         {"Pause", "ReleaseLock", "SwapFiles", "StartNew", "WaitConfirmed", "ExitOld"}, "", None},
        {"pause fails", {"Pause"}, true, true, {"Pause"}, "no se pudo pausar la impresión: falla Pause"},
        {"release fails", {"ReleaseLock"}, true, true, {"Pause", "ReleaseLock", "Resume"},
         "no se pudo soltar el candado: falla ReleaseLock"},
        {"swap fails", {"SwapFiles"}, true, true, {"Pause", "ReleaseLock", "SwapFiles", "ReacquireLock", "Resume"},
         "falla SwapFiles"},
        {"start fails", {"StartNew"}, true, true,
         {"Pause", "ReleaseLock", "SwapFiles", "StartNew", "RestoreOld", "ReacquireLock", "Resume", "MarkFailed"},
         "la versión nueva no arrancó: falla StartNew"},
        {"not confirmed", {}, false, true, after({"RestoreOld", "ReacquireLock", "Resume", "MarkFailed"}),
         ErrNewVersionFailed.message(), Failed},
        // Results of these steps are not looked at.
        {"not confirmed, kill fails", {"Kill"}, false, true,
         after({"RestoreOld", "ReacquireLock", "Resume", "MarkFailed"}), ErrNewVersionFailed.message(), Failed},
        // The rollback fails: never "se volvió a la anterior".
        {"not confirmed, restore fails", {"RestoreOld"}, false, true,
         after({"RestoreOld", "Log: no se pudo volver a la versión anterior: falla RestoreOld", "ReacquireLock",
                "Resume", "MarkFailed"}),
         notBack, RolledBackFailed},
        {"not confirmed, restore fails, no log", {"RestoreOld"}, false, false,
         after({"RestoreOld", "ReacquireLock", "Resume", "MarkFailed"}), notBack, RolledBackFailed},
        {"start fails, restore fails", {"StartNew", "RestoreOld"}, true, false,
         {"Pause", "ReleaseLock", "SwapFiles", "StartNew", "RestoreOld", "ReacquireLock", "Resume", "MarkFailed"},
         "la versión nueva no arrancó (falla StartNew) y no se pudo volver a la anterior: falla RestoreOld",
         RolledBackFailed},
        // The lock is another copy's: no printing beside it; this copy stands down last.
        {"not confirmed, reacquire fails", {"ReacquireLock"}, false, true,
         after({"RestoreOld", "ReacquireLock", "MarkFailed", "StandDown"}), ErrNewVersionFailed.message(), Failed},
        {"swap fails, reacquire fails", {"SwapFiles", "ReacquireLock"}, true, true,
         {"Pause", "ReleaseLock", "SwapFiles", "ReacquireLock", "StandDown"}, "falla SwapFiles"},
        {"start fails, reacquire fails", {"StartNew", "ReacquireLock"}, true, true,
         {"Pause", "ReleaseLock", "SwapFiles", "StartNew", "RestoreOld", "ReacquireLock", "MarkFailed", "StandDown"},
         "la versión nueva no arrancó: falla StartNew"},
        {"not confirmed, restore and reacquire fail", {"RestoreOld", "ReacquireLock"}, false, false,
         after({"RestoreOld", "ReacquireLock", "MarkFailed", "StandDown"}), notBack, RolledBackFailed},
    };
    // A fresh FakeSteps for each row, so calls and failures never carry over from one row to the
    // next.
    for (const auto& c : cases) {
        FakeSteps f;
        f.failAt = c.failAt;
        f.confirmed = c.confirmed;
        f.withLog = c.withLog;
        auto r = Apply(std::chrono::seconds(90), f);
        EXPECT_EQ(f.calls, c.want) << c.name;
        if (c.err.empty()) {
            EXPECT_TRUE(r) << c.name;
            // The wait limit is checked only on success.
            EXPECT_EQ(f.waited, std::chrono::seconds(90));
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.err) << c.name;
            // The two checks follow from one Kind, so an error must match exactly one sentinel or
            // neither, never both.
            EXPECT_EQ(base::is(r.error(), ErrNewVersionFailed), c.kind == Failed) << c.name;
            EXPECT_EQ(base::is(r.error(), ErrRollbackFailed), c.kind == RolledBackFailed) << c.name;
        }
    }
}

TEST(Apply, PauseErrorStaysReachable) {
    const base::Error shuttingDown("el agente se está cerrando; la actualización queda para el próximo arranque");
    FakeSteps f;
    f.pauseErr = shuttingDown;
    auto r = Apply(std::chrono::seconds(90), f);
    ASSERT_FALSE(r);
    // base::is must still find the given error in the result, so Apply passes Pause's error on
    // without replacing it.
    EXPECT_TRUE(base::is(r.error(), shuttingDown));
    // pauseErr skips step, so an empty list shows that Apply called nothing at all after the
    // failed Pause, not even Resume.
    EXPECT_TRUE(f.calls.empty());
}

}  // namespace
}  // namespace velmora::update
