// winspoolBackend: the printing interfaces over the Windows print spooler. Each
// queue keeps its printer handle for the backend's life (links.h).

#include <windows.h>
#include <winspool.h>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/handle.h"
#include "base/text.h"
#include "printing/backend.h"
#include "printing/jobinfo_win.h"
#include "printing/links.h"
#include "printing/spool.h"

namespace velmora::printing {

namespace {

using base::errorf;
using base::fail;
using base::Result;

// Wine's spooler fails some calls (EnumJobsW) without setting a code: the last
// error is cleared before each spooler call so that a code an earlier call left
// is never shown as the reason.
void clearLastError() { SetLastError(ERROR_SUCCESS); }

struct PrinterTraits {
    static HANDLE invalid() { return nullptr; }
    static bool valid(HANDLE h) { return h != nullptr; }
    static Result<void> close(HANDLE h) {
        if (!ClosePrinter(h)) return fail(base::lastSysError("ClosePrinter"));
        return base::ok();
    }
};
using PrinterHandle = base::Scoped<HANDLE, PrinterTraits>;

// Opens queue with no PRINTER_DEFAULTS; the name goes to the spooler unchanged.
Result<PrinterHandle> openPrinter(std::string_view queue) {
    std::wstring name = base::widen(queue);
    HANDLE h = nullptr;
    clearLastError();
    if (!OpenPrinterW(name.data(), &h, nullptr)) return fail(base::lastSysError("OpenPrinterW"));
    return PrinterHandle(h);
}

using Links = KeptConnections<PrinterHandle>;

// The call's printer handle, opened when the queue has none kept open.
Result<void> ready(Links::Use& use, std::string_view queue) {
    if (use.conn().valid()) return base::ok();
    auto h = openPrinter(queue);
    if (!h) {
        use.failed();
        return fail(h.error());
    }
    use.conn() = std::move(*h);
    return base::ok();
}

// On the queue's kept handle; should the spooler no longer know it (restarted),
// the document is started once more on a new handle: no job exists before
// StartDocPrinter succeeds.
class winspoolSession final : public SpoolSession {
public:
    explicit winspoolSession(Links& links) : links_(links) {}

    Result<void> open(std::string_view queue) override {
        queue_ = queue;
        use_.emplace(links_.use(queue));
        reused_ = use_->conn().valid();
        if (auto r = ready(*use_, queue); !r) {
            use_.reset();
            return r;
        }
        handle_ = use_->conn().get();
        return base::ok();
    }
    Result<void> startDoc(std::string_view document) override {
        auto started = start(document);
        if (!started && reused_) {
            reused_ = false;
            use_->conn().close();
            handle_ = nullptr;
            if (auto r = ready(*use_, queue_); !r) {
                return fail(base::Error::withCause(r.error().message(), ErrNotOpened));
            }
            handle_ = use_->conn().get();
            started = start(document);
        }
        return started;
    }
    Result<void> startPage() override {
        clearLastError();
        if (!StartPagePrinter(handle_)) return fail(base::lastSysError("StartPagePrinter"));
        return base::ok();
    }
    Result<void> write(std::string_view data) override {
        if (data.size() > std::numeric_limits<DWORD>::max()) {
            return fail(base::textf("%d bytes no caben en una sola escritura", data.size()));
        }
        DWORD written = 0;
        clearLastError();
        if (!WritePrinter(handle_, const_cast<char*>(data.data()), static_cast<DWORD>(data.size()),
                          &written)) {
            return fail(base::lastSysError("WritePrinter"));
        }
        // A short write would drop the rest of the ticket while reporting success.
        if (written != data.size()) {
            return fail(base::textf("se escribieron %d de %d bytes", written, data.size()));
        }
        return base::ok();
    }
    Result<void> endPage() override {
        clearLastError();
        if (!EndPagePrinter(handle_)) return fail(base::lastSysError("EndPagePrinter"));
        return base::ok();
    }
    Result<void> endDoc() override {
        clearLastError();
        if (!EndDocPrinter(handle_)) return fail(base::lastSysError("EndDocPrinter"));
        ended_ = true;
        return base::ok();
    }
    void close() override {
        // A handle left inside a document it could not end is not reused.
        if (use_ && !ended_) use_->failed();
        use_.reset();
        handle_ = nullptr;
    }
    ~winspoolSession() override { close(); }

private:
    Result<void> start(std::string_view document) {
        std::wstring name = base::widen(document);
        wchar_t datatype[] = L"RAW";
        DOC_INFO_1W info{name.data(), nullptr, datatype};
        clearLastError();
        if (StartDocPrinterW(handle_, 1, reinterpret_cast<BYTE*>(&info)) == 0) {
            return fail(base::lastSysError("StartDocPrinterW"));
        }
        return base::ok();
    }

    Links& links_;
    std::optional<Links::Use> use_;
    std::string queue_;
    HANDLE handle_ = nullptr;
    bool reused_ = false;
    bool ended_ = false;
};

std::string narrowOrEmpty(const wchar_t* s) { return s == nullptr ? std::string() : base::narrow(s); }

// Calls enumerate(buffer, size, &needed, &returned) until the buffer is as large
// as the spooler asks; the system's error for call when it fails otherwise.
template <class Enumerate>
Result<std::pair<std::vector<BYTE>, DWORD>> enumerateGrowing(std::string_view call, Enumerate enumerate) {
    std::vector<BYTE> buf;
    for (;;) {
        DWORD needed = 0, returned = 0;
        clearLastError();
        if (enumerate(buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()), &needed,
                      &returned)) {
            return std::pair{std::move(buf), returned};
        }
        const DWORD code = GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER || needed <= buf.size()) {
            return fail(base::sysError(static_cast<int>(code), call));
        }
        buf.resize(needed);
    }
}

}  // namespace

class winspoolBackend final : public Backend, public NamedPrinter, public Inspector, public JobHistory {
public:
    // Only jobs still queued or printing: one that printed is gone from the list.
    Result<std::vector<QueueJob>> FindSubmitted(std::string_view queue, std::string_view document,
                                                Time since) override {
        auto jobs = QueueJobs(queue);
        if (!jobs) return fail(jobs.error());
        return submittedAmong(*jobs, document, since);
    }

    Result<void> Print(std::string_view queue, std::string_view data) override {
        return PrintNamed(queue, kDefaultDocumentName, data);
    }

    Result<void> PrintNamed(std::string_view queue, std::string_view document,
                            std::string_view data) override {
        winspoolSession session(links_);
        return printRaw(session, queue, document, data);
    }

    Result<std::vector<std::string>> Queues() override {
        auto r = enumerateGrowing("EnumPrintersW", [](BYTE* buf, DWORD size, DWORD* needed, DWORD* returned) {
            return EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 5, buf, size,
                                 needed, returned);
        });
        if (!r) return fail(errorf("no se pudieron leer las impresoras instaladas: %w", r.error()));
        const auto* info = reinterpret_cast<const PRINTER_INFO_5W*>(r->first.data());
        std::vector<std::string> names;
        for (DWORD i = 0; i < r->second; i++) names.push_back(narrowOrEmpty(info[i].pPrinterName));
        return names;
    }

    Result<std::vector<QueueJob>> QueueJobs(std::string_view queue) override {
        if (auto ok = checkName("nombre de cola", queue); !ok) return fail(ok.error());
        auto use = links_.use(queue);
        auto r = withHandle(use, queue, [&](HANDLE h) {
            return enumerateGrowing("EnumJobsW", [&](BYTE* buf, DWORD size, DWORD* needed, DWORD* returned) {
                return EnumJobsW(h, 0, 255, 1, buf, size, needed, returned);
            });
        });
        if (!r) return fail(r.error());
        if (!*r) return fail(errorf("no se pudo leer la cola de %q: %w", queue, r->error()));
        return queueJobsFromRecords(reinterpret_cast<const JOB_INFO_1W*>((*r)->first.data()), (*r)->second);
    }

    Result<void> DeleteJob(std::string_view queue, uint32_t id) override {
        if (auto ok = checkName("nombre de cola", queue); !ok) return fail(ok.error());
        auto use = links_.use(queue);
        if (auto r = ready(use, queue); !r) {
            return fail(errorf("no se pudo abrir %q para borrar el trabajo: %w", queue, r.error()));
        }
        clearLastError();
        if (!SetJobW(use.conn().get(), id, 0, nullptr, JOB_CONTROL_DELETE)) {
            const base::Error err = base::lastSysError("SetJobW");
            use.failed();
            return fail(errorf("no se pudo borrar el trabajo %d de %q: %w", id, queue, err));
        }
        return base::ok();
    }

    Result<uint32_t> PrinterStatus(std::string_view queue) override {
        if (auto ok = checkName("nombre de cola", queue); !ok) return fail(ok.error());
        auto use = links_.use(queue);
        auto r = withHandle(use, queue, [&](HANDLE h) {
            return enumerateGrowing("GetPrinterW", [&](BYTE* buf, DWORD size, DWORD* needed, DWORD* returned) {
                *returned = 1;
                return GetPrinterW(h, 2, buf, size, needed);
            });
        });
        if (!r) return fail(r.error());
        if (!*r) return fail(errorf("no se pudo leer el estado de %q: %w", queue, r->error()));
        const auto& buf = (*r)->first;
        if (buf.size() < sizeof(PRINTER_INFO_2W)) {
            return fail(base::textf("no se pudo leer el estado de %q: el spooler no dio datos", queue));
        }
        return printerStatusFromRecord(*reinterpret_cast<const PRINTER_INFO_2W*>(buf.data()));
    }

private:
    // Runs read(handle) on the queue's handle; a kept handle that fails is
    // replaced by a new one for one more try (the spooler may have restarted).
    // Fails only when the printer cannot be opened; read's own failure is the
    // inner result.
    template <class Read>
    auto withHandle(Links::Use& use, std::string_view queue, Read read) -> Result<decltype(read(HANDLE{}))> {
        const bool reused = use.conn().valid();
        if (auto r = ready(use, queue); !r) {
            return fail(errorf("no se pudo abrir la impresora %q: %w", queue, r.error()));
        }
        auto out = read(use.conn().get());
        if (!out && reused) {
            use.conn().close();
            if (auto r = ready(use, queue); !r) {
                return fail(errorf("no se pudo abrir la impresora %q: %w", queue, r.error()));
            }
            out = read(use.conn().get());
        }
        if (!out) use.failed();
        return out;
    }

    Links links_;
};

std::shared_ptr<Backend> systemBackend() { return std::make_shared<winspoolBackend>(); }

}  // namespace velmora::printing
