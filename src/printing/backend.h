// The agent's only way to the print spooler: list the installed queues, send a
// job's bytes RAW, list the jobs waiting in a queue and delete one of them.
// The rest of the agent sees only these interfaces, so it runs without a spooler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::printing {

using Time = std::chrono::system_clock::time_point;

// The document name of jobs printed without one.
inline constexpr std::string_view kDefaultDocumentName = "Velmora";

// Job status bits, the spooler's JOB_STATUS_* values.
inline constexpr uint32_t JobStatusPaused = 0x1;
inline constexpr uint32_t JobStatusError = 0x2;
inline constexpr uint32_t JobStatusDeleting = 0x4;
inline constexpr uint32_t JobStatusSpooling = 0x8;
inline constexpr uint32_t JobStatusPrinting = 0x10;
inline constexpr uint32_t JobStatusOffline = 0x20;
inline constexpr uint32_t JobStatusPaperOut = 0x40;
inline constexpr uint32_t JobStatusPrinted = 0x80;
inline constexpr uint32_t JobStatusDeleted = 0x100;
inline constexpr uint32_t JobStatusBlockedDevq = 0x200;
inline constexpr uint32_t JobStatusUserIntervention = 0x400;
inline constexpr uint32_t JobStatusRestart = 0x800;
inline constexpr uint32_t JobStatusComplete = 0x1000;
inline constexpr uint32_t JobStatusRetained = 0x2000;
inline constexpr uint32_t JobStatusRenderingLocally = 0x4000;

// Printer status bits, the spooler's PRINTER_STATUS_* values (those the agent reads).
inline constexpr uint32_t PrinterStatusPaused = 0x1;
inline constexpr uint32_t PrinterStatusError = 0x2;
inline constexpr uint32_t PrinterStatusPaperJam = 0x8;
inline constexpr uint32_t PrinterStatusPaperOut = 0x10;
inline constexpr uint32_t PrinterStatusOffline = 0x80;
inline constexpr uint32_t PrinterStatusNotAvailable = 0x1000;
inline constexpr uint32_t PrinterStatusUserIntervention = 0x100000;
inline constexpr uint32_t PrinterStatusDoorOpen = 0x400000;

// One job seen in a queue.
struct QueueJob {
    uint32_t ID = 0;         // the spooler's job id, what DeleteJob takes
    std::string Document;    // the document name (ours: the name given to PrintNamed)
    std::string Owner;       // the user who submitted it
    uint32_t Status = 0;     // JobStatus* bits as the spooler gives them
    std::string StatusText;  // the spooler's text, or one composed from Status
    Time Submitted;          // UTC; whole seconds
};

class Backend {
public:
    virtual ~Backend() = default;
    // Prints data on a queue under the default document name.
    virtual base::Result<void> Print(std::string_view queue, std::string_view data) = 0;
    // The installed queues, in the spooler's order.
    virtual base::Result<std::vector<std::string>> Queues() = 0;
};

class NamedPrinter {
public:
    virtual ~NamedPrinter() = default;
    // Prints data under the given document name, the name the spooler shows.
    virtual base::Result<void> PrintNamed(std::string_view queue, std::string_view document,
                                          std::string_view data) = 0;
};

class Inspector {
public:
    virtual ~Inspector() = default;
    virtual base::Result<void> DeleteJob(std::string_view queue, uint32_t id) = 0;
    // The jobs waiting in a queue, in the spooler's order (at most 255).
    virtual base::Result<std::vector<QueueJob>> QueueJobs(std::string_view queue) = 0;
    // The status bits of the queue's printer (PrinterStatus*); 0 while it runs.
    virtual base::Result<uint32_t> PrinterStatus(std::string_view queue) = 0;
};

// What the spooler still knows of jobs already submitted: after a crash between
// handing a job over and noting it, the agent asks whether the job got there.
// CUPS keeps finished jobs in its history; the Windows spooler lists only jobs
// still queued or printing, so there a printed job is no longer found.
class JobHistory {
public:
    virtual ~JobHistory() = default;
    // The jobs on queue named document and submitted at or after since that
    // printed or may still print: cancelled and aborted ones are left out.
    // Submission times are whole seconds: pass since rounded down to one.
    virtual base::Result<std::vector<QueueJob>> FindSubmitted(std::string_view queue, std::string_view document,
                                                              Time since) = 0;
};

// The jobs of a queue listing that FindSubmitted answers with, for a spooler
// that lists only jobs still waiting or printing: those named document,
// submitted at or after since, and not being deleted.
std::vector<QueueJob> submittedAmong(const std::vector<QueueJob>& jobs, std::string_view document, Time since);

// Prints through PrintNamed when the backend offers it, else through Print
// (and the document name is lost), so wrappers that only implement Backend work.
base::Result<void> PrintAs(Backend& backend, std::string_view queue, std::string_view document,
                           std::string_view data);

// The status text of a job: the spooler's own text when it is not blank, else
// the names of the set bits ("Queue Paused" for none), comma separated.
std::string composedStatusText(std::string_view spoolerText, uint32_t status);

// A time zone, as far as SubmittedUTC needs one: the offset from UTC (east
// positive) in force at an instant.
class Zone {
public:
    static Zone fixed(std::chrono::seconds offset);
    static Zone local();
    std::chrono::seconds offsetAt(Time t) const { return offset_(t); }

private:
    explicit Zone(std::function<std::chrono::seconds(Time)> f) : offset_(std::move(f)) {}
    std::function<std::chrono::seconds(Time)> offset_;
};

// The instant whose calendar fields are those of t as seen in zone, read as UTC:
// undoes a reading of a UTC clock time as local time.
Time SubmittedUTC(Time t, const Zone& zone);

// The platform's spooler: winspool in the windows build, CUPS elsewhere. It
// also offers NamedPrinter, Inspector and JobHistory. Safe from any thread;
// keeps a connection (a printer handle) per queue open until it goes.
std::shared_ptr<Backend> systemBackend();

}  // namespace velmora::printing
