/*
 * Sets a Windows thread description from a UTF-8 name, when the system provides that call.
 */
#include <windows.h>

#include "base/text.h"
#include "base/thread_name.h"

namespace velmora::base {

void nameThisThread(std::string_view name) {
    // Looked up, not linked: older systems lack it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set == nullptr) return;
    // The 15-byte limit cuts UTF-8 bytes before the name is widened.
    const std::wstring w = widen(std::string(name.substr(0, 15)));
    (void)set(GetCurrentThread(), w.c_str());
}

}  // namespace velmora::base
