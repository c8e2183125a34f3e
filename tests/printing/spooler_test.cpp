// The platform's backend against the test environment's CUPS server: natively
// through libcups, in the windows build through Wine's spooler, which hands RAW
// documents to the same server. The bytes are read back at the socket printers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "printing/backend.h"
#include "printing/testenv.h"

namespace velmora::printing {
namespace {

class Spooler : public testing::Test {
protected:
    void SetUp() override {
        env_ = testenv::PrinterEnv::fromEnvironment();
        if (!env_) {
            GTEST_SKIP() << "no printing test environment (scripts/testenv; CTest starts it)";
        }
        backend_ = systemBackend();
        named_ = dynamic_cast<NamedPrinter*>(backend_.get());
        inspector_ = dynamic_cast<Inspector*>(backend_.get());
        ASSERT_NE(named_, nullptr);
        ASSERT_NE(inspector_, nullptr);
    }

    // Prints data and returns what the queue's printer received for it.
    std::string printAndReadBack(const std::string& queue, const std::string& data) {
        size_t before = env_->outputSize(queue);
        auto r = named_->PrintNamed(queue, "Velmora 0123abcd", data);
        EXPECT_TRUE(r) << r.error().message();
        if (!r) return {};
        return env_->waitOutput(queue, before, data.size());
    }

    std::optional<testenv::PrinterEnv> env_;
    std::shared_ptr<Backend> backend_;
    NamedPrinter* named_ = nullptr;
    Inspector* inspector_ = nullptr;
};

template <size_t N>
std::string bytes(const char (&s)[N]) {
    return std::string(s, N - 1);
}

// An ESC/POS ticket, then every byte value once.
std::string escposTicket() {
    std::string t = bytes("\x1b@\x1b" "a\x01" "COCINA\n\x1b" "E\x01" "Mesa 4\x1b" "E\x00\n");
    t += "2 x Milanesa napolitana\n1 x Flan con dulce de leche\n";
    t += bytes("\x1d" "V\x00");
    for (int b = 0; b < 256; b++) t.push_back(static_cast<char>(b));
    return t;
}

TEST_F(Spooler, PrintsRawBytesUntouched) {
    const std::string ticket = escposTicket();
    ASSERT_NE(ticket.find('\0'), std::string::npos);
    ASSERT_NE(ticket.find('\x1b'), std::string::npos);
    EXPECT_EQ(printAndReadBack("Cocina", ticket), ticket);
    // Each queue reaches its own printer.
    EXPECT_EQ(printAndReadBack("Barra", "\x1b@Barra\n"), "\x1b@Barra\n");
}

TEST_F(Spooler, PrintsWithoutADocumentName) {
    size_t before = env_->outputSize("Cocina");
    const std::string data = bytes("\x1b@\x00ok\n");
    auto r = backend_->Print("Cocina", data);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(env_->waitOutput("Cocina", before, data.size()), data);
}

TEST_F(Spooler, ListsTheInstalledQueues) {
    auto queues = backend_->Queues();
    ASSERT_TRUE(queues) << queues.error().message();
    for (const char* q : {"Cocina", "Barra"}) {
        EXPECT_NE(std::find(queues->begin(), queues->end(), q), queues->end()) << q;
    }
}

TEST_F(Spooler, RefusesBlankQueuesAndEmptyData) {
    struct Case {
        std::string queue, data, want;
    };
    const Case cases[] = {
        {"", "x", "el trabajo no trae cola de impresión"},
        {"   ", "x", "el trabajo no trae cola de impresión"},
        {"Cocina", "", "el trabajo no trae datos para imprimir"},
    };
    for (const auto& c : cases) {
        auto r = named_->PrintNamed(c.queue, "Velmora 0123abcd", c.data);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
        auto p = backend_->Print(c.queue, c.data);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message(), c.want);
    }
}

TEST_F(Spooler, QueueThatDoesNotExist) {
    const std::string prefix = "no se pudo abrir la impresora \"No Existe\": ";
    auto r = named_->PrintNamed("No Existe", "Velmora 0123abcd", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
    EXPECT_GT(r.error().message().size(), prefix.size());

    auto jobs = inspector_->QueueJobs("No Existe");
    ASSERT_FALSE(jobs);
    EXPECT_EQ(jobs.error().message().substr(0, prefix.size()), prefix) << jobs.error().message();

    const std::string delPrefix = "no se pudo abrir \"No Existe\" para borrar el trabajo: ";
    auto d = inspector_->DeleteJob("No Existe", 7);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message().substr(0, delPrefix.size()), delPrefix) << d.error().message();
}

TEST_F(Spooler, DeletingAJobThatIsNotThereFails) {
    const std::string prefix = "no se pudo borrar el trabajo 987654 de \"Cocina\": ";
    auto d = inspector_->DeleteJob("Cocina", 987654);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message().substr(0, prefix.size()), prefix) << d.error().message();
}

TEST_F(Spooler, ANulInANameNeverReachesTheSpooler) {
    // Cut at the NUL, this name would be "Cocina": the job must not print there.
    const std::string queue("Cocina\0Barra", 12);
    auto r = named_->PrintNamed(queue, "Velmora 0123abcd", "nunca");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "nombre de cola inválido \"Cocina\\x00Barra\": el nombre contiene un carácter NUL");
    auto d = named_->PrintNamed("Cocina", std::string("Velmora\0 x", 10), "nunca");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message().rfind("nombre de documento inválido \"Velmora\\x00 x\": ", 0), 0u)
        << d.error().message();

    auto jobs = inspector_->QueueJobs(queue);
    ASSERT_FALSE(jobs);
    EXPECT_EQ(jobs.error().message().rfind("nombre de cola inválido \"Cocina\\x00Barra\": ", 0), 0u);
    auto del = inspector_->DeleteJob(queue, 1);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().message().rfind("nombre de cola inválido \"Cocina\\x00Barra\": ", 0), 0u);

    // Jobs of one queue print in order: had either reached Cocina, it would
    // come out before this one.
    EXPECT_EQ(printAndReadBack("Cocina", "marca\n"), "marca\n");
}

TEST_F(Spooler, AQueueNameIsOnlyAName) {
    // Names a shell, a URI or a path would read as something else: each must be
    // a queue that does not exist, run nothing and print nowhere.
    const std::string marker = "velmora-spooler-pwned";
    const std::string names[] = {
        "Cocina\"; touch " + marker + "; echo \"",
        "Cocina' ; touch " + marker + " ; '",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "Cocina | touch " + marker,
        "Barra/../Cocina",
        "../printers/Cocina",
        "Cocina?waitjob=false",
        "Cocina#x",
        "Cocina%00",
        "Cocina\r\nHost: evil",
    };
    const size_t cocina = env_->outputSize("Cocina"), barra = env_->outputSize("Barra");
    for (const auto& name : names) {
        auto r = named_->PrintNamed(name, "Velmora 0123abcd", "nunca\n");
        EXPECT_FALSE(r) << name;
        auto jobs = inspector_->QueueJobs(name);
        EXPECT_FALSE(jobs) << name;
    }
    EXPECT_FALSE(std::ifstream(marker).good());
    // Jobs of one queue print in order: had any reached Cocina, it would come
    // out before this one.
    EXPECT_EQ(printAndReadBack("Cocina", "marca\n"), "marca\n");
    EXPECT_EQ(env_->output("Cocina").substr(cocina), "marca\n");
    EXPECT_EQ(env_->outputSize("Barra"), barra);
}

}  // namespace
}  // namespace velmora::printing
