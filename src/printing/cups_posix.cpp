// The printing interfaces over CUPS, for the native build: raw jobs, the
// server's queues, the jobs of a queue and their cancellation. The server is the
// one libcups picks (CUPS_SERVER, client.conf, else the local scheduler). Each
// queue keeps a connection for the backend's life (links.h); one value serves
// all threads.

#include <cups/cups.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/handle.h"
#include "printing/backend.h"
#include "printing/cups.h"
#include "printing/links.h"
#include "printing/spool.h"

namespace velmora::printing {

namespace {

using base::errorf;
using base::fail;
using base::Result;

// How long a request may wait on the server before it fails.
constexpr double kTimeoutSeconds = 30;

bool failed(ipp_status_t status) { return status > IPP_STATUS_OK_CONFLICTING; }

// The server's reason for the call that just failed on this thread. Read it
// first thing: the next request overwrites it. libcups reports a connection
// that ended under it with the text of an empty system code ("Success"), and
// a request that got no answer may leave the last status at "successful-ok":
// neither is said, the call is named instead.
base::Error cupsFailure(std::string_view call) {
    const ipp_status_t status = cupsLastError();
    const char* raw = cupsLastErrorString();
    const std::string_view text = raw != nullptr ? raw : "";
    const bool saysNothing = text.empty() || text == std::strerror(0) || text == "Success";
    if (!saysNothing && failed(status)) return base::Error(std::string(text));
    if (!failed(status)) {
        return errorf("%s falló sin que el servidor de impresión diera el motivo", call);
    }
    return errorf("%s falló sin que el servidor de impresión diera el motivo (%s)", call, ippErrorString(status));
}

struct ConnectionTraits {
    static http_t* invalid() { return nullptr; }
    static bool valid(http_t* h) { return h != nullptr; }
    static Result<void> close(http_t* h) {
        httpClose(h);
        return base::ok();
    }
};
using Connection = base::Scoped<http_t*, ConnectionTraits>;

using Links = KeptConnections<Connection>;

// A server that wants a password fails the request instead of libcups asking
// for one on the terminal, which would block the calling task. libcups keeps
// the callback per thread, and a kept connection serves any thread.
void noPasswords() {
    cupsSetPasswordCB2([](const char*, http_t*, const char*, const char*, void*) -> const char* { return nullptr; },
                       nullptr);
}

// Whether a connection left open by an earlier call can take a request: it is
// between requests and nothing waits to be read. A server that closed it
// (restarted, or tired of waiting) has left it readable at its end.
bool idle(http_t* http) {
    if (httpGetState(http) != HTTP_STATE_WAITING) return false;
    pollfd p{httpGetFd(http), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

Result<void> connect(Connection& c) {
    noPasswords();
    // A failed connect says why in errno only (the last IPP status is an
    // earlier request's); cleared first so that a stale code is not shown.
    errno = 0;
    c.reset(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                         static_cast<int>(kTimeoutSeconds * 1000), nullptr));
    if (!c.valid()) {
        const base::Error why = base::lastSysError("httpConnect2");
        return fail(errorf("sin conexión con el servidor de impresión %s: %w", cupsServer(), why));
    }
    httpSetTimeout(c.get(), kTimeoutSeconds, nullptr, nullptr);
    return base::ok();
}

std::string printerURI(std::string_view queue) {
    char uri[HTTP_MAX_URI];
    std::string name(queue);
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", name.c_str());
    return uri;
}

struct ResponseTraits {
    static ipp_t* invalid() { return nullptr; }
    static bool valid(ipp_t* p) { return p != nullptr; }
    static Result<void> close(ipp_t* p) {
        ippDelete(p);
        return base::ok();
    }
};
using Response = base::Scoped<ipp_t*, ResponseTraits>;

std::vector<std::string> strings(ipp_attribute_t* attr) {
    std::vector<std::string> out;
    for (int i = 0; attr != nullptr && i < ippGetCount(attr); i++) {
        const char* s = ippGetString(attr, i, nullptr);
        if (s != nullptr) out.emplace_back(s);
    }
    return out;
}

struct PrinterState {
    int state = kIppPrinterIdle;
    std::vector<std::string> reasons;
};

// The queue's state; fails when the server does not have the queue.
Result<PrinterState> printerState(http_t* http, std::string_view queue) {
    static const char* const attrs[] = {"printer-state", "printer-state-reasons"};
    ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerURI(queue).c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, attrs);
    Response resp(cupsDoRequest(http, req, "/"));
    if (resp.get() == nullptr || failed(cupsLastError())) return fail(cupsFailure("Get-Printer-Attributes"));
    PrinterState st;
    if (auto* a = ippFindAttribute(resp.get(), "printer-state", IPP_TAG_ENUM)) st.state = ippGetInteger(a, 0);
    st.reasons = strings(ippFindAttribute(resp.get(), "printer-state-reasons", IPP_TAG_KEYWORD));
    return st;
}

// Connects and checks that the server has the queue.
Result<PrinterState> openQueue(Connection& c, std::string_view queue) {
    if (auto r = connect(c); !r) return fail(r.error());
    return printerState(c.get(), queue);
}

// The call's connection open, and the queue's state read (which fails when the
// server does not have the queue). A kept connection the server dropped is
// opened again once.
Result<PrinterState> readyQueue(Links::Use& use, std::string_view queue) {
    Connection& c = use.conn();
    noPasswords();
    if (c.valid() && !idle(c.get())) c.close();
    if (c.valid()) {
        if (auto st = printerState(c.get(), queue)) return st;
        c.close();
    }
    auto st = openQueue(c, queue);
    if (!st) use.failed();
    return st;
}

// The steps of printRaw over one connection, as one Print-Job request that
// carries the document: CUPS makes the job only once the whole request has
// arrived, so an agent killed part-way leaves no job without its bytes behind
// (Create-Job and Send-Document would leave one held for 15 minutes). Pages
// mean nothing to CUPS.
//
// On the queue's kept connection the queue is not asked for again: a queue
// removed since answers the job itself with "not found". Should the server
// have dropped the connection between the check and the request, the request
// goes once more on a new one: no job can have been made of a request whose
// headers did not get through.
class cupsSession final : public SpoolSession {
public:
    explicit cupsSession(Links& links) : links_(links) {}

    Result<void> open(std::string_view queue) override {
        queue_ = queue;
        use_.emplace(links_.use(queue));
        Connection& c = use_->conn();
        noPasswords();
        if (c.valid() && !idle(c.get())) c.close();
        reused_ = c.valid();
        if (reused_) return base::ok();
        if (auto r = openQueue(c, queue); !r) {
            use_->failed();
            use_.reset();
            return fail(r.error());
        }
        return base::ok();
    }
    Result<void> startDoc(std::string_view document) override {
        auto sent = sendRequest(document);
        if (!sent && reused_) {
            reused_ = false;
            Connection& c = use_->conn();
            c.close();
            if (auto r = openQueue(c, queue_); !r) return fail(base::Error::withCause(r.error().message(), ErrNotOpened));
            sent = sendRequest(document);
        }
        return sent;
    }
    Result<void> startPage() override { return base::ok(); }
    Result<void> write(std::string_view data) override {
        if (cupsWriteRequestData(use_->conn().get(), data.data(), data.size()) != HTTP_STATUS_CONTINUE) {
            return fail(cupsFailure("Print-Job"));
        }
        return base::ok();
    }
    Result<void> endPage() override { return base::ok(); }
    Result<void> endDoc() override {
        Response resp(cupsGetResponse(use_->conn().get(), "/"));
        if (resp.get() == nullptr) return fail(cupsFailure("Print-Job"));
        answered_ = true;
        const ipp_status_t status = cupsLastError();
        if (status == IPP_STATUS_ERROR_NOT_FOUND) {
            return fail(base::Error::withCause(cupsFailure("Print-Job").message(), ErrNotOpened));
        }
        // The server answered and made no job: as a refused Create-Job was.
        if (failed(status)) return fail(base::Error::withCause(cupsFailure("Print-Job").message(), ErrJobRefused));
        return base::ok();
    }
    void close() override {
        // A request cut short leaves the connection in the middle of it.
        if (use_ && !answered_) use_->failed();
        use_.reset();
    }

private:
    Result<void> sendRequest(std::string_view document) {
        std::string title(document);
        ipp_t* req = ippNewRequest(IPP_OP_PRINT_JOB);
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerURI(queue_).c_str());
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, CUPS_FORMAT_RAW);
        // The length is not known yet: the document goes chunked.
        const http_status_t st = cupsSendRequest(use_->conn().get(), req, "/", CUPS_LENGTH_VARIABLE);
        const int code = errno;
        ippDelete(req);
        if (st != HTTP_STATUS_CONTINUE) {
            if (!failed(cupsLastError())) {
                // libcups words a broken connection as strerror(errno), which
                // reads "Success" when the server just closed it.
                if (st == HTTP_STATUS_ERROR) return fail(base::sysError(code, "Print-Job"));
                // An HTTP refusal (a password wanted, say) sets no IPP error.
                return fail(base::Error(httpStatus(st)));
            }
            return fail(cupsFailure("Print-Job"));
        }
        return base::ok();
    }

    Links& links_;
    std::optional<Links::Use> use_;
    std::string queue_;
    bool reused_ = false;
    bool answered_ = false;
};

// IPP job states of jobs that will never print.
constexpr int kIppJobCanceled = 7;
constexpr int kIppJobAborted = 8;
constexpr int kIppJobCompleted = 9;

// The jobs of the queue's whole history (finished ones included, as long as
// CUPS keeps them) named document and created at or after since, leaving out
// cancelled and aborted ones.
Result<std::vector<QueueJob>> historyJobs(Links& links, std::string_view queue, std::string_view document,
                                          Time since) {
    if (auto ok = checkName("nombre de cola", queue); !ok) return fail(ok.error());
    auto use = links.use(queue);
    if (auto printer = readyQueue(use, queue); !printer) {
        return fail(errorf("no se pudo abrir la impresora %q: %w", queue, printer.error()));
    }
    static const char* const attrs[] = {"job-id", "job-name", "job-originating-user-name", "job-state",
                                        "time-at-creation"};
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerURI(queue).c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(attrs)), nullptr, attrs);
    Response resp(cupsDoRequest(use.conn().get(), req, "/"));
    // A queue that never had a job answers "not found".
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<QueueJob>{};
    if (resp.get() == nullptr || failed(cupsLastError())) {
        const base::Error why = cupsFailure("Get-Jobs");
        use.failed();
        return fail(errorf("no se pudo leer la cola de %q: %w", queue, why));
    }

    std::vector<QueueJob> out;
    QueueJob cur;
    int state = 0;
    bool any = false;
    auto flush = [&] {
        if (any && cur.Document == document && cur.Submitted >= since && state != kIppJobCanceled &&
            state != kIppJobAborted) {
            if (state == kIppJobCompleted) cur.Status |= JobStatusPrinted;
            cur.StatusText = composedStatusText("", cur.Status);
            out.push_back(std::move(cur));
        }
        cur = QueueJob{};
        state = 0;
        any = false;
    };
    for (ipp_attribute_t* a = ippFirstAttribute(resp.get()); a != nullptr; a = ippNextAttribute(resp.get())) {
        const char* name = ippGetName(a);
        if (ippGetGroupTag(a) != IPP_TAG_JOB || name == nullptr) {
            flush();
            continue;
        }
        std::string_view n = name;
        any = true;
        if (n == "job-id") {
            cur.ID = static_cast<uint32_t>(ippGetInteger(a, 0));
        } else if (n == "job-name") {
            const char* s = ippGetString(a, 0, nullptr);
            cur.Document = s != nullptr ? s : "";
        } else if (n == "job-originating-user-name") {
            const char* s = ippGetString(a, 0, nullptr);
            cur.Owner = s != nullptr ? s : "";
        } else if (n == "job-state") {
            state = ippGetInteger(a, 0);
        } else if (n == "time-at-creation") {
            cur.Submitted = Time(std::chrono::seconds(ippGetInteger(a, 0)));
        }
    }
    flush();
    return out;
}

}  // namespace

// CUPS reports a job's state and reasons and its printer's state and reasons;
// the watchdog reads the spooler's job status bits. The mapping:
//   job pending-held                                    -> Paused
//   job processing                                      -> Printing
//   job processing-stopped                              -> Error
//   printer stopped (disabled, or stopped after a failed
//   job), or the job's reason printer-stopped           -> Offline
//   while the job is on the printer (processing or processing-stopped),
//   the printer's reasons, whatever their severity suffix:
//     offline                                           -> Offline
//     media-empty, media-needed                         -> Out of paper
// A pending job on a running printer is waiting its turn: no bits.
uint32_t cupsJobStatus(int jobState, const std::vector<std::string>& jobReasons, int printerState,
                       const std::vector<std::string>& printerReasons) {
    uint32_t status = 0;
    if (jobState == kIppJobHeld) status |= JobStatusPaused;
    if (jobState == kIppJobProcessing) status |= JobStatusPrinting;
    if (jobState == kIppJobStopped) status |= JobStatusError;
    if (printerState == kIppPrinterStopped ||
        std::find(jobReasons.begin(), jobReasons.end(), "printer-stopped") != jobReasons.end()) {
        status |= JobStatusOffline;
    }
    if (jobState == kIppJobProcessing || jobState == kIppJobStopped) {
        for (std::string_view r : printerReasons) {
            for (std::string_view suffix : {"-report", "-warning", "-error"}) {
                if (r.ends_with(suffix)) {
                    r.remove_suffix(suffix.size());
                    break;
                }
            }
            if (r == "offline") status |= JobStatusOffline;
            if (r == "media-empty" || r == "media-needed") status |= JobStatusPaperOut;
        }
    }
    return status;
}

// The printer's own state, as the spooler's printer status bits:
//   stopped (cupsdisable, or stopped after a failed job)  -> Paused
//   reasons, whatever their severity suffix:
//     offline                                           -> Offline
//     media-empty, media-needed                         -> Out of paper
//     media-jam                                         -> Paper jam
//     door-open                                         -> Door open
uint32_t cupsPrinterStatus(int printerState, const std::vector<std::string>& printerReasons) {
    uint32_t status = printerState == kIppPrinterStopped ? PrinterStatusPaused : 0;
    for (std::string_view r : printerReasons) {
        for (std::string_view suffix : {"-report", "-warning", "-error"}) {
            if (r.ends_with(suffix)) {
                r.remove_suffix(suffix.size());
                break;
            }
        }
        if (r == "offline") status |= PrinterStatusOffline;
        if (r == "media-empty" || r == "media-needed") status |= PrinterStatusPaperOut;
        if (r == "media-jam") status |= PrinterStatusPaperJam;
        if (r == "door-open") status |= PrinterStatusDoorOpen;
    }
    return status;
}

class cupsBackend final : public Backend, public NamedPrinter, public Inspector, public JobHistory {
public:
    Result<std::vector<QueueJob>> FindSubmitted(std::string_view queue, std::string_view document,
                                                Time since) override {
        return historyJobs(links_, queue, document, since);
    }

    Result<void> Print(std::string_view queue, std::string_view data) override {
        return PrintNamed(queue, kDefaultDocumentName, data);
    }

    Result<void> PrintNamed(std::string_view queue, std::string_view document,
                            std::string_view data) override {
        cupsSession session(links_);
        return printRaw(session, queue, document, data);
    }

    Result<std::vector<std::string>> Queues() override {
        auto wrapped = [](const base::Error& e) {
            return fail(errorf("no se pudieron leer las impresoras instaladas: %w", e));
        };
        Connection conn;
        if (auto r = connect(conn); !r) return wrapped(r.error());
        ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                     "printer-name");
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        Response resp(cupsDoRequest(conn.get(), req, "/"));
        std::vector<std::string> names;
        // A server without queues answers "not found".
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return names;
        if (resp.get() == nullptr || failed(cupsLastError())) return wrapped(cupsFailure("CUPS-Get-Printers"));
        for (ipp_attribute_t* a = ippFirstAttribute(resp.get()); a != nullptr; a = ippNextAttribute(resp.get())) {
            const char* name = ippGetName(a);
            if (ippGetGroupTag(a) == IPP_TAG_PRINTER && name != nullptr &&
                std::strcmp(name, "printer-name") == 0) {
                // A value of another type reads as null; skip it rather than crash.
                if (const char* s = ippGetString(a, 0, nullptr)) names.emplace_back(s);
            }
        }
        return names;
    }

    Result<std::vector<QueueJob>> QueueJobs(std::string_view queue) override {
        if (auto ok = checkName("nombre de cola", queue); !ok) return fail(ok.error());
        auto use = links_.use(queue);
        auto printer = readyQueue(use, queue);
        if (!printer) return fail(errorf("no se pudo abrir la impresora %q: %w", queue, printer.error()));

        static const char* const attrs[] = {"job-id", "job-name", "job-originating-user-name",
                                            "job-state", "job-state-reasons", "time-at-creation"};
        ipp_t* req = ippNewRequest(IPP_OP_GET_JOBS);
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerURI(queue).c_str());
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
        ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", 255);
        ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      static_cast<int>(std::size(attrs)), nullptr, attrs);
        Response resp(cupsDoRequest(use.conn().get(), req, "/"));
        if (resp.get() == nullptr || failed(cupsLastError())) {
            const base::Error why = cupsFailure("Get-Jobs");
            use.failed();
            return fail(errorf("no se pudo leer la cola de %q: %w", queue, why));
        }

        std::vector<QueueJob> jobs;
        // Each job is one group of attributes; groups are separated by a
        // nameless attribute or a change of group.
        struct Pending {
            QueueJob job;
            int state = 0;
            std::vector<std::string> reasons;
            bool any = false;
        } cur;
        auto flush = [&] {
            if (cur.any) {
                cur.job.Status = cupsJobStatus(cur.state, cur.reasons, printer->state, printer->reasons);
                cur.job.StatusText = composedStatusText("", cur.job.Status);
                jobs.push_back(std::move(cur.job));
            }
            cur = Pending{};
        };
        for (ipp_attribute_t* a = ippFirstAttribute(resp.get()); a != nullptr; a = ippNextAttribute(resp.get())) {
            const char* name = ippGetName(a);
            if (ippGetGroupTag(a) != IPP_TAG_JOB || name == nullptr) {
                flush();
                continue;
            }
            std::string_view n = name;
            cur.any = true;
            if (n == "job-id") {
                cur.job.ID = static_cast<uint32_t>(ippGetInteger(a, 0));
            } else if (n == "job-name") {
                const char* s = ippGetString(a, 0, nullptr);
                cur.job.Document = s != nullptr ? s : "";
            } else if (n == "job-originating-user-name") {
                const char* s = ippGetString(a, 0, nullptr);
                cur.job.Owner = s != nullptr ? s : "";
            } else if (n == "job-state") {
                cur.state = ippGetInteger(a, 0);
            } else if (n == "job-state-reasons") {
                cur.reasons = strings(a);
            } else if (n == "time-at-creation") {
                // Seconds since the epoch: already UTC.
                cur.job.Submitted = Time(std::chrono::seconds(ippGetInteger(a, 0)));
            }
        }
        flush();
        if (jobs.size() > 255) jobs.resize(255);
        return jobs;
    }

    Result<void> DeleteJob(std::string_view queue, uint32_t id) override {
        if (auto ok = checkName("nombre de cola", queue); !ok) return fail(ok.error());
        auto use = links_.use(queue);
        if (auto opened = readyQueue(use, queue); !opened) {
            return fail(errorf("no se pudo abrir %q para borrar el trabajo: %w", queue, opened.error()));
        }
        std::string name(queue);
        if (failed(cupsCancelJob2(use.conn().get(), name.c_str(), static_cast<int>(id), 0))) {
            const base::Error why = cupsFailure("Cancel-Job");
            use.failed();
            return fail(errorf("no se pudo borrar el trabajo %d de %q: %w", id, queue, why));
        }
        return base::ok();
    }

    Result<uint32_t> PrinterStatus(std::string_view queue) override {
        if (auto ok = checkName("nombre de cola", queue); !ok) return fail(ok.error());
        auto use = links_.use(queue);
        auto printer = readyQueue(use, queue);
        if (!printer) return fail(errorf("no se pudo abrir la impresora %q: %w", queue, printer.error()));
        return cupsPrinterStatus(printer->state, printer->reasons);
    }

private:
    Links links_;
};

std::shared_ptr<Backend> systemBackend() { return std::make_shared<cupsBackend>(); }

}  // namespace velmora::printing
