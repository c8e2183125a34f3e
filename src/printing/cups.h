// The CUPS side of the native build's backend (systemBackend()): what of a CUPS
// job's state reaches the watchdog as spooler status bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::printing {

// IPP job-state and printer-state values.
inline constexpr int kIppJobPending = 3;
inline constexpr int kIppJobHeld = 4;
inline constexpr int kIppJobProcessing = 5;
inline constexpr int kIppJobStopped = 6;
inline constexpr int kIppPrinterIdle = 3;
inline constexpr int kIppPrinterProcessing = 4;
inline constexpr int kIppPrinterStopped = 5;

// The JobStatus* bits for a job in the given state, with its job-state-reasons,
// on a printer in the given state with its printer-state-reasons.
uint32_t cupsJobStatus(int jobState, const std::vector<std::string>& jobReasons, int printerState,
                       const std::vector<std::string>& printerReasons);

// The PrinterStatus* bits for a printer in the given state with its
// printer-state-reasons.
uint32_t cupsPrinterStatus(int printerState, const std::vector<std::string>& printerReasons);

}  // namespace velmora::printing
