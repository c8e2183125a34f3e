/*
 * Starts child programs on Windows with stdin and stderr on NUL and stdout either on NUL or on a
 * named pipe, then lets the caller collect that output, wait for the end and terminate the child.
 * lookPath resolves a name along PATH and PATHEXT; start builds the quoted command line and the
 * child's inheritable handles under startMu and keeps the process handle and the pipe's read end
 * in a State. pumpOutput keeps one overlapped read in flight into State::buf, signalling
 * readEvent, so a caller's loop can wait on outputHandle beside endHandle; readOutput repeats it
 * until the pipe breaks. wait and waitFor block on the process handle and read its exit code.
 */
#include "process/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "base/mutex.h"

namespace velmora::process {

using namespace base;

namespace {

// Directories are excluded; any other existing entry counts as a file.
bool isFile(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Lowercases ASCII letters only, e.g. ".EXE" becomes ".exe"; other characters pass unchanged.
std::wstring lower(std::wstring s) {
    for (auto& c : s) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return s;
}

// The first call, with no buffer, returns the size including the terminating NUL; the second
// returns the length without it, so the resize drops the NUL. An unset variable gives an empty
// string.
std::wstring getEnv(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(name, v.data(), n);
    v.resize(n);
    return v;
}

// Splits on ';', strips one pair of surrounding quotes and drops empty items, so a;;"C:\x y";
// yields a and C:\x y. The <= condition takes a last item with no trailing semicolon; startPos
// then passes size and the loop ends.
std::vector<std::wstring> splitList(const std::wstring& s) {
    std::vector<std::wstring> out;
    size_t startPos = 0;
    while (startPos <= s.size()) {
        size_t semi = s.find(L';', startPos);
        if (semi == std::wstring::npos) semi = s.size();
        std::wstring item = s.substr(startPos, semi - startPos);
        if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') {
            item = item.substr(1, item.size() - 2);
        }
        if (!item.empty()) out.push_back(item);
        startPos = semi + 1;
    }
    return out;
}

// A dot counts only after the last separator: "dir.d\prog" has none, "prog.exe" has one.
bool hasExtension(const std::wstring& file) {
    size_t dot = file.find_last_of(L'.');
    if (dot == std::wstring::npos) return false;
    size_t sep = file.find_last_of(L"\\/:");
    return sep == std::wstring::npos || dot > sep;
}

// file as given when it has an extension, else file + each PATHEXT extension.
std::optional<std::wstring> findExecutable(const std::wstring& file, const std::vector<std::wstring>& exts) {
    // A name whose extension does not exist as given still gets each PATHEXT extension, so
    // "tool.v2" can resolve to "tool.v2.exe".
    if (hasExtension(file) && isFile(file)) return file;
    for (const auto& ext : exts) {
        std::wstring f = file + ext;
        if (isFile(f)) return f;
    }
    return std::nullopt;
}

// One argument as the C runtime and CommandLineToArgvW read it back: quoted when
// it is empty or holds blanks or quotes; backslashes doubled only before a quote.
void appendArg(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    // An argument with no blanks or quotes goes in bare; an empty one falls through and becomes
    // "".
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes before a quote are doubled and one more escapes the quote: x\"y becomes
        // "x\\\"y". Elsewhere they are copied as they are.
        if (c == L'"') {
            line.append(slashes * 2 + 1, L'\\');
        } else {
            line.append(slashes, L'\\');
        }
        slashes = 0;
        line += c;
    }
    line.append(slashes * 2, L'\\');
    line += L'"';
}

// A pipe for a child's output whose read end takes overlapped reads (an
// anonymous pipe does not): a named pipe with a name nobody else uses, one
// instance, its client end opened at once for the child.
Result<void> outputPipe(OsHandle& readEnd, OsHandle& writeEnd) {
    // The process id, this counter and the tick count keep names apart within and across
    // processes; FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail rather than join a pipe that
    // already has the name.
    static std::atomic<unsigned> counter{0};
    wchar_t name[96];
    std::swprintf(name, 96, L"\\\\.\\pipe\\velmora-out-%lu-%u-%llu", GetCurrentProcessId(), ++counter,
                  static_cast<unsigned long long>(GetTickCount64()));
    OsHandle r(CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                65536, 0, nullptr));
    if (!r.valid()) return fail(lastSysError());
    // Opening the client end at once takes the only instance, so no other client can connect. It
    // is opened without overlapped I/O and is not inheritable; start hands the child an
    // inheritable duplicate.
    OsHandle w(CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!w.valid()) return fail(lastSysError());
    readEnd = std::move(r);
    writeEnd = std::move(w);
    return ok();
}

// Handles are made inheritable only while this lock is held and closed before it
// is released, so two starts on different threads never pass each other's pipe
// ends (which would keep a pipe open after its child ended).
base::Mutex startMu;

}  // namespace

// Made by start and held through a shared_ptr; process and pid describe the child, and the output
// fields are set only when stdout is captured.
struct Process::State {
    OsHandle process;
    DWORD pid = 0;
    // The output's read end, read with overlapped reads that signal readEvent,
    // so that a loop can wait for output beside its other handles.
    OsHandle outRead;
    OsHandle readEvent;
    // Reset for each read; its hEvent is readEvent, so completion signals what outputHandle
    // returns.
    OVERLAPPED ov{};
    bool pending = false;  // a read is in flight into buf
    char buf[4096];
    std::string collected;
    // Before the handles go: a read in flight must end first.
    ~State() { closeOutput(); }
    // Cancels and then waits (bWait TRUE) for a read in flight, so the system no longer writes
    // into buf or ov. Used at destruction, on read errors and once the pipe breaks.
    void closeOutput() {
        if (outRead.valid() && pending) {
            // The read in flight writes into buf: it has to end before buf goes.
            CancelIoEx(outRead.get(), &ov);
            DWORD n = 0;
            GetOverlappedResult(outRead.get(), &ov, &n, TRUE);
        }
        pending = false;
        outRead.reset();
    }
};

// Returns the narrowed path found. Only PATH entries are searched, never the current folder unless
// PATH names it.
Result<std::string> lookPath(std::string_view name) {
    auto notFound = [&] {
        return fail(Error::withCause(textf("no se encontró el programa %q en el PATH", name), ErrNotExist));
    };
    if (name.empty()) return notFound();
    const std::wstring wname = widen(name);

    std::vector<std::wstring> exts;
    for (auto& e : splitList(getEnv(L"PATHEXT"))) {
        // "EXE" becomes ".exe"; an unset or empty PATHEXT falls back to the four defaults below.
        if (!e.empty() && e.front() != L'.') e.insert(e.begin(), L'.');
        exts.push_back(lower(e));
    }
    if (exts.empty()) exts = {L".com", L".exe", L".bat", L".cmd"};

    // A name with a separator or drive colon, such as "bin\tool" or "C:tool", is tried only as
    // given, never along PATH.
    if (wname.find_first_of(L"\\/:") != std::wstring::npos) {
        if (auto f = findExecutable(wname, exts)) return narrow(*f);
        return notFound();
    }
    for (const auto& dir : splitList(getEnv(L"PATH"))) {
        std::wstring base = dir;
        // splitList drops empty items, so back() always has a character.
        if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
        if (auto f = findExecutable(base + wname, exts)) return narrow(*f);
    }
    return notFound();
}

Result<Process> start(const Command& cmd) {
    auto found = lookPath(cmd.program);
    if (!found) return fail(found.error());
    const std::wstring path = widen(*found);

    std::wstring line;
    // Argument zero is the resolved path, quoted as needed, not cmd.program.
    appendArg(line, path);
    for (const auto& a : cmd.args) appendArg(line, widen(a));

    auto startError = [&](const Error& cause) {
        return fail(errorf("no se pudo iniciar %s: %w", cmd.program, cause));
    };

    OsHandle outRead, outWrite, readEvent;
    if (cmd.captureStdout) {
        if (auto made = outputPipe(outRead, outWrite); !made) return startError(made.error());
        // Manual reset and initially unsignalled: it stays signalled after a read completes until
        // the next ReadFile resets it.
        readEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!readEvent.valid()) return startError(lastSysError());
    }

    // Held from the creation of the child's inheritable handles until they are closed after
    // CreateProcessW.
    base::MutexLock lk(startMu);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // The child's ends: inheritable, so closed before the lock is released.
    OsHandle nulIn(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr));
    OsHandle nulOut(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                0, nullptr));
    OsHandle childOut;
    if (!nulIn.valid() || !nulOut.valid() ||
        (outWrite.valid() && !DuplicateHandle(GetCurrentProcess(), outWrite.get(), GetCurrentProcess(),
                                              reinterpret_cast<HANDLE*>(childOut.out()), 0, TRUE,
                                              DUPLICATE_SAME_ACCESS))) {
        return startError(lastSysError());
    }
    // Only the child's inheritable duplicate of the write end remains, and it is closed below once
    // the child holds it, so the read end sees ERROR_BROKEN_PIPE when the child and its heirs
    // exit.
    outWrite.reset();

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nulIn.get();
    si.StartupInfo.hStdOutput = childOut.valid() ? childOut.get() : nulOut.get();
    si.StartupInfo.hStdError = nulOut.get();

    // Only these handles reach the child, whatever else is inheritable right now.
    HANDLE handles[3] = {nulIn.get(), nulOut.get(), childOut.get()};
    // childOut comes last, so the count of 2 leaves it out when stdout is not captured.
    DWORD nHandles = childOut.valid() ? 3 : 2;
    std::vector<char> attrBuf;
    SIZE_T attrSize = 0;
    // This call only reports the size needed for one attribute. If any step fails, the child is
    // still created without the list, and then every handle inheritable at that moment passes to
    // it; startMu limits which ones those are.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    attrBuf.resize(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    bool haveAttrs = attrSize > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
    if (haveAttrs && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                                nHandles * sizeof(HANDLE), nullptr, nullptr)) {
        DeleteProcThreadAttributeList(attrs);
        haveAttrs = false;
    }
    if (haveAttrs) si.lpAttributeList = attrs;

    DWORD flags = cmd.creationFlags | CREATE_UNICODE_ENVIRONMENT;
    if (haveAttrs) flags |= EXTENDED_STARTUPINFO_PRESENT;
    std::wstring dir = cmd.workDir ? widen(*cmd.workDir) : std::wstring();
    PROCESS_INFORMATION pi{};
    // The command line is passed as a writable buffer because CreateProcessW may modify it;
    // bInheritHandles must be TRUE for the standard handles to reach the child.
    BOOL created = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                  cmd.workDir ? dir.c_str() : nullptr, &si.StartupInfo, &pi);
    // Taken at once, before the calls below can overwrite the last error.
    Error createErr = created ? Error("") : lastSysError();
    if (haveAttrs) DeleteProcThreadAttributeList(attrs);
    nulIn.reset();
    nulOut.reset();
    childOut.reset();
    lk.unlock();

    if (!created) return startError(createErr);
    OsHandle thread(pi.hThread);  // not needed: closed at once
    auto s = std::make_shared<Process::State>();
    s->process.reset(pi.hProcess);
    s->pid = pi.dwProcessId;
    s->outRead = std::move(outRead);
    s->readEvent = std::move(readEvent);
    return Process(std::move(s));
}

int64_t Process::pid() const { return s_ ? static_cast<int64_t>(s_->pid) : -1; }

// Returns false while a read is in flight, so the caller waits on readEvent, and true once the
// pipe is broken and closed, or when there is no output to read. Each loop takes a finished read
// into collected and issues the next.
Result<bool> Process::pumpOutput() {
    if (!s_ || !s_->outRead.valid()) return true;
    State& st = *s_;
    while (true) {
        DWORD n = 0;
        if (st.pending) {
            if (!GetOverlappedResult(st.outRead.get(), &st.ov, &n, FALSE)) {
                const DWORD code = GetLastError();
                if (code == ERROR_IO_INCOMPLETE) return false;
                st.pending = false;
                // Broken pipe means end of output: the loop exits, closes the read end and reports
                // done.
                if (code == ERROR_BROKEN_PIPE) break;  // every writer closed its end
                st.closeOutput();
                return fail(errorf("no se pudo leer la salida del programa: %w", sysError(static_cast<int>(code))));
            }
            st.pending = false;
            st.collected.append(st.buf, n);
            continue;
        }
        st.ov = OVERLAPPED{};
        st.ov.hEvent = st.readEvent.get();
        // Done at once or not, the outcome is taken above.
        if (ReadFile(st.outRead.get(), st.buf, sizeof st.buf, nullptr, &st.ov)) {
            st.pending = true;
            continue;
        }
        const DWORD code = GetLastError();
        if (code == ERROR_IO_PENDING) {
            st.pending = true;
            return false;
        }
        if (code == ERROR_BROKEN_PIPE) break;
        st.closeOutput();
        return fail(errorf("no se pudo leer la salida del programa: %w", sysError(static_cast<int>(code))));
    }
    st.closeOutput();
    return true;
}

std::string Process::takeOutput() { return s_ ? std::exchange(s_->collected, std::string()) : std::string(); }

Waitable Process::endHandle() const { return s_ ? s_->process.get() : kNoWaitable; }

// Returns kNoWaitable once output has ended, so a loop stops waiting for output.
Waitable Process::outputHandle() const {
    return s_ && s_->outRead.valid() ? s_->readEvent.get() : kNoWaitable;
}

// Blocks until the pipe breaks; each wait ends when the read in flight completes and signals
// readEvent.
Result<std::string> Process::readOutput() {
    while (true) {
        auto done = pumpOutput();
        if (!done) return fail(done.error());
        if (*done) return takeOutput();
        WaitForSingleObject(s_->readEvent.get(), INFINITE);
    }
}

namespace {

// Times out to an empty optional; the exit code DWORD is cast to int, so codes above INT_MAX come
// out negative and kill() below leaves 1.
Result<std::optional<int>> waitProcess(HANDLE process, DWORD ms) {
    DWORD w = WaitForSingleObject(process, ms);
    if (w == WAIT_TIMEOUT) return std::optional<int>();
    if (w != WAIT_OBJECT_0) return fail(errorf("no se pudo esperar al proceso: %w", lastSysError()));
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) {
        return fail(errorf("no se pudo leer el resultado del proceso: %w", lastSysError()));
    }
    return std::optional<int>(static_cast<int>(code));
}

}  // namespace

Result<int> Process::wait() {
    if (!s_ || !s_->process.valid()) return fail("no hay proceso");
    auto r = waitProcess(s_->process.get(), INFINITE);
    if (!r) return fail(r.error());
    return **r;
}

Result<std::optional<int>> Process::waitFor(std::chrono::milliseconds timeout) {
    if (!s_ || !s_->process.valid()) return fail("no hay proceso");
    // Negative timeouts become 0, a single check, and huge ones stay below INFINITE so they never
    // turn into an unbounded wait.
    int64_t ms = std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1);
    return waitProcess(s_->process.get(), static_cast<DWORD>(ms));
}

Result<void> Process::kill() {
    if (!s_ || !s_->process.valid()) return fail("no hay proceso");
    if (TerminateProcess(s_->process.get(), 1)) return ok();
    Error e = lastSysError();
    DWORD code = 0;
    // If termination failed but the child has already ended, the kill counts as done.
    if (GetExitCodeProcess(s_->process.get(), &code) && code != STILL_ACTIVE) return ok();
    return fail(errorf("no se pudo terminar el proceso: %w", e));
}

}  // namespace velmora::process
