// DPAPI, current-user scope, never prompting. No extra entropy: files written by
// earlier versions of the agent must keep loading.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <iterator>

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
        return base::fail(base::lastSysError());
    }
    return takeBlob(out);
}

bool looksProtected(std::string_view blob) {
    // Every DPAPI blob opens with its version (1) and the provider's GUID
    // {df9d8cd0-1501-11d1-8c7a-00c04fc297eb}.
    static constexpr unsigned char kHeader[] = {0x01, 0x00, 0x00, 0x00, 0xD0, 0x8C, 0x9D, 0xDF, 0x01, 0x15,
                                                0xD1, 0x11, 0x8C, 0x7A, 0x00, 0xC0, 0x4F, 0xC2, 0x97, 0xEB};
    return blob.size() > sizeof kHeader &&
           std::equal(std::begin(kHeader), std::end(kHeader), reinterpret_cast<const unsigned char*>(blob.data()));
}

base::Result<std::string> unprotectToken(std::string_view blob) {
    DATA_BLOB in = blobOf(blob);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return base::fail(base::lastSysError());
    }
    return takeBlob(out);
}

}  // namespace velmora::config::platform
