// The CUPS backend's own behaviour: the status mapping, and jobs held in a
// stopped queue, listed and cancelled.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "printing/backend.h"
#include "printing/cups.h"
#include "printing/testenv.h"

namespace velmora::printing {
namespace {

using V = std::vector<std::string>;

// Read from the cases: the job's own state gives Paused, Printing or Error, and pending gives
// nothing. A stopped printer or a printer-stopped job reason adds Offline. The printer's paper and
// offline reasons count only for a processing or stopped job, and warnings map to nothing.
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

// Stopped alone maps to Paused, with or without the paused reason. Jam, door, offline and paper
// reasons add their bits, and low or warning reasons add none.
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
    // Points libcups at a socket path in an empty directory, so no server answers.
    testutil::setEnv("CUPS_SERVER", dir.path() + "/cups.sock");
    // libcups reads CUPS_SERVER once per thread.
    std::thread([&] {
        auto backend = systemBackend();
        auto queues = backend->Queues();
        ASSERT_FALSE(queues);
        EXPECT_EQ(queues.error().message().rfind("no se pudieron leer las impresoras instaladas: ", 0), 0u)
            << queues.error().message();
        // The print fails at open, with the open-failure prefix.
        auto printed = PrintAs(*backend, "Cocina", "Velmora 0123abcd", "x");
        ASSERT_FALSE(printed);
        EXPECT_EQ(printed.error().message().rfind("no se pudo abrir la impresora \"Cocina\": ", 0), 0u)
            << printed.error().message();
    }).join();
}

// Sockets this process has open.
int openSockets() {
    int n = 0;
    std::error_code ec;
    // Counts entries of /proc/self/fd whose link reads socket:. The error_code forms never throw,
    // and a link that cannot be read gives an empty path and is not counted.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkEc;
        if (std::filesystem::read_symlink(e.path(), linkEc).string().starts_with("socket:")) n++;
    }
    return n;
}

// A job or a look at a queue reuses the queue's one connection; a restart of
// the server between two of them opens it again; the backend closes it when it
// goes.
TEST(CupsBackendConnections, OnePerQueueKeptAndReopenedAfterAServerRestart) {
    auto env = testenv::PrinterEnv::fromEnvironment();
    if (!env) GTEST_SKIP() << "no printing test environment (scripts/testenv; CTest starts it)";
    // Sockets open before the backend exists, so the later counts show only its own.
    const int before = openSockets();
    {
        auto backend = systemBackend();
        auto* named = dynamic_cast<NamedPrinter*>(backend.get());
        auto* inspector = dynamic_cast<Inspector*>(backend.get());
        // Output offset taken before printing, so waitOutput reads only this test's bytes.
        const size_t from = env->outputSize("Cocina");
        ASSERT_TRUE(named->PrintNamed("Cocina", "Velmora 0123abcd", "uno\n"));
        // The first job opened one connection; the second job and the jobs listing reuse it.
        EXPECT_EQ(openSockets(), before + 1);
        ASSERT_TRUE(named->PrintNamed("Cocina", "Velmora 0123abcd", "dos\n"));
        ASSERT_TRUE(inspector->QueueJobs("Cocina"));
        EXPECT_EQ(openSockets(), before + 1) << "the same connection";

        // The print after the restart must succeed without the caller doing anything to reconnect.
        ASSERT_TRUE(env->restartServer());
        auto printed = named->PrintNamed("Cocina", "Velmora 0123abcd", "tres\n");
        ASSERT_TRUE(printed) << printed.error().message();
        // 13 bytes is uno\n, dos\n and tres\n (4 + 4 + 5). Every job printed, the last one after
        // the restart.
        EXPECT_EQ(env->waitOutput("Cocina", from, 13), "uno\ndos\ntres\n");

        ASSERT_TRUE(env->restartServer());
        auto status = inspector->PrinterStatus("Cocina");
        ASSERT_TRUE(status) << status.error().message();
        auto jobs = inspector->QueueJobs("Barra");
        ASSERT_TRUE(jobs) << jobs.error().message();
        // After the second restart Cocina's connection is reopened and Barra gets its own, so two
        // are open.
        EXPECT_EQ(openSockets(), before + 2) << "one per queue";
    }
    // Destroying the backend at the end of the scope closed both.
    EXPECT_EQ(openSockets(), before) << "closed with the backend";
}

// The print loop, the watchdog and a test print share the backend: jobs from
// several threads on one queue all print once, beside looks at the queue.
TEST(CupsBackendConnections, SharedByThreads) {
    auto env = testenv::PrinterEnv::fromEnvironment();
    if (!env) GTEST_SKIP() << "no printing test environment (scripts/testenv; CTest starts it)";
    auto backend = systemBackend();
    auto* named = dynamic_cast<NamedPrinter*>(backend.get());
    auto* inspector = dynamic_cast<Inspector*>(backend.get());
    const size_t from = env->outputSize("Cocina");
    // The payload t*10+i stays unique because i stays below 10; for example, thread 2, job 7
    // prints 27.
    constexpr int kThreads = 3, kJobs = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kJobs; i++) {
                // Failures go into an atomic shared by the threads and are checked once all of
                // them have joined.
                if (!named->PrintNamed("Cocina", "Velmora 0123abcd", std::to_string(t * 10 + i) + "\n")) failures++;
                if (!inspector->QueueJobs("Cocina")) failures++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::string want;
    for (int t = 0; t < kThreads; t++) {
        for (int i = 0; i < kJobs; i++) want += std::to_string(t * 10 + i) + "\n";
    }
    std::string got = env->waitOutput("Cocina", from, want.size());
    // Threads interleave their jobs in any order, so both texts are split into lines and sorted
    // before comparing. Equal lists mean every job printed exactly once.
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            out.push_back(text.substr(at, nl - at));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(lines(got), lines(want));
}

// Barra is stopped for the test so that its jobs wait in the queue.
class StoppedQueue : public testing::Test {
protected:
    // A skip from SetUp still runs TearDown, where stopped_ is still false and the queue is left
    // alone.
    void SetUp() override {
        env_ = testenv::PrinterEnv::fromEnvironment();
        if (!env_) {
            GTEST_SKIP() << "no printing test environment (scripts/testenv; CTest starts it)";
        }
        ASSERT_TRUE(env_->setQueueEnabled("Barra", false));
        // Set only after the queue really was disabled, so TearDown re-enables only what SetUp
        // changed.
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

    // Returns a copy of the first job with that document name, or nothing.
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
    // Bounds for the submission time, read on either side of the two submissions.
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(named_->PrintNamed("Barra", "Velmora 0123abcd", "retenido\n"));
    // A job printed without a document name shows in the queue as Velmora, checked below.
    ASSERT_TRUE(backend_->Print("Barra", "sin nombre\n"));
    auto after = std::chrono::system_clock::now();

    auto jobs = inspector_->QueueJobs("Barra");
    ASSERT_TRUE(jobs) << jobs.error().message();
    // Found by its document name; the listing also gives its ID, owner, status and submission
    // time.
    auto ours = find(*jobs, "Velmora 0123abcd");
    ASSERT_TRUE(ours);
    EXPECT_NE(ours->ID, 0u);
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    // The owner is the effective user running the test.
    EXPECT_EQ(ours->Owner, pw->pw_name);
    // A pending job in a stopped queue maps to Offline alone, as in the cupsJobStatus cases.
    EXPECT_EQ(ours->Status, JobStatusOffline);
    EXPECT_EQ(ours->StatusText, "Printer Offline");
    // before is floored to whole seconds, so a submission time kept without fractions still
    // passes.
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
    // Only the cancelled job is gone; the unnamed one stays.
    EXPECT_FALSE(find(*again, "Velmora 0123abcd"));
    EXPECT_TRUE(find(*again, "Velmora"));

    // Cancelling the same ID again fails, and the message names the job and the queue.
    auto twice = inspector_->DeleteJob("Barra", ours->ID);
    ASSERT_FALSE(twice);
    const std::string prefix = "no se pudo borrar el trabajo " + std::to_string(ours->ID) + " de \"Barra\": ";
    EXPECT_EQ(twice.error().message().rfind(prefix, 0), 0u) << twice.error().message();

    auto printer = inspector_->PrinterStatus("Barra");
    ASSERT_TRUE(printer) << printer.error().message();
    // While stopped the queue reads Paused; once enabled it reads 0.
    EXPECT_EQ(*printer, PrinterStatusPaused);

    // Started again, the queue prints what is left and never the cancelled job.
    size_t from = env_->outputSize("Barra");
    ASSERT_TRUE(env_->setQueueEnabled("Barra", true));
    // Cleared right after re-enabling, so TearDown does not enable the queue a second time.
    stopped_ = false;
    printer = inspector_->PrinterStatus("Barra");
    ASSERT_TRUE(printer) << printer.error().message();
    EXPECT_EQ(*printer, 0u);
    auto missing = inspector_->PrinterStatus("NoExiste");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("no se pudo abrir la impresora \"NoExiste\": ", 0), 0u)
        << missing.error().message();
    // 11 bytes is sin nombre\n: only the job left in the queue printed.
    EXPECT_EQ(env_->waitOutput("Barra", from, 11), "sin nombre\n");
    ASSERT_TRUE(named_->PrintNamed("Barra", "Velmora 0123abcd", "despues\n"));
    // 19 = 11 + 8 for despues\n, both counted from the same offset.
    EXPECT_EQ(env_->waitOutput("Barra", from, 19), "sin nombre\ndespues\n");
}


// A queue that refuses jobs: the job was never started, as the error says.
TEST_F(StoppedQueue, ARejectingQueueFailsToStartTheJob) {
    // cupsreject makes Barra refuse new jobs. cupsaccept runs before any assertion, so a failure
    // below does not leave it refusing.
    ASSERT_EQ(std::system("cupsreject Barra"), 0);
    auto printed = named_->PrintNamed("Barra", "Velmora 0123abcd", "rechazado\n");
    EXPECT_EQ(std::system("cupsaccept Barra"), 0);
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().message().rfind("no se pudo iniciar el trabajo en \"Barra\": ", 0), 0u)
        << printed.error().message();
}

// A document name no earlier run of the tests used.
std::string freshDocument() {
    // Steady-clock ticks XORed with the shifted process ID, cut to 32 bits and printed as 8 hex
    // digits; buf holds those digits and the terminator.
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(t ^ (static_cast<long long>(getpid()) << 12)));
    return std::string("Velmora ") + buf;
}

// After a restart the agent asks whether a job it did not mark handed reached
// CUPS: a job that printed long ago is still in the history.
TEST_F(StoppedQueue, HistoryFindsAPrintedJobAndLeavesOutCancelledOnes) {
    auto* history = dynamic_cast<JobHistory*>(backend_.get());
    ASSERT_NE(history, nullptr);
    const std::string doc = freshDocument();
    // Floored to whole seconds, as the lower bound passed to FindSubmitted.
    const auto since = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const size_t from = env_->outputSize("Cocina");
    ASSERT_TRUE(named_->PrintNamed("Cocina", doc, "historia\n"));
    // 9 bytes is historia\n.
    ASSERT_EQ(env_->waitOutput("Cocina", from, 9), "historia\n");

    // Completed once the printer took it; wait for CUPS to say so.
    std::vector<QueueJob> found;
    // Polls up to 300 times at 20 ms, about six seconds, for CUPS to mark the job completed.
    for (int i = 0; i < 300; ++i) {
        auto r = history->FindSubmitted("Cocina", doc, since);
        ASSERT_TRUE(r) << r.error().message();
        found = *r;
        // The job found once and carrying the Printed bit ends the wait early.
        if (found.size() == 1 && (found[0].Status & JobStatusPrinted) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Document, doc);
    EXPECT_NE(found[0].Status & JobStatusPrinted, 0u) << "completed";
    EXPECT_GE(found[0].Submitted, since);

    // A bound five seconds past since falls after the submission, so nothing is found.
    auto later = history->FindSubmitted("Cocina", doc, since + std::chrono::seconds(5));
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->empty()) << "submitted before the time asked about";
    // The document name matches only within the queue asked about.
    auto elsewhere = history->FindSubmitted("Barra", doc, since);
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(elsewhere->empty());

    // A job cancelled in the stopped queue never prints: not found.
    ASSERT_TRUE(named_->PrintNamed("Barra", doc, "cancelado\n"));
    auto waiting = history->FindSubmitted("Barra", doc, since);
    ASSERT_TRUE(waiting);
    // A job still waiting is reported, since it may yet print.
    ASSERT_EQ(waiting->size(), 1u) << "still waiting: it may print";
    ASSERT_TRUE(inspector_->DeleteJob("Barra", (*waiting)[0].ID));
    auto cancelled = history->FindSubmitted("Barra", doc, since);
    ASSERT_TRUE(cancelled);
    // Once cancelled, the job is left out.
    EXPECT_TRUE(cancelled->empty());

    auto missing = history->FindSubmitted("NoExiste", doc, since);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("no se pudo abrir la impresora \"NoExiste\": ", 0), 0u)
        << missing.error().message();
}

// An agent killed while the bytes are on their way leaves no job behind: CUPS
// makes the job only once the whole request arrived. (With Create-Job and
// Send-Document an empty job would wait, held, for 15 minutes.)
TEST_F(StoppedQueue, KilledWhileSendingLeavesNoJob) {
    const std::string doc = freshDocument();
    // The scheduler's spool directory inside the test environment named by VELMORA_TESTENV.
    const std::filesystem::path spool = env_->var("VELMORA_TESTENV") + "/spool";
    ASSERT_TRUE(std::filesystem::is_directory(spool)) << spool;
    auto incoming = [&] {
        // The request's bytes so far, in the scheduler's request file.
        std::error_code ec;
        for (const auto& f : std::filesystem::directory_iterator(spool, ec)) {
            const std::string name = f.path().filename().string();
            // A regular file named by 8 hex digits and over 1 MiB is taken as the request on its
            // way in.
            if (name.size() == 8 && name.find_first_not_of("0123456789abcdef") == std::string::npos &&
                f.is_regular_file(ec) && f.file_size(ec) > 1024 * 1024) {
                return true;
            }
        }
        return false;
    };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child sends 256 MiB, far more than arrives before the kill. _exit skips the exit
    // handlers and destructors of the copied process.
    if (pid == 0) {
        const std::string big(256u * 1024 * 1024, 'x');
        (void)named_->PrintNamed("Barra", doc, big);
        _exit(0);
    }
    bool seen = false;
    // Polls up to 3000 times at 5 ms, about 15 seconds, for the request file to grow.
    for (int i = 0; i < 3000 && !seen; ++i) {
        seen = incoming();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    // The child is killed and reaped before any check, so a failed ASSERT never leaves it running.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(seen) << "the request never began to arrive";
    // The child died by the signal, so the upload was cut short rather than finished.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the whole document arrived before the kill";

    // The scheduler notices the closed connection at once; give it a moment.
    std::vector<QueueJob> left;
    // All twenty rounds run, about one second; left keeps only the matching jobs from the last
    // listing.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto jobs = inspector_->QueueJobs("Barra");
        ASSERT_TRUE(jobs) << jobs.error().message();
        left.clear();
        for (const auto& j : *jobs) {
            if (j.Document == doc) left.push_back(j);
        }
    }
    // Leftovers are cancelled before the expectation, so a failure does not leave a job waiting in
    // Barra.
    for (const auto& j : left) (void)inspector_->DeleteJob("Barra", j.ID);
    EXPECT_TRUE(left.empty()) << left.size() << " job(s) left without their bytes";
}

}  // namespace
}  // namespace velmora::printing
