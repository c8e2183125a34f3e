/*
 * Provides two helpers that the printing backends share: one prints under a document name through
 * NamedPrinter when the backend offers it, and the other builds a job's status text from its
 * status bits.
 */
#include "printing/backend.h"

#include <utility>

#include "base/text.h"

namespace velmora::printing {

base::Result<void> PrintAs(Backend& backend, std::string_view queue, std::string_view document,
                           std::string_view data) {
    // Cross-casts from Backend to NamedPrinter: the spooler backends inherit both, while a wrapper
    // deriving only Backend gets null here.
    if (auto* named = dynamic_cast<NamedPrinter*>(&backend)) {
        return named->PrintNamed(queue, document, data);
    }
    return backend.Print(queue, data);
}

std::string composedStatusText(std::string_view spoolerText, uint32_t status) {
    if (!base::trimSpace(spoolerText).empty()) return std::string(spoolerText);
    static constexpr std::pair<uint32_t, std::string_view> names[] = {
        {JobStatusPrinting, "Printing, "},
        {JobStatusPaused, "Paused, "},
        {JobStatusError, "Error, "},
        {JobStatusDeleting, "Deleting, "},
        {JobStatusSpooling, "Spooling, "},
        {JobStatusOffline, "Printer Offline, "},
        {JobStatusPaperOut, "Out of Paper, "},
        {JobStatusPrinted, "Printed, "},
        {JobStatusDeleted, "Deleted, "},
        {JobStatusBlockedDevq, "Driver Error, "},
        {JobStatusUserIntervention, "User Action Required, "},
        {JobStatusRestart, "Restarted, "},
        {JobStatusComplete, "Sent to Printer, "},
        {JobStatusRetained, "Retained, "},
        {JobStatusRenderingLocally, "Rendering on Client, "},
    };
    std::string text(spoolerText);
    if (status == 0) text += "Queue Paused, ";
    // Names follow the table's order, not the bit order: status 0x11 (Paused|Printing) gives
    // "Printing, Paused".
    for (const auto& [bit, name] : names) {
        if ((status & bit) != 0) text += name;
    }
    // Strips the separator left after the last name.
    return std::string(base::trimRight(text, ", "));
}

}  // namespace velmora::printing
