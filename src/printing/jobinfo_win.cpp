/*
 * Turns the spooler's level-1 job records into QueueJob values and a level-2 printer record into
 * PrinterStatus bits, without calling the spooler itself.
 */
#include "printing/jobinfo_win.h"

#include "base/text.h"

namespace velmora::printing {

namespace {

std::string narrowOrEmpty(const wchar_t* s) { return s == nullptr ? std::string() : base::narrow(s); }

Time utcTime(const SYSTEMTIME& st) {
    using namespace std::chrono;
    year_month_day ymd{year(st.wYear), month(st.wMonth), day(st.wDay)};
    // Any field out of range, such as month 13 or hour 24, gives the default Time instead of a
    // time that chrono would roll into the next day or month.
    if (!ymd.ok() || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999) return Time{};
    return sys_days(ymd) + hours(st.wHour) + minutes(st.wMinute) + seconds(st.wSecond) +
           milliseconds(st.wMilliseconds);
}

}  // namespace

std::vector<QueueJob> queueJobsFromRecords(const JOB_INFO_1W* records, size_t count) {
    std::vector<QueueJob> jobs;
    jobs.reserve(count);
    for (size_t i = 0; i < count; i++) {
        const JOB_INFO_1W& j = records[i];
        QueueJob job;
        job.ID = j.JobId;
        job.Document = narrowOrEmpty(j.pDocument);
        job.Owner = narrowOrEmpty(j.pUserName);
        job.Status = j.Status;
        // The spooler's own status string is combined with the status bits; a null pStatus goes in
        // as an empty string.
        job.StatusText = composedStatusText(narrowOrEmpty(j.pStatus), j.Status);
        job.Submitted = utcTime(j.Submitted);
        jobs.push_back(std::move(job));
    }
    return jobs;
}

uint32_t printerStatusFromRecord(const PRINTER_INFO_2W& info) {
    uint32_t status = info.Status;
    // Work-offline is an attribute, not a Status bit, so it is folded in as PrinterStatusOffline;
    // every other bit passes through unchanged.
    if ((info.Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) != 0) status |= PrinterStatusOffline;
    return status;
}

}  // namespace velmora::printing
