// In-process costs of the print loop: the journal's three changes per job, the
// loop's own work per job with a server and a spooler that answer at once, and
// one empty poll cycle with and without a watchdog.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/loop.h"
#include "base/base64.h"
#include "base/format.h"
#include "flushes.h"

namespace {

using namespace velmora;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::shared_ptr<journal::Journal> openJournal(const std::string& path) {
    auto j = journal::Open(path);
    if (!j) return nullptr;
    return std::shared_ptr<journal::Journal>(std::move(*j));
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A ticket of about the size a kitchen order has.
std::string ticket(int n) {
    std::string t = base::textf("\x1b@\x1b" "a\x01" "COCINA %d\n", n);
    while (t.size() < 600) t += "2 x Milanesa napolitana con papas fritas\n";
    return t + "\x1dV";
}

// Begin, handed and drop of one job each iteration: what every job costs the
// journal. Compaction (every 500 superseded lines) is counted on its own.
void BM_JournalPerJob(benchmark::State& state) {
    TempDir dir;
    const std::string path = dir.path() + "/jobs.journal";
    auto j = openJournal(path);
    if (!j) {
        state.SkipWithError("no se pudo abrir el diario");
        return;
    }
    const uint64_t before = bench::flushCount();
    int64_t jobs = 0, compactions = 0;
    ino_t inode = inodeOf(path);
    for (auto _ : state) {
        const std::string id = base::textf("%d", 10000000 + jobs);
        if (!j->Begin(id) || !j->MarkHandedToSpooler(id) || !j->Drop(id)) {
            state.SkipWithError("el diario falló");
            return;
        }
        ++jobs;
        if (ino_t now = inodeOf(path); now != inode) {
            ++compactions;
            inode = now;
        }
    }
    const double flushes = static_cast<double>(bench::flushCount() - before);
    state.SetItemsProcessed(jobs);
    state.counters["flushes_per_change"] = flushes / static_cast<double>(3 * jobs);
    // A compaction flushes the new file and its folder.
    state.counters["flushes_per_append"] = (flushes - 2.0 * static_cast<double>(compactions)) / static_cast<double>(3 * jobs);
    state.counters["compactions"] = static_cast<double>(compactions);
}
BENCHMARK(BM_JournalPerJob)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Opening a journal of 100,000 lines (a long run without compaction: begin,
// handed and drop of 33,333 jobs and one job left live): the replay at start.
void BM_JournalReplay100k(benchmark::State& state) {
    TempDir dir;
    const std::string path = dir.path() + "/jobs.journal";
    {
        std::string text;
        int lines = 0;
        for (int n = 0; lines < 100000; ++n) {
            for (const char* op : {"begin", "handed", "drop"}) {
                if (lines == 100000) break;
                text += base::textf("{\"jobId\":\"%d\",\"op\":\"%s\"}\n", 10000000 + n, op);
                ++lines;
            }
        }
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
            state.SkipWithError("no se pudo escribir el diario");
            return;
        }
    }
    for (auto _ : state) {
        auto j = journal::Open(path);
        if (!j || (*j)->Unreported()->size() != 1) {
            state.SkipWithError("el diario no se abrió como se esperaba");
            return;
        }
    }
}
BENCHMARK(BM_JournalReplay100k)->UseRealTime()->Unit(benchmark::kMillisecond);

class NullSink : public base::LogSink {
public:
    void write(std::string_view) override {}
};

class NullBackend : public printing::Backend, public printing::NamedPrinter {
public:
    base::Result<void> Print(std::string_view, std::string_view) override { return {}; }
    base::Result<void> PrintNamed(std::string_view, std::string_view, std::string_view) override { return {}; }
    base::Result<std::vector<std::string>> Queues() override { return std::vector<std::string>{"Barra", "Cocina"}; }
};

class NullWatch : public agent::Watchdog {
public:
    void Track(std::string_view, std::string_view, std::string_view) override {}
    void Forget(std::string_view) override {}
    std::vector<api::QueueHealth> Health() const override { return {{"Cocina", "ok", "", ""}}; }
    void OnChange(std::function<void()>) override {}
};

// Hands out `total` jobs, `perAnswer` at a time, then answers empty `cycles`
// times, then ends the loop once every result was carried.
class BenchPoller : public agent::Poller {
public:
    BenchPoller(std::stop_source stop, const std::vector<api::Job>& jobs, size_t perAnswer, int64_t cycles)
        : stop_(std::move(stop)), jobs_(jobs), perAnswer_(perAnswer), cycles_(cycles) {}

    base::Result<api::PollResponse> Poll(std::stop_token, const api::PollRequest& req) override {
        api::PollResponse resp;
        resp.LongPoll = true;
        if (next_ < jobs_.size()) {
            const size_t n = std::min(perAnswer_, jobs_.size() - next_);
            resp.Jobs.assign(jobs_.begin() + static_cast<ptrdiff_t>(next_), jobs_.begin() + static_cast<ptrdiff_t>(next_ + n));
            next_ += n;
            return resp;
        }
        if (cycles_-- > 0 || !req.Results.empty()) return resp;
        stop_.request_stop();
        return base::fail(base::Error("fin"));
    }

private:
    std::stop_source stop_;
    const std::vector<api::Job>& jobs_;
    size_t perAnswer_;
    size_t next_ = 0;
    int64_t cycles_;
};

// The pauses between polls (the floor after an empty answer that came back at
// once) are waiting, not the loop's own work: this clock skips them.
class NoWaitClock final : public base::Clock {
public:
    base::SteadyClock::time_point now() const override { return base::SteadyClock::now(); }
    std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
    bool waitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, base::SteadyClock::time_point,
                   const std::function<bool()>& pred) const override {
        return pred();
    }
};

agent::Deps benchDeps(std::shared_ptr<journal::Journal> j, std::shared_ptr<agent::Poller> p) {
    agent::Deps d;
    d.Client = std::move(p);
    d.Backend = std::make_shared<NullBackend>();
    d.Journal = std::move(j);
    d.Version = "0.3.0";
    d.LongPollWait = std::chrono::seconds(20);
    d.Logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{std::make_shared<NullSink>()});
    d.Clock = std::make_shared<NoWaitClock>();
    return d;
}

// The loop's whole work per job (journal, decode, print call, report) with a
// server and a spooler that cost nothing; range(0) jobs per answer.
void BM_LoopPerJob(benchmark::State& state) {
    TempDir dir;
    auto j = openJournal(dir.path() + "/jobs.journal");
    constexpr int kJobs = 100;
    int64_t done = 0, serial = 0;
    const uint64_t before = bench::flushCount();
    for (auto _ : state) {
        std::vector<api::Job> jobs;
        for (int i = 0; i < kJobs; ++i, ++serial) {
            jobs.push_back(api::Job{base::textf("%d", 10000000 + serial), "comanda", "Cocina",
                                    base::base64Encode(ticket(static_cast<int>(serial)))});
        }
        std::stop_source stop;
        auto d = benchDeps(j, std::make_shared<BenchPoller>(stop, jobs, static_cast<size_t>(state.range(0)), 0));
        if (!agent::Run(stop.get_token(), d)) {
            state.SkipWithError("el bucle falló");
            return;
        }
        done += kJobs;
    }
    state.SetItemsProcessed(done);
    state.counters["flushes_per_job"] = static_cast<double>(bench::flushCount() - before) / static_cast<double>(done);
}
BENCHMARK(BM_LoopPerJob)->Arg(1)->Arg(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One poll cycle with nothing to print: queues, request, and with range(0) a
// watchdog whose change signal is watched during the poll.
void BM_EmptyCycle(benchmark::State& state) {
    TempDir dir;
    auto j = openJournal(dir.path() + "/jobs.journal");
    constexpr int64_t kCycles = 1000;
    static const std::vector<api::Job> none;
    int64_t done = 0;
    for (auto _ : state) {
        std::stop_source stop;
        auto d = benchDeps(j, std::make_shared<BenchPoller>(stop, none, 1, kCycles));
        if (state.range(0) != 0) d.Watch = std::make_shared<NullWatch>();
        if (!agent::Run(stop.get_token(), d)) {
            state.SkipWithError("el bucle falló");
            return;
        }
        done += kCycles;
    }
    state.SetItemsProcessed(done);
}
BENCHMARK(BM_EmptyCycle)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
