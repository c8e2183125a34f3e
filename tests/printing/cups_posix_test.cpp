// The CUPS backend's own behaviour: the status mapping, and jobs held in a
// stopped queue, listed and cancelled.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "printing/backend.h"
#include "printing/cups.h"
#include "printing/testenv.h"

namespace velmora::printing {
namespace {

using V = std::vector<std::string>;

TEST(CupsJobStatus, MapsStatesAndReasonsToSpoolerBits) {
    struct Case {
        const char* what;
        int job;
        V jobReasons;
        int printer;
        V printerReasons;
        uint32_t want;
    };
    const Case cases[] = {
        {"waiting its turn", kIppJobPending, {"none"}, kIppPrinterProcessing, {"none"}, 0},
        {"held", kIppJobHeld, {"job-hold-until-specified"}, kIppPrinterIdle, {"none"}, JobStatusPaused},
        {"printing", kIppJobProcessing, {"job-printing"}, kIppPrinterProcessing, {"none"}, JobStatusPrinting},
        {"stopped job", kIppJobStopped, {}, kIppPrinterProcessing, {}, JobStatusError},
        {"queue disabled", kIppJobPending, {"printer-stopped"}, kIppPrinterStopped, {"paused"},
         JobStatusOffline},
        {"queue disabled, held job", kIppJobHeld, {}, kIppPrinterStopped, {}, JobStatusPaused | JobStatusOffline},
        {"reason alone", kIppJobPending, {"printer-stopped"}, kIppPrinterIdle, {}, JobStatusOffline},
        {"out of paper", kIppJobProcessing, {}, kIppPrinterProcessing, {"media-empty-error"},
         JobStatusPrinting | JobStatusPaperOut},
        {"paper needed", kIppJobStopped, {}, kIppPrinterStopped, {"media-needed"},
         JobStatusError | JobStatusOffline | JobStatusPaperOut},
        {"printer offline", kIppJobProcessing, {}, kIppPrinterProcessing, {"offline-report"},
         JobStatusPrinting | JobStatusOffline},
        // The printer's trouble belongs to the job on it, not to those waiting.
        {"waiting behind a paper-out", kIppJobPending, {}, kIppPrinterProcessing, {"media-empty-error"}, 0},
        {"unrelated reasons", kIppJobProcessing, {}, kIppPrinterProcessing, {"toner-low-warning", "media-low"},
         JobStatusPrinting},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cupsJobStatus(c.job, c.jobReasons, c.printer, c.printerReasons), c.want) << c.what;
    }
}

TEST(CupsPrinterStatus, MapsStateAndReasonsToPrinterBits) {
    struct Case {
        const char* what;
        int state;
        V reasons;
        uint32_t want;
    };
    const Case cases[] = {
        {"idle", kIppPrinterIdle, {"none"}, 0},
        {"printing", kIppPrinterProcessing, {"none"}, 0},
        {"disabled", kIppPrinterStopped, {"paused"}, PrinterStatusPaused},
        {"stopped after a failed job", kIppPrinterStopped, {}, PrinterStatusPaused},
        {"unplugged, retrying", kIppPrinterProcessing, {"offline-report"}, PrinterStatusOffline},
        {"out of paper", kIppPrinterProcessing, {"media-empty-error"}, PrinterStatusPaperOut},
        {"paper needed, stopped", kIppPrinterStopped, {"media-needed"}, PrinterStatusPaused | PrinterStatusPaperOut},
        {"jam and door", kIppPrinterProcessing, {"media-jam-error", "door-open"},
         PrinterStatusPaperJam | PrinterStatusDoorOpen},
        {"warnings that stop nothing", kIppPrinterIdle, {"toner-low-warning", "media-low-report"}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(cupsPrinterStatus(c.state, c.reasons), c.want) << c.what;
}

TEST(CupsBackend, ServerNotRunning) {
    testutil::TempDir dir;
    testutil::EnvGuard guard{"CUPS_SERVER"};
    testutil::setEnv("CUPS_SERVER", dir.path() + "/cups.sock");
    // libcups reads CUPS_SERVER once per thread.
    std::thread([&] {
        auto backend = systemBackend();
        auto queues = backend->Queues();
        ASSERT_FALSE(queues);
        EXPECT_EQ(queues.error().message().rfind("no se pudieron leer las impresoras instaladas: ", 0), 0u)
            << queues.error().message();
        auto printed = PrintAs(*backend, "Cocina", "Velmora 0123abcd", "x");
        ASSERT_FALSE(printed);
        EXPECT_EQ(printed.error().message().rfind("no se pudo abrir la impresora \"Cocina\": ", 0), 0u)
            << printed.error().message();
    }).join();
}

// Barra is stopped for the test so that its jobs wait in the queue.
class StoppedQueue : public testing::Test {
protected:
    void SetUp() override {
        env_ = testenv::PrinterEnv::fromEnvironment();
        if (!env_) {
            GTEST_SKIP() << "no printing test environment (scripts/testenv; CTest starts it)";
        }
        ASSERT_TRUE(env_->setQueueEnabled("Barra", false));
        stopped_ = true;
        backend_ = systemBackend();
        named_ = dynamic_cast<NamedPrinter*>(backend_.get());
        inspector_ = dynamic_cast<Inspector*>(backend_.get());
    }
    void TearDown() override {
        if (stopped_) {
            EXPECT_TRUE(env_->setQueueEnabled("Barra", true));
        }
    }

    std::optional<QueueJob> find(const std::vector<QueueJob>& jobs, const std::string& document) {
        for (const auto& j : jobs) {
            if (j.Document == document) return j;
        }
        return std::nullopt;
    }

    std::optional<testenv::PrinterEnv> env_;
    bool stopped_ = false;
    std::shared_ptr<Backend> backend_;
    NamedPrinter* named_ = nullptr;
    Inspector* inspector_ = nullptr;
};

TEST_F(StoppedQueue, ListsAndCancelsAWaitingJob) {
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(named_->PrintNamed("Barra", "Velmora 0123abcd", "retenido\n"));
    ASSERT_TRUE(backend_->Print("Barra", "sin nombre\n"));
    auto after = std::chrono::system_clock::now();

    auto jobs = inspector_->QueueJobs("Barra");
    ASSERT_TRUE(jobs) << jobs.error().message();
    auto ours = find(*jobs, "Velmora 0123abcd");
    ASSERT_TRUE(ours);
    EXPECT_NE(ours->ID, 0u);
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(ours->Owner, pw->pw_name);
    EXPECT_EQ(ours->Status, JobStatusOffline);
    EXPECT_EQ(ours->StatusText, "Printer Offline");
    EXPECT_GE(ours->Submitted, std::chrono::floor<std::chrono::seconds>(before));
    EXPECT_LE(ours->Submitted, after);
    auto plain = find(*jobs, "Velmora");
    ASSERT_TRUE(plain) << "the default document name";
    // Spooler order: the first job submitted comes first.
    EXPECT_LT(std::find_if(jobs->begin(), jobs->end(), [](auto& j) { return j.Document == "Velmora 0123abcd"; }),
              std::find_if(jobs->begin(), jobs->end(), [](auto& j) { return j.Document == "Velmora"; }));

    ASSERT_TRUE(inspector_->DeleteJob("Barra", ours->ID));
    auto again = inspector_->QueueJobs("Barra");
    ASSERT_TRUE(again);
    EXPECT_FALSE(find(*again, "Velmora 0123abcd"));
    EXPECT_TRUE(find(*again, "Velmora"));

    auto twice = inspector_->DeleteJob("Barra", ours->ID);
    ASSERT_FALSE(twice);
    const std::string prefix = "no se pudo borrar el trabajo " + std::to_string(ours->ID) + " de \"Barra\": ";
    EXPECT_EQ(twice.error().message().rfind(prefix, 0), 0u) << twice.error().message();

    auto printer = inspector_->PrinterStatus("Barra");
    ASSERT_TRUE(printer) << printer.error().message();
    EXPECT_EQ(*printer, PrinterStatusPaused);

    // Started again, the queue prints what is left and never the cancelled job.
    size_t from = env_->outputSize("Barra");
    ASSERT_TRUE(env_->setQueueEnabled("Barra", true));
    stopped_ = false;
    printer = inspector_->PrinterStatus("Barra");
    ASSERT_TRUE(printer) << printer.error().message();
    EXPECT_EQ(*printer, 0u);
    auto missing = inspector_->PrinterStatus("NoExiste");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("no se pudo abrir la impresora \"NoExiste\": ", 0), 0u)
        << missing.error().message();
    EXPECT_EQ(env_->waitOutput("Barra", from, 11), "sin nombre\n");
    ASSERT_TRUE(named_->PrintNamed("Barra", "Velmora 0123abcd", "despues\n"));
    EXPECT_EQ(env_->waitOutput("Barra", from, 19), "sin nombre\ndespues\n");
}

}  // namespace
}  // namespace velmora::printing
