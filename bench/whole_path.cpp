// The whole path of a job, measured side by side in one run: from the job's
// arrival at the panel stand-in to its last byte at the socket printer, through
// the print loop with long polling (real server client, journal, CUPS backend
// and watchdog), against submitting the same bytes straight to the same queue
// with `lp -o raw`. A single job (median of many) and a burst.
//
// Runs inside the printing test environment, which provides CUPS_SERVER and the
// printers' output files:
//   scripts/testenv run build/release/bench/velmora_bench_path [--samples N] [--burst N] [--rounds N]
//   scripts/testenv run build/release/bench/velmora_bench_path --profile N
// --profile takes N single jobs through the agent alone and prints where the
// time goes between the job's arrival and its last byte at the printer: the
// answer on the poll's socket, its reading (JSON, the loop's wake-up), the
// journal's flushed "begin", the decoding and the hand-over to CUPS step by
// step, and the spooler's own way to the printer (see stamps.cpp).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/loop.h"
#include "base/format.h"
#include "base/log.h"
#include "base/scheduler.h"
#include "flushes.h"
#include "sim.h"
#include "stamps.h"
#ifdef VELMORA_BENCH_WATCHDOG
#include "watchdog/watchdog.h"
#endif

extern char** environ;

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "velmora_bench_path: %s\n", why.c_str());
    std::exit(1);
}

// Wakes on every write to a printer's output file.
class Printer {
public:
    explicit Printer(std::string path) : path_(std::move(path)) {
        fd_ = inotify_init1(IN_CLOEXEC);
        if (fd_ < 0 || inotify_add_watch(fd_, path_.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
            die("no se puede vigilar " + path_);
        }
    }
    ~Printer() { ::close(fd_); }

    size_t size() const {
        struct stat st {};
        return ::stat(path_.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }

    // Waits until the file holds at least n bytes; the moment it saw them.
    Clock::time_point waitSize(size_t n) const {
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        for (;;) {
            if (size() >= n) return Clock::now();
            if (Clock::now() > deadline) die("la impresora no recibió los trabajos");
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[4096];
                (void)::read(fd_, buf, sizeof buf);
            }
        }
    }

    std::string tail(size_t from) const {
        std::ifstream f(path_, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(from));
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

private:
    std::string path_;
    int fd_ = -1;
};

std::string ticket(int n) {
    std::string t = base::textf("\x1b@\x1b" "a\x01" "COCINA %d\n", n);
    while (t.size() < 600) t += "2 x Milanesa napolitana con papas fritas\n";
    return t + "\x1dV";
}

pid_t spawnLp(const std::string& queue, const std::string& file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"lp", "-d", queue, "-o", "raw", file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "lp", &fa, nullptr, argv.data(), environ) != 0) die("no se pudo ejecutar lp");
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("lp falló");
}

struct Stats {
    double median, p90, min, max;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
    double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return {med, at(0.9), v.front(), v.back()};
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// The server client, noting the answer's bytes on the poll's socket and the
// moment the answer is read (the HTTP exchange ended, the JSON decoded).
class StampedPoller final : public agent::Poller {
public:
    explicit StampedPoller(std::shared_ptr<agent::Poller> inner) : inner_(std::move(inner)) {}
    base::Result<api::PollResponse> Poll(std::stop_token stop, const api::PollRequest& req) override {
        bench::stampPoll = true;
        auto r = inner_->Poll(std::move(stop), req);
        bench::stampPoll = false;
        bench::stamp("poll answer read");
        return r;
    }

private:
    std::shared_ptr<agent::Poller> inner_;
};

// The spooler, noting when a job is handed to it and when it took it.
class StampedBackend final : public printing::Backend, public printing::NamedPrinter {
public:
    explicit StampedBackend(std::shared_ptr<printing::Backend> inner) : inner_(std::move(inner)) {}
    base::Result<void> Print(std::string_view queue, std::string_view data) override {
        return PrintNamed(queue, printing::kDefaultDocumentName, data);
    }
    base::Result<void> PrintNamed(std::string_view queue, std::string_view document,
                                  std::string_view data) override {
        bench::stamp("print called");
        bench::stampPrint = true;
        auto r = printing::PrintAs(*inner_, queue, document, data);
        bench::stampPrint = false;
        bench::stamp("print returned");
        return r;
    }
    base::Result<std::vector<std::string>> Queues() override { return inner_->Queues(); }

private:
    std::shared_ptr<printing::Backend> inner_;
};

// One sample's stamps as named moments, in ms after the job's arrival: of
// names seen more than once (a libcups call made inside another, a second
// flush), which occurrence counts.
struct Timeline {
    std::vector<std::pair<std::string, double>> points;
};

double at(const std::vector<bench::Stamp>& st, Clock::time_point t0, std::string_view what, bool last,
          Clock::time_point notBefore = {}) {
    double found = -1;
    for (const auto& s : st) {
        if (what != s.what || s.at < notBefore) continue;
        found = Ms(s.at - t0).count();
        if (!last) break;
    }
    return found;
}
}  // namespace

int main(int argc, char** argv) {
    int samples = 50, burst = 200, rounds = 3, profile = 0;
    std::string queue = "Cocina";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--samples") samples = std::atoi(argv[i + 1]);
        else if (a == "--burst") burst = std::atoi(argv[i + 1]);
        else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        else if (a == "--queue") queue = argv[i + 1];
        else if (a == "--profile") profile = std::atoi(argv[i + 1]);
        else die("opción desconocida " + a);
    }
    const char* out = std::getenv(("VELMORA_PRINTER_" + queue).c_str());
    if (!out || !std::getenv("CUPS_SERVER")) die("corré dentro de scripts/testenv run");
    Printer printer(out);

    const std::string tmp = [] {
        std::string t = (std::filesystem::temp_directory_path() / "velmora-path-XXXXXX").string();
        if (!::mkdtemp(t.data())) die("sin carpeta temporal");
        return t;
    }();

    panelsim::Options opts;
    opts.port = 0;
    opts.record = tmp + "/record.jsonl";
    panelsim::PanelSim sim(opts);
    std::string why;
    if (!sim.start(&why)) die(why);
    auto paired = api::New(sim.url(), "").Pair({}, base::SteadyClock::now() + std::chrono::seconds(30), sim.firstCode(),
                                               "bench", "linux/amd64", "0.3.0");
    if (!paired) die(paired.error().message());

    auto logSink = base::FileSink::open(tmp + "/agent.log");
    if (!logSink) die("sin log");
    auto logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{*logSink});
    auto jr = journal::Open(tmp + "/jobs.journal");
    if (!jr) die(jr.error().message());

    agent::Deps d;
    d.Client = agent::clientPoller(api::New(sim.url(), paired->AgentToken));
    d.Backend = printing::systemBackend();
    auto watched = d.Backend;
    if (profile > 0) {
        d.Client = std::make_shared<StampedPoller>(d.Client);
        d.Backend = std::make_shared<StampedBackend>(d.Backend);
    }
    d.Journal = std::shared_ptr<journal::Journal>(std::move(*jr));
    d.Version = "0.3.0";
    d.LongPollWait = std::chrono::seconds(20);
    d.Logger = logger;
    std::stop_source stop;
    base::Scheduler::Handle watchdogTask;
#ifdef VELMORA_BENCH_WATCHDOG
    auto wd = watchdog::New(watched, logger);
    d.Watch = agent::watchOf(wd);
    watchdogTask = wd->Start(base::processScheduler());
#endif
    std::thread loop([d, c = stop.get_token()] {
        if (auto r = agent::Run(c, d); !r) die(r.error().message());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first poll is held

    int serial = 0;
    uint64_t agentJobs = 0, agentFlushes = 0;
    auto agentSend = [&](const std::vector<std::string>& data) {
        size_t total = 0;
        for (const auto& b : data) total += b.size();
        const size_t from = printer.size();
        const uint64_t f0 = bench::flushCount();
        const auto t0 = Clock::now();
        for (const auto& b : data) sim.addJob(queue, b);
        const auto t1 = printer.waitSize(from + total);
        std::string want;
        for (const auto& b : data) want += b;
        if (printer.tail(from) != want) die("la impresora recibió otros bytes por el agente");
        settle();  // the result goes out and is acknowledged
        agentJobs += data.size();
        agentFlushes += bench::flushCount() - f0;
        return Ms(t1 - t0).count();
    };
    auto lpSend = [&](const std::vector<std::string>& data) {
        std::vector<std::string> files;
        size_t total = 0;
        for (const auto& b : data) {
            files.push_back(base::textf("%s/lp-%d.bin", tmp, ++serial));
            std::ofstream(files.back(), std::ios::binary) << b;
            total += b.size();
        }
        const size_t from = printer.size();
        const auto t0 = Clock::now();
        if (files.size() == 1) {
            pid_t pid = spawnLp(queue, files[0]);
            const auto t1 = printer.waitSize(from + total);
            reap(pid);
            if (printer.tail(from) != data[0]) die("la impresora recibió otros bytes por lp");
            settle();
            return Ms(t1 - t0).count();
        }
        // A burst is submitted the way a script would: one lp after the other.
        for (const auto& f : files) reap(spawnLp(queue, f));
        const auto t1 = printer.waitSize(from + total);
        settle();
        return Ms(t1 - t0).count();
    };

    if (profile > 0) {
        // Each step's end, in the order the path takes them; a step's time is
        // from the previous end to its own.
        struct Step {
            const char* label;
            std::vector<double> ends, spans;
        };
        std::vector<Step> steps = {
            {"answer's first byte on the poll socket (stand-in writes, kernel)", {}, {}},
            {"answer's last byte read (HTTP)", {}, {}},
            {"answer decoded (JSON), Poll returns", {}, {}},
            {"loop awake; the results this poll acknowledged dropped from the journal (fsync)", {}, {}},
            {"journal \"begin\" written and flushed (fsync)", {}, {}},
            {"payload decoded (base64), watchdog told, spooler called", {}, {}},
            {"connected to CUPS", {}, {}},
            {"queue checked (Get-Printer-Attributes)", {}, {}},
            {"Print-Job request sent (headers)", {}, {}},
            {"ticket bytes written", {}, {}},
            {"CUPS answered: job made", {}, {}},
            {"connection closed, spooler call returns", {}, {}},
            {"last byte at the printer (CUPS scheduler, socket backend)", {}, {}},
        };
        for (int i = 0; i < profile + 1; ++i) {
            const std::string data = ticket(++serial);
            const size_t from = printer.size();
            bench::stampsArm();
            const auto t0 = Clock::now();
            sim.addJob(queue, data);
            const auto t1 = printer.waitSize(from + data.size());
            settle();
            const auto st = bench::stampsTake();
            if (i == 0) continue;  // warm-up
            if (i == profile) {
                std::printf("the last sample's stamps (ms after arrival):");
                for (const auto& s : st) std::printf(" %s %.2f;", s.what, Ms(s.at - t0).count());
                std::printf(" printer %.2f\n", Ms(t1 - t0).count());
            }
            // The flushes before the hand-over: the last is the "begin"; one
            // before it drops the results the answer acknowledged (the previous
            // job's, carried by the poll that waited for this one).
            const double printCalled = at(st, t0, "print called", false);
            std::vector<double> flushes;
            for (const auto& s : st) {
                const double m = Ms(s.at - t0).count();
                if (std::string_view(s.what) == "flush end" && m <= printCalled) flushes.push_back(m);
            }
            std::vector<double> ends = {
                at(st, t0, "recv", false),
                -1,
                at(st, t0, "poll answer read", false),
                flushes.size() >= 2 ? flushes[flushes.size() - 2] : -1,
                flushes.empty() ? -1 : flushes.back(),
                printCalled,
                at(st, t0, "cups connected", true),
                at(st, t0, "printer state read", true),
                at(st, t0, "Print-Job sent", true),
                at(st, t0, "bytes written", true),
                at(st, t0, "job made (answer read)", true),
                at(st, t0, "print returned", false),
                Ms(t1 - t0).count(),
            };
            // The last byte read before Poll returned.
            const double pollEnd = ends[2];
            for (const auto& s : st) {
                const double m = Ms(s.at - t0).count();
                if (std::string_view(s.what) == "recv" && m <= pollEnd) ends[1] = m;
            }
            double prev = 0;
            for (size_t k = 0; k < steps.size(); ++k) {
                if (ends[k] < 0) continue;  // not seen: folded into the next step
                steps[k].ends.push_back(ends[k]);
                steps[k].spans.push_back(ends[k] - prev);
                prev = ends[k];
            }
        }
        stop.request_stop();
        loop.join();
        watchdogTask.cancel();
        sim.stop();
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
        std::printf("one job of %zu bytes through the agent, arrival at the stand-in -> last byte at \"%s\", %d samples\n",
                    ticket(0).size(), queue.c_str(), profile);
        std::printf("%-84s %12s %12s\n", "step (ends when ...)", "median ms", "ends at ms");
        for (const auto& s : steps) {
            if (s.spans.empty()) continue;
            std::printf("%-84s %12.2f %12.2f\n", s.label, stats(s.spans).median, stats(s.ends).median);
        }
        return 0;
    }

    // Warm both paths once.
    agentSend({ticket(++serial)});
    lpSend({ticket(++serial)});
    agentJobs = agentFlushes = 0;

    std::vector<double> agentSingle, lpSingle;
    for (int i = 0; i < samples; ++i) {
        // Alternate which path goes first.
        if (i % 2 == 0) {
            agentSingle.push_back(agentSend({ticket(++serial)}));
            lpSingle.push_back(lpSend({ticket(++serial)}));
        } else {
            lpSingle.push_back(lpSend({ticket(++serial)}));
            agentSingle.push_back(agentSend({ticket(++serial)}));
        }
    }
    const double flushesPerJob = static_cast<double>(agentFlushes) / static_cast<double>(agentJobs);

    std::vector<double> agentBurst, lpBurst;
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::string> a, b;
        for (int i = 0; i < burst; ++i) a.push_back(ticket(++serial));
        for (int i = 0; i < burst; ++i) b.push_back(ticket(++serial));
        if (r % 2 == 0) {
            agentBurst.push_back(agentSend(a));
            lpBurst.push_back(lpSend(b));
        } else {
            lpBurst.push_back(lpSend(b));
            agentBurst.push_back(agentSend(a));
        }
    }

    stop.request_stop();
    loop.join();
    watchdogTask.cancel();
    sim.stop();
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);

    const Stats as = stats(agentSingle), ls = stats(lpSingle), ab = stats(agentBurst), lb = stats(lpBurst);
    std::printf("job arrival -> last byte at the printer \"%s\", %d single jobs, %d bursts of %d\n", queue.c_str(),
                samples, rounds, burst);
    std::printf("%-26s %10s %10s %10s %10s\n", "", "median ms", "p90 ms", "min ms", "max ms");
    std::printf("%-26s %10.2f %10.2f %10.2f %10.2f\n", "single, agent", as.median, as.p90, as.min, as.max);
    std::printf("%-26s %10.2f %10.2f %10.2f %10.2f\n", "single, lp -o raw", ls.median, ls.p90, ls.min, ls.max);
    std::printf("%-26s %10.2f %10.2f %10.2f %10.2f\n", "burst, agent", ab.median, ab.p90, ab.min, ab.max);
    std::printf("%-26s %10.2f %10.2f %10.2f %10.2f\n", "burst, lp -o raw", lb.median, lb.p90, lb.min, lb.max);
    std::printf("ratio single (agent / lp): %.2f   (target <= 1.20)\n", as.median / ls.median);
    std::printf("ratio burst  (agent / lp): %.2f   (target <= 1.50)\n", ab.median / lb.median);
    std::printf("journal flushes per job: %.2f (begin, handed, drop: 3 changes)\n", flushesPerJob);
    return 0;
}
