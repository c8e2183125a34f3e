// What the windows backend reads out of the spooler's records, apart from the
// calls that fetch them, so that hand-built records can check it (Wine's
// EnumJobsW lists nothing).
#pragma once

#include <windows.h>
#include <winspool.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "printing/backend.h"

namespace velmora::printing {

// The jobs of an EnumJobsW level-1 answer, in the spooler's order. Absent
// strings read as empty; Submitted is the record's SYSTEMTIME read as UTC (the
// spooler keeps it in UTC), or the epoch when it is no valid date.
std::vector<QueueJob> queueJobsFromRecords(const JOB_INFO_1W* records, size_t count);

// The PrinterStatus* bits of a GetPrinterW level-2 answer; a printer set to
// "use printer offline" counts as off line.
uint32_t printerStatusFromRecord(const PRINTER_INFO_2W& info);

}  // namespace velmora::printing
