// What only the windows build shows about the spooler backend.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "printing/backend.h"
#include "printing/testenv.h"

namespace velmora::printing {
namespace {

// Wine's ntdll exports wine_get_version and Windows' does not, so finding the export tells the two
// apart. GetModuleHandleW takes no reference, so nothing has to be freed.
bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(Winspool, ListsTheJobsOfAQueue) {
    if (!testenv::PrinterEnv::fromEnvironment()) {
        GTEST_SKIP() << "no printing test environment (scripts/testenv; CTest starts it)";
    }
    auto backend = systemBackend();
    // The system backend must also be an Inspector; the test fails rather than skips if it is not.
    auto* inspector = dynamic_cast<Inspector*>(backend.get());
    ASSERT_NE(inspector, nullptr);
    auto jobs = inspector->QueueJobs("Cocina");
    if (underWine()) {
        // Wine's EnumJobsW is a stub that always fails: the queue opens, its
        // listing does not.
        ASSERT_FALSE(jobs);
        EXPECT_EQ(jobs.error().message().rfind("no se pudo leer la cola de \"Cocina\": ", 0), 0u)
            << jobs.error().message();
        return;
    }
    ASSERT_TRUE(jobs) << jobs.error().message();
    // Each listed job must carry a spooler ID other than zero.
    for (const auto& j : *jobs) EXPECT_NE(j.ID, 0u);
}

TEST(Winspool, ReadsAPrintersStatus) {
    if (!testenv::PrinterEnv::fromEnvironment()) {
        GTEST_SKIP() << "no printing test environment (scripts/testenv; CTest starts it)";
    }
    auto backend = systemBackend();
    auto* inspector = dynamic_cast<Inspector*>(backend.get());
    ASSERT_NE(inspector, nullptr);
    auto status = inspector->PrinterStatus("Cocina");
    ASSERT_TRUE(status) << status.error().message();
    // The test queue is expected to be ready, neither paused nor in error.
    EXPECT_EQ(*status & (PrinterStatusPaused | PrinterStatusError), 0u) << *status;
    auto missing = inspector->PrinterStatus("NoExiste");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("no se pudo abrir la impresora \"NoExiste\": ", 0), 0u)
        << missing.error().message();
}

// A failure of the spooler never reads as a success, whether the system gave
// its code or (as Wine's EnumJobsW does) none at all.
TEST(Winspool, FailuresSayWhatFailed) {
    if (!testenv::PrinterEnv::fromEnvironment()) {
        GTEST_SKIP() << "no printing test environment (scripts/testenv; CTest starts it)";
    }
    auto backend = systemBackend();
    auto* inspector = dynamic_cast<Inspector*>(backend.get());
    auto* history = dynamic_cast<JobHistory*>(backend.get());
    ASSERT_NE(inspector, nullptr);
    ASSERT_NE(history, nullptr);
    // Turns any Result into Result<void> and keeps the error, so calls returning different types
    // fit in one array.
    auto voided = [](const auto& r) -> base::Result<void> {
        if (r) return base::ok();
        return base::fail(r.error());
    };
    struct Case {
        const char* what;
        base::Result<void> got;
        const char* prefix;
    };
    // All six calls run while the array is built, in the order listed, before any check.
    const Case cases[] = {
        {"status of a missing queue", voided(inspector->PrinterStatus("NoExiste")),
         "no se pudo abrir la impresora \"NoExiste\": "},
        {"jobs of a missing queue", voided(inspector->QueueJobs("NoExiste")),
         "no se pudo abrir la impresora \"NoExiste\": "},
        {"cancel in a missing queue", inspector->DeleteJob("NoExiste", 7),
         "no se pudo abrir \"NoExiste\" para borrar el trabajo: "},
        {"print to a missing queue", backend->Print("NoExiste", "x\n"), "no se pudo abrir la impresora \"NoExiste\": "},
        {"cancel a job that is not there", inspector->DeleteJob("Cocina", 999999),
         "no se pudo borrar el trabajo 999999 de \"Cocina\": "},
        {"the history after a restart", voided(history->FindSubmitted("Cocina", "Velmora c1b1-010", {})), nullptr},
    };
    for (const auto& c : cases) {
        // A success passes only for a case with no prefix, here the history lookup.
        if (c.got) {
            EXPECT_EQ(c.prefix, nullptr) << c.what << " succeeded";
            continue;
        }
        const std::string& text = c.got.error().message();
        if (c.prefix != nullptr) {
            EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.what << ": " << text;
        }
        // Neither the English nor the Spanish success wording may appear, as it would in a message
        // built from a system code meaning no error.
        for (const char* success : {"Success", "correctamente"}) {
            EXPECT_EQ(text.find(success), std::string::npos) << c.what << ": " << text;
        }
    }
    // Under Wine the jobs listing fails with no system code, and the message says so instead of
    // quoting one.
    if (underWine()) {
        auto jobs = inspector->QueueJobs("Cocina");
        ASSERT_FALSE(jobs);
        EXPECT_EQ(jobs.error().message(),
                  "no se pudo leer la cola de \"Cocina\": EnumJobsW falló sin que el sistema diera el motivo");
    }
}

}  // namespace
}  // namespace velmora::printing
