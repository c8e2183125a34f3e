// What only the windows build shows about the spooler backend.
#include <windows.h>

#include <gtest/gtest.h>

#include "printing/backend.h"
#include "printing/testenv.h"

namespace velmora::printing {
namespace {

bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(Winspool, ListsTheJobsOfAQueue) {
    if (!testenv::PrinterEnv::fromEnvironment()) {
        GTEST_SKIP() << "no printing test environment (scripts/testenv; CTest starts it)";
    }
    auto backend = systemBackend();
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
    EXPECT_EQ(*status & (PrinterStatusPaused | PrinterStatusError), 0u) << *status;
    auto missing = inspector->PrinterStatus("NoExiste");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("no se pudo abrir la impresora \"NoExiste\": ", 0), 0u)
        << missing.error().message();
}

}  // namespace
}  // namespace velmora::printing
