// The windows backend's reading of the spooler's records, over records built by
// hand as EnumJobsW and GetPrinterW lay them out (Wine's EnumJobsW lists
// nothing, so only this shows the mapping).
#include <windows.h>
#include <winspool.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "printing/jobinfo_win.h"

namespace velmora::printing {
namespace {

using namespace std::chrono;

// One job as a test describes it: a null string here stays a null pointer in the built record, and
// bits goes unchanged into the record's Status.
struct Record {
    DWORD id = 0;
    const wchar_t* document = nullptr;
    const wchar_t* owner = nullptr;
    const wchar_t* status = nullptr;
    DWORD bits = 0;
    SYSTEMTIME submitted{};
};

// One buffer as the spooler fills it: the fixed records first, their strings
// after them, each record pointing into the same buffer.
class Records {
public:
    // The first pass sizes the string area by counting each string's characters plus its
    // terminator, skipping nulls. The three fixed strings are counted for every record. For one
    // record with document "ab", a null owner and a null status: 3 + 7 + 8 + 4 = 22 characters, so
    // the buffer is sizeof(JOB_INFO_1W) + 44 bytes.
    explicit Records(const std::vector<Record>& recs) {
        size_t chars = 0;
        for (const auto& r : recs) {
            for (const wchar_t* s : {r.document, r.owner, r.status, L"Cocina", L"PC-CAJA", L"RAW"}) {
                if (s != nullptr) chars += std::wcslen(s) + 1;
            }
        }
        // Records sit first and strings after them, so every pointer in a record points into buf_
        // itself; moving or freeing buf_ would leave the records pointing at nothing.
        buf_.resize(recs.size() * sizeof(JOB_INFO_1W) + chars * sizeof(wchar_t));
        auto* info = reinterpret_cast<JOB_INFO_1W*>(buf_.data());
        auto* tail = reinterpret_cast<wchar_t*>(buf_.data() + recs.size() * sizeof(JOB_INFO_1W));
        // Copies a string with its terminator at tail and moves tail past it. A null gives null
        // and takes no space, which matches the count above, so tail ends exactly at the buffer's
        // end.
        auto put = [&](const wchar_t* s) -> wchar_t* {
            if (s == nullptr) return nullptr;
            wchar_t* at = tail;
            std::wmemcpy(at, s, std::wcslen(s) + 1);
            tail += std::wcslen(s) + 1;
            return at;
        };
        for (size_t i = 0; i < recs.size(); i++) {
            JOB_INFO_1W& j = info[i];
            j.JobId = recs[i].id;
            j.pPrinterName = put(L"Cocina");
            j.pMachineName = put(L"PC-CAJA");
            j.pUserName = put(recs[i].owner);
            j.pDocument = put(recs[i].document);
            j.pDatatype = put(L"RAW");
            j.pStatus = put(recs[i].status);
            j.Status = recs[i].bits;
            j.Priority = 1;
            // The position is 1-based in the order the records were given, as the spooler numbers
            // its queue.
            j.Position = static_cast<DWORD>(i + 1);
            j.TotalPages = 1;
            j.PagesPrinted = 0;
            j.Submitted = recs[i].submitted;
        }
        // Kept apart from the buffer, because its size alone does not tell how many records it
        // holds.
        count_ = recs.size();
    }
    // The tests call this on a temporary in the same expression, so the buffer outlives the parse;
    // any strings the result holds must be copies.
    std::vector<QueueJob> read() const {
        return queueJobsFromRecords(reinterpret_cast<const JOB_INFO_1W*>(buf_.data()), count_);
    }

private:
    std::vector<BYTE> buf_;
    size_t count_ = 0;
};

// Sets only the fields given; wDayOfWeek stays 0.
SYSTEMTIME at(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms = 0) {
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

// The same instant twice: as the spooler's SYSTEMTIME and as the Time the reader should produce.
const SYSTEMTIME kNoon = at(2026, 9, 19, 12, 0, 5);
const Time kNoonUTC = sys_days(2026y / September / 19) + 12h + 5s;

// Named bits are listed in bit order, except Printing, which comes first. 0x662 is
// 0x2|0x20|0x40|0x200|0x400, so it reads as Error, Printer Offline, Out of Paper, Driver Error,
// User Action Required. No bits reads as "Queue Paused", and bits without a name add nothing.
TEST(JobInfoRecords, StatusBitsAndTexts) {
    struct Case {
        const char* what;
        DWORD bits;
        const wchar_t* spoolerText;
        const char* wantText;
    };
    const Case cases[] = {
        {"no bits: waiting in a paused queue", 0, nullptr, "Queue Paused"},
        {"printing", 0x10, nullptr, "Printing"},
        {"the five bits that are stuck at once", 0x662, nullptr,
         "Error, Printer Offline, Out of Paper, Driver Error, User Action Required"},
        {"error and out of paper", 0x2 | 0x40, nullptr, "Error, Out of Paper"},
        {"printing off line", 0x10 | 0x20, nullptr, "Printing, Printer Offline"},
        {"every named bit", 0x7fff, nullptr,
         "Printing, Paused, Error, Deleting, Spooling, Printer Offline, Out of Paper, Printed, Deleted, "
         "Driver Error, User Action Required, Restarted, Sent to Printer, Retained, Rendering on Client"},
        {"only bits without a name", 0x8000 | 0x10000, nullptr, ""},
        {"a named bit among unknown ones", 0x80000000u | 0x40, nullptr, "Out of Paper"},
        {"the spooler's own text wins", 0x2 | 0x40, L"Sin papel - revisá la impresora", "Sin papel - revisá la impresora"},
        // Composed after the blank text, which stays in front; the watchdog trims its detail.
        {"a blank spooler text is composed", 0x20, L" \t ", " \t Printer Offline"},
        {"a blank spooler text and no named bit", 0x8000, L"  ", ""},
        {"an empty spooler text is composed", 0x400, L"", "User Action Required"},
    };
    // Each case is a single record, so a text composed from bits cannot mix with another job's.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto jobs = Records({{42, L"Velmora 0123abcd", L"cajero", c.spoolerText, c.bits, kNoon}}).read();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].Status, c.bits);  // exactly as given
        EXPECT_EQ(jobs[0].StatusText, c.wantText);
    }
}

// The second record has the largest DWORD id and only null strings, which must read as empty
// strings. Its time, 12:01:00, is kNoonUTC + 55s. The third checks non-ASCII document and owner
// names.
TEST(JobInfoRecords, FieldsInSpoolerOrderWithNullStrings) {
    auto jobs = Records({
                            {7, L"Velmora 0123abcd", L"cajero", nullptr, 0x20, kNoon},
                            {0xFFFFFFFF, nullptr, nullptr, nullptr, 0x10, at(2026, 9, 19, 12, 1, 0)},
                            {3, L"Comanda ñandú €", L"Ñoño", L"Imprimiendo", 0x10, kNoon},
                        })
                    .read();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].ID, 7u);
    EXPECT_EQ(jobs[0].Document, "Velmora 0123abcd");
    EXPECT_EQ(jobs[0].Owner, "cajero");
    EXPECT_EQ(jobs[0].StatusText, "Printer Offline");
    EXPECT_EQ(jobs[1].ID, 0xFFFFFFFFu);
    EXPECT_EQ(jobs[1].Document, "");
    EXPECT_EQ(jobs[1].Owner, "");
    EXPECT_EQ(jobs[1].Submitted, kNoonUTC + 55s);
    EXPECT_EQ(jobs[2].Document, "Comanda ñandú €");
    EXPECT_EQ(jobs[2].Owner, "Ñoño");
    EXPECT_EQ(jobs[2].StatusText, "Imprimiendo");
    // No records give an empty buffer and a count of 0, and the result must be an empty list.
    EXPECT_TRUE(Records({}).read().empty());
}

// The spooler's SYSTEMTIME is UTC whatever the PC's zone: a ticket submitted at
// 12:00:05 UTC on a PC three hours behind reads 12:00:05 UTC, not 15:00:05.
TEST(JobInfoRecords, SubmittedIsReadAsUTCInAnyZone) {
    // Saved so the zones set below can be undone once the test ends.
    const char* before = std::getenv("TZ");
    // CTest runs this binary with TZ=ART3; under Wine that sets Windows' own
    // zone too: three hours behind UTC.
    if (before != nullptr && std::string(before) == "ART3") {
        // Bias is in minutes, with UTC = local + Bias, so three hours behind gives 180.
        TIME_ZONE_INFORMATION tz{};
        GetTimeZoneInformation(&tz);
        EXPECT_EQ(tz.Bias, 180);
    }
    // And the C library's zone, which a reading through mktime or localtime would follow.
    const char* zones[] = {"ART3", "UTC0", "NZST-12"};
    // An unset TZ is saved as the empty string.
    const std::string saved = before ? before : "";
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        // _tzset makes the C runtime reread TZ; without it, the changed variable would not reach
        // the runtime's time functions.
        _putenv_s("TZ", zone);
        _tzset();
        // The three records keep milliseconds, fall on a leap day, and sit on the last millisecond
        // of a year. The last one must land at 2027-01-01 minus 1ms, not be rounded into the next
        // year.
        auto jobs = Records({{1, L"Velmora 0123abcd", L"cajero", nullptr, 0, at(2026, 9, 19, 12, 0, 5, 250)},
                             {2, L"Velmora 0123abce", L"cajero", nullptr, 0, at(2024, 2, 29, 23, 59, 59)},
                             {3, L"Velmora 0123abcf", L"cajero", nullptr, 0, at(2026, 12, 31, 23, 59, 59, 999)}})
                        .read();
        ASSERT_EQ(jobs.size(), 3u);
        EXPECT_EQ(jobs[0].Submitted, kNoonUTC + 250ms);
        EXPECT_EQ(jobs[1].Submitted, sys_days(2024y / February / 29) + 23h + 59min + 59s);
        EXPECT_EQ(jobs[2].Submitted, sys_days(2027y / January / 1) - 1ms);
    }
    // Restores the zone so later tests in the binary see the one CTest set.
    _putenv_s("TZ", saved.c_str());
    _tzset();
}

// A record whose time is no date reads as the epoch, which the watchdog takes
// as "submitted at an unknown time" (never deleted as old for it).
TEST(JobInfoRecords, SubmittedThatIsNoDateReadsAsTheEpoch) {
    // Each entry is out of range in one field only, so each of those fields is checked on its own.
    const SYSTEMTIME bad[] = {
        SYSTEMTIME{},                  // all zero
        at(2026, 13, 1, 12, 0, 0),     // month 13
        at(2026, 2, 30, 12, 0, 0),     // 30 February
        at(2026, 9, 19, 24, 0, 0),     // hour 24
        at(2026, 9, 19, 12, 60, 0),    // minute 60
        at(2026, 9, 19, 12, 0, 60),    // second 60
        at(2026, 9, 19, 12, 0, 0, 1000),
    };
    for (const auto& st : bad) {
        auto jobs = Records({{1, L"Velmora 0123abcd", L"cajero", nullptr, 0x2, st}}).read();
        ASSERT_EQ(jobs.size(), 1u);
        // The streamed fields name the failing entry, since the loop has no SCOPED_TRACE.
        EXPECT_EQ(jobs[0].Submitted, Time{}) << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour
                                             << ":" << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds;
    }
}

// The WORK_OFFLINE attribute alone reads as offline, PRINTER_ATTRIBUTE_LOCAL adds nothing, and
// PRINTER_STATUS_PRINTING passes through as its own bit.
TEST(PrinterInfoRecord, StatusBitsAndWorkOffline) {
    struct Case {
        const char* what;
        DWORD status, attributes;
        uint32_t want;
    };
    const Case cases[] = {
        {"ready", 0, PRINTER_ATTRIBUTE_LOCAL, 0},
        {"paused", PRINTER_STATUS_PAUSED, 0, PrinterStatusPaused},
        {"error, paper out", PRINTER_STATUS_ERROR | PRINTER_STATUS_PAPER_OUT, 0,
         PrinterStatusError | PrinterStatusPaperOut},
        {"off line", PRINTER_STATUS_OFFLINE, 0, PrinterStatusOffline},
        {"set to use the printer off line", 0, PRINTER_ATTRIBUTE_WORK_OFFLINE | PRINTER_ATTRIBUTE_LOCAL,
         PrinterStatusOffline},
        {"printing", PRINTER_STATUS_PRINTING, 0, PRINTER_STATUS_PRINTING},
    };
    for (const auto& c : cases) {
        // Zero-initialized, so only Status and Attributes can affect the result.
        PRINTER_INFO_2W info{};
        info.Status = c.status;
        info.Attributes = c.attributes;
        EXPECT_EQ(printerStatusFromRecord(info), c.want) << c.what;
    }
    // The constants the watchdog reads are the spooler's own.
    static_assert(PrinterStatusPaused == PRINTER_STATUS_PAUSED && PrinterStatusError == PRINTER_STATUS_ERROR &&
                  PrinterStatusPaperJam == PRINTER_STATUS_PAPER_JAM &&
                  PrinterStatusPaperOut == PRINTER_STATUS_PAPER_OUT && PrinterStatusOffline == PRINTER_STATUS_OFFLINE &&
                  PrinterStatusNotAvailable == PRINTER_STATUS_NOT_AVAILABLE &&
                  PrinterStatusUserIntervention == PRINTER_STATUS_USER_INTERVENTION &&
                  PrinterStatusDoorOpen == PRINTER_STATUS_DOOR_OPEN);
    // Checked at compile time, as for the printer constants, so a change to any value stops the
    // build.
    static_assert(JobStatusError == JOB_STATUS_ERROR && JobStatusOffline == JOB_STATUS_OFFLINE &&
                  JobStatusPaperOut == JOB_STATUS_PAPEROUT && JobStatusBlockedDevq == JOB_STATUS_BLOCKED_DEVQ &&
                  JobStatusUserIntervention == JOB_STATUS_USER_INTERVENTION && JobStatusPrinting == JOB_STATUS_PRINTING);
}

}  // namespace
}  // namespace velmora::printing
