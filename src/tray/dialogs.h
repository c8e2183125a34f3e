// Modal dialogs without a toolkit of our own: each one is a short PowerShell
// script in the windows build (zenity natively, when a desktop is there). A call
// blocks its caller until the person closes the dialog. A dialog that cannot be
// shown counts as closed, not confirmed, or cancelled; nothing is reported.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmora::tray {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // True when the person chose OK.
    virtual bool Confirm(std::string_view title, std::string_view message) = 0;
    virtual void Error(std::string_view title, std::string_view message) = 0;
    virtual void Info(std::string_view title, std::string_view message) = 0;
    // The text typed and true, or an empty text and false when cancelled or
    // answered with nothing but white space.
    virtual std::pair<std::string, bool> Prompt(std::string_view title, std::string_view message,
                                                std::string_view defaultText) = 0;
    // Whether a dialog can reach a person at all (natively: a desktop is there).
    virtual bool CanShow() const { return true; }
};

// The system's dialogs. Stateless: any number may be open at once, each in a
// process of its own.
class systemDialogs final : public Dialogs {
public:
    bool Confirm(std::string_view title, std::string_view message) override;
    void Error(std::string_view title, std::string_view message) override;
    void Info(std::string_view title, std::string_view message) override;
    std::pair<std::string, bool> Prompt(std::string_view title, std::string_view message,
                                        std::string_view defaultText) override;
#ifndef _WIN32
    bool CanShow() const override;
#endif

private:
#ifdef _WIN32
    // runPowerShell keeping only the error.
    base::Result<void> run(std::string_view script) const;
#endif
};

// Error and Info of systemDialogs, for callers that have no tray yet.
void ShowError(std::string_view title, std::string_view message);
void ShowInfo(std::string_view title, std::string_view message);

}  // namespace velmora::tray
