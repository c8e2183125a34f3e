/*
 * Gets the DNS host name in two calls: the first, with no buffer, reports the length including the
 * zero, and the second fills the buffer and gives the length without it.
 */
#include <windows.h>

#include "base/host.h"
#include "base/text.h"

namespace velmora::base {

Result<std::string> hostName() {
    DWORD n = 0;
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
    if (n == 0) return fail(lastSysError());
    std::wstring buf(n, L'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return fail(lastSysError());
    buf.resize(n);
    return narrow(buf);
}

}  // namespace velmora::base
