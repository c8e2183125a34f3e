/*
 * Tests the printing backend's logic without a real spooler. The cases cover the status text built
 * from spooler bits, PrintAs choosing between named and plain printing, turning a submission time
 * read as local back into UTC, and the raw print sequence. The sequence runs on fake sessions that
 * record every step and fail the one they are told to. Each raw-print case checks which steps ran,
 * the error text and that the first error's cause survives the wrapping.
 */
#include "printing/backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printing/spool.h"

namespace velmora::printing {
namespace {

using namespace std::chrono;

// Read from the cases: with empty or blank spooler text, the names of the set bits follow it,
// joined by commas, and status 0 reads Queue Paused. A bit with no name adds nothing. Text with
// any non-blank character is returned unchanged, even with its own trailing comma.
TEST(StatusText, ComposedFromBitsWhenTheSpoolerGivesNone) {
    struct Case {
        std::string spooler;
        uint32_t status;
        std::string want;
    };
    // Each row holds spooler text, status bits and the expected text. Blank spooler text is kept
    // in front of the composed words, and " \t " loses only its last space, so the tab stays.
    const Case cases[] = {
        {"", 0, "Queue Paused"},
        {"", 0x2 | 0x40, "Error, Out of Paper"},
        {"", 0x8000, ""},
        {"", 0x10 | 0x20, "Printing, Printer Offline"},
        // Printing comes first whatever its place among the bits.
        {"", 0x1 | 0x10, "Printing, Paused"},
        {"", 0x4 | 0x8 | 0x80 | 0x100, "Deleting, Spooling, Printed, Deleted"},
        {"", 0x200 | 0x400 | 0x800, "Driver Error, User Action Required, Restarted"},
        {"", 0x1000 | 0x2000 | 0x4000, "Sent to Printer, Retained, Rendering on Client"},
        {"", 0x7fff,
         "Printing, Paused, Error, Deleting, Spooling, Printer Offline, Out of Paper, Printed, "
         "Deleted, Driver Error, User Action Required, Restarted, Sent to Printer, Retained, "
         "Rendering on Client"},
        {"   ", 0x2, "   Error"},
        // Only commas and spaces are cut from the end.
        {" \t ", 0x8000, " \t"},
        {"Atasco de papel", 0x2, "Atasco de papel"},
        {"  sin papel  ", 0x40, "  sin papel  "},
        {"Listo, ", 0, "Listo, "},
    };
    for (const auto& c : cases) {
        // On a failure the status is shown in hex, so the bits at fault can be read off.
        EXPECT_EQ(composedStatusText(c.spooler, c.status), c.want)
            << "spooler text \"" << c.spooler << "\", status 0x" << std::hex << c.status;
    }
}

// A backend without document names: it records "queue|data", always succeeds and lists no queues.
struct OnlyBackend : Backend {
    std::vector<std::string> printed;
    base::Result<void> Print(std::string_view queue, std::string_view data) override {
        printed.push_back(std::string(queue) + "|" + std::string(data));
        return base::ok();
    }
    base::Result<std::vector<std::string>> Queues() override { return std::vector<std::string>{}; }
};

// Also a NamedPrinter. Its PrintNamed records "queue|document|data" and always fails with "sin
// papel", so the test can see PrintAs hand that result back.
struct NamedBackend : OnlyBackend, NamedPrinter {
    std::vector<std::string> named;
    base::Result<void> PrintNamed(std::string_view queue, std::string_view document,
                                  std::string_view data) override {
        named.push_back(std::string(queue) + "|" + std::string(document) + "|" + std::string(data));
        return base::fail("sin papel");
    }
};

TEST(PrintAs, UsesTheDocumentNameWhenTheBackendTakesOne) {
    NamedBackend named;
    // Given a NamedPrinter, PrintAs takes the named path and Print is never called. A plain
    // backend gets only queue and data, and the document name is dropped.
    auto r = PrintAs(named, "Cocina", "Velmora 0123abcd", "ticket");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sin papel");  // the backend's result, untouched
    EXPECT_EQ(named.named, std::vector<std::string>{"Cocina|Velmora 0123abcd|ticket"});
    EXPECT_TRUE(named.printed.empty());

    OnlyBackend plain;
    ASSERT_TRUE(PrintAs(plain, "Barra", "Velmora 0123abcd", "ticket"));
    EXPECT_EQ(plain.printed, std::vector<std::string>{"Barra|ticket"});
}

TEST(SubmittedUTC, UndoesReadingUTCAsLocalTime) {
    // 12:00:05 UTC read as local time on a PC three hours behind UTC is the
    // instant 15:00:05 UTC.
    auto asLocal = sys_days(2026y / September / 19) + 15h + 0min + 5s + 250ms;
    // SubmittedUTC adds the zone's offset: 15:00:05.250 plus −3h gives 12:00:05.250.
    auto got = SubmittedUTC(asLocal, Zone::fixed(-3h));
    EXPECT_EQ(got, sys_days(2026y / September / 19) + 12h + 0min + 5s + 250ms);

    EXPECT_EQ(SubmittedUTC(asLocal, Zone::fixed(0s)), asLocal);
    // Across midnight, east of UTC.
    auto late = sys_days(2026y / December / 31) + 22h;
    // 22:00 on 31 December plus 5h30 crosses into the next year at 03:30.
    EXPECT_EQ(SubmittedUTC(late, Zone::fixed(5h + 30min)), sys_days(2027y / January / 1) + 3h + 30min);
}

TEST(SubmittedUTC, LocalZoneAddsTheLocalOffset) {
    auto t = sys_days(2026y / March / 1) + 10h;
    auto zone = Zone::local();
    // Holds whatever zone the machine runs in, since the expected difference is read from the same
    // Zone.
    EXPECT_EQ(SubmittedUTC(t, zone) - t, zone.offsetAt(t));
}

// Records the steps the print sequence takes and fails the one it is told to.
struct FakeSession : SpoolSession {
    // Name of the step to fail. Left empty, no step matches and the whole sequence succeeds.
    std::string failAt;
    // Every step in call order, close included, so each case can check which clean-up steps ran.
    std::vector<std::string> calls;
    std::string queue, document, data;
    // One shared error, so the test can use is() to check that printRaw's wrapped error still
    // carries this cause.
    const base::Error cause{"el spooler dijo que no"};

    base::Result<void> step(const std::string& name) {
        calls.push_back(name);
        if (name == failAt) return base::fail(cause);
        return base::ok();
    }
    base::Result<void> open(std::string_view q) override {
        queue = q;
        return step("open");
    }
    base::Result<void> startDoc(std::string_view d) override {
        document = d;
        return step("startDoc");
    }
    base::Result<void> startPage() override { return step("startPage"); }
    base::Result<void> write(std::string_view d) override {
        data = d;
        return step("write");
    }
    base::Result<void> endPage() override { return step("endPage"); }
    base::Result<void> endDoc() override { return step("endDoc"); }
    // close returns nothing, so it is recorded but can never be made to fail.
    void close() override { calls.push_back("close"); }
};

TEST(PrintRaw, EndsTheDocumentAndClosesOnEveryWayOut) {
    using V = std::vector<std::string>;
    struct Case {
        std::string failAt;
        std::string want;  // error text, empty for success
        V calls;
    };
    const std::string tail = ": el spooler dijo que no";
    // How to read the rows. A failed open leaves nothing to close. After startDoc succeeded,
    // endDoc runs before close, but endPage is skipped when startPage or write failed. Each
    // message is a step-specific text and the queue name, then the cause after a colon.
    const Case cases[] = {
        {"", "", {"open", "startDoc", "startPage", "write", "endPage", "endDoc", "close"}},
        {"open", "no se pudo abrir la impresora \"Cocina 1\"" + tail, {"open"}},
        {"startDoc", "no se pudo iniciar el trabajo en \"Cocina 1\"" + tail, {"open", "startDoc", "close"}},
        {"startPage", "no se pudo iniciar la página en \"Cocina 1\"" + tail,
         {"open", "startDoc", "startPage", "endDoc", "close"}},
        {"write", "no se pudo escribir en \"Cocina 1\"" + tail,
         {"open", "startDoc", "startPage", "write", "endDoc", "close"}},
        {"endPage", "no se pudo cerrar la página en \"Cocina 1\"" + tail,
         {"open", "startDoc", "startPage", "write", "endPage", "endDoc", "close"}},
        // A failed end is not tried a second time.
        {"endDoc", "no se pudo cerrar el trabajo en \"Cocina 1\"" + tail,
         {"open", "startDoc", "startPage", "write", "endPage", "endDoc", "close"}},
    };
    // The length is given explicitly so the embedded NUL bytes and what follows them stay in the
    // string. The success case then checks that write got all 11 bytes.
    const std::string data("\x1b@hola\x00\n\x1dV\x00", 11);
    for (const auto& c : cases) {
        SCOPED_TRACE("failing at " + (c.failAt.empty() ? std::string("nothing") : c.failAt));
        // A new session per case, so calls and captured arguments never carry over from the last
        // one.
        FakeSession s;
        s.failAt = c.failAt;
        auto r = printRaw(s, "Cocina 1", "Velmora 0123abcd", data);
        EXPECT_EQ(s.calls, c.calls);
        if (c.want.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(s.queue, "Cocina 1");
            EXPECT_EQ(s.document, "Velmora 0123abcd");
            EXPECT_EQ(s.data, data);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.want);
            // is() checks the cause kept under the added text, not the text itself.
            EXPECT_TRUE(r.error().is(s.cause));
        }
    }
}

// A printer found missing, or not to be opened again, only once the job has
// begun (a kept connection checked the queue earlier) reads as a failure to
// open it, as when open itself fails.
TEST(PrintRaw, APrinterNotOpenedAfterAllReadsAsNotOpened) {
    // Replaces the plain failure at startDoc or endDoc with one whose cause is ErrNotOpened; every
    // other step behaves as in FakeSession.
    struct NotOpened : FakeSession {
        base::Result<void> startDoc(std::string_view d) override {
            if (failAt != "startDoc") return FakeSession::startDoc(d);
            calls.push_back("startDoc");
            return base::fail(base::Error::withCause("The printer or class does not exist.", ErrNotOpened));
        }
        base::Result<void> endDoc() override {
            if (failAt != "endDoc") return FakeSession::endDoc();
            calls.push_back("endDoc");
            return base::fail(base::Error::withCause("The printer or class does not exist.", ErrNotOpened));
        }
    };
    for (const std::string at : {"startDoc", "endDoc"}) {
        SCOPED_TRACE(at);
        NotOpened s;
        s.failAt = at;
        auto r = printRaw(s, "Cocina 1", "Velmora 0123abcd", "x");
        ASSERT_FALSE(r);
        // Either way the message is the one for a failed open, with the system text after the
        // colon, and the cause is still ErrNotOpened.
        EXPECT_EQ(r.error().message(),
                  "no se pudo abrir la impresora \"Cocina 1\": The printer or class does not exist.");
        EXPECT_TRUE(r.error().is(ErrNotOpened));
        // The session is still closed, even though the error reads as if nothing was opened.
        EXPECT_EQ(s.calls.back(), "close");
    }
}

TEST(PrintRaw, RefusesBadInputBeforeOpeningAnything) {
    struct Case {
        std::string queue, document, data, want;
    };
    // Blank includes tab, newline and a non-breaking space, and the queue is checked before the
    // data. Explicit lengths keep the NUL bytes in the names, and the message shows each one
    // escaped as \x00.
    const Case cases[] = {
        {"", "Velmora", "x", "el trabajo no trae cola de impresión"},
        {"   ", "Velmora", "x", "el trabajo no trae cola de impresión"},
        {"\t\n\u00a0", "Velmora", "x", "el trabajo no trae cola de impresión"},
        // The queue is checked first.
        {"  ", "Velmora", "", "el trabajo no trae cola de impresión"},
        {"Cocina", "Velmora", "", "el trabajo no trae datos para imprimir"},
        {std::string("Cocina\0Barra", 12), "Velmora", "x",
         "nombre de cola inválido \"Cocina\\x00Barra\": el nombre contiene un carácter NUL"},
        {"Cocina", std::string("Velmora\0", 8), "x",
         "nombre de documento inválido \"Velmora\\x00\": el nombre contiene un carácter NUL"},
    };
    for (const auto& c : cases) {
        FakeSession s;
        auto r = printRaw(s, c.queue, c.document, c.data);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
        // Each refusal comes before open, so the session saw no call at all.
        EXPECT_TRUE(s.calls.empty());
    }
}

TEST(PrintRaw, PassesTheQueueNameUntrimmed) {
    FakeSession s;
    // Whitespace matters only for the blank check; a non-blank name reaches open exactly as given,
    // spaces included.
    ASSERT_TRUE(printRaw(s, " Cocina ", "Velmora", "x"));
    EXPECT_EQ(s.queue, " Cocina ");
}

}  // namespace
}  // namespace velmora::printing
