// DPAPI, current-user scope, never prompting. No extra entropy: files written by
// earlier versions of the agent must keep loading.
#include <windows.h>
#include <wincrypt.h>

#include "config/platform.h"

namespace velmora::config::platform {

namespace {

// Takes over a blob that DPAPI allocated, wiping and freeing it on every path.
std::string takeBlob(DATA_BLOB& blob) {
    std::string out(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
    blob.pbData = nullptr;
    return out;
}

DATA_BLOB blobOf(std::string_view bytes) {
    DATA_BLOB in{};
    in.cbData = static_cast<DWORD>(bytes.size());
    in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return in;
}

}  // namespace

base::Result<std::string> protectToken(std::string_view plain) {
    DATA_BLOB in = blobOf(plain);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return base::fail(base::lastSysError("CryptProtectData"));
    }
    return takeBlob(out);
}

bool looksProtected(std::string_view blob) {
    // Every DPAPI blob opens with its format version, 1 as a 32-bit number, then
    // the provider's GUID (not compared: other implementations, Wine's among
    // them, put their own) and well over 60 bytes of headers and data. A plain
    // token, printable text, never decodes to that.
    static constexpr char kVersion[] = {0x01, 0x00, 0x00, 0x00};
    return blob.size() >= 60 && blob.starts_with(std::string_view(kVersion, sizeof kVersion));
}

base::Result<std::string> unprotectToken(std::string_view blob) {
    DATA_BLOB in = blobOf(blob);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return base::fail(base::lastSysError("CryptUnprotectData"));
    }
    return takeBlob(out);
}

}  // namespace velmora::config::platform
