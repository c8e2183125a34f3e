/*
 * Downloads a new program file to dest while hashing it, then checks its size and SHA-256 against
 * the manifest. The body streams through a fixed buffer into an OutFile, which is synced and
 * closed. The checks then run in order, and the first failure is reported. On any failure the
 * partial file is removed.
 */
#include <algorithm>
#include <limits>

#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "update/crypto.h"
#include "update/file.h"
#include "update/update.h"

namespace velmora::update {

using base::errorf;
using base::fail;
using base::Result;

Result<void> Download(std::stop_token stop, base::SteadyClock::time_point deadline, base::HttpClient& client,
                      std::string_view url,
                      const std::string& dest, const Manifest& m) {
    auto req = base::newHttpRequest("GET", url);
    if (!req) return fail(req.error());
    auto resp = client.send(std::move(stop), deadline, *req);
    if (!resp) return fail(errorf("no se pudo bajar la versión nueva: %w", resp.error()));
    // Any status other than 200 is an error.
    if ((*resp)->status() != 200) return fail(errorf("la descarga devolvió %d", (*resp)->status()));

    auto file = OutFile::create(dest);
    if (!file) return fail(file.error());

    // Size + 1 bytes at most: one byte more than announced is enough to tell.
    const int64_t limit = m.Size < 0 ? 0 : (m.Size == std::numeric_limits<int64_t>::max() ? m.Size : m.Size + 1);
    Sha256 digest;
    std::optional<base::Error> copyErr;
    int64_t n = 0;
    char buf[32 * 1024];
    while (n < limit) {
        // Asks for at most the bytes left under the limit, and never more than the buffer holds.
        size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(sizeof buf), limit - n));
        auto got = (*resp)->read(buf, want);
        if (!got) {
            copyErr = got.error();
            break;
        }
        // A zero-byte read is taken as the end of the body.
        if (*got == 0) break;
        if (auto w = file->write(buf, *got); !w) {
            copyErr = w.error();
            break;
        }
        digest.write(buf, *got);
        n += static_cast<int64_t>(*got);
    }
    // On the disk before Swap renames it into place: a power cut after the swap
    // must not leave a half-written program where the agent starts from.
    std::optional<base::Error> syncErr;
    if (!copyErr) {
        if (auto r = file->sync(); !r) syncErr = r.error();
    }
    // The file is closed on every path, before the checks and the removal below.
    auto closed = file->close();

    std::optional<base::Error> err;
    if (copyErr) {
        err = errorf("la descarga se cortó: %w", *copyErr);
    } else if (syncErr) {
        err = errorf("la versión nueva no quedó escrita en el disco: %w", *syncErr);
    } else if (!closed) {
        err = closed.error();
    } else if (n != m.Size) {
        err = errorf("tamaño %d, se esperaba %d", n, m.Size);
    } else if (!base::equalFoldASCII(digest.hex(), m.SHA256)) {
        err = base::Error("el archivo bajado no coincide con el manifiesto");
    }
    if (err) {
        (void)base::removeFile(dest, base::IfMissing::Ignore);
        return fail(*err);
    }
    return base::ok();
}

}  // namespace velmora::update
