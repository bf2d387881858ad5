/*
 * Starts a program with its standard streams on two pipes and lets a test follow it. The
 * constructor builds the command line and environment block, then hands the output pipe to a
 * detached thread, which appends to the shared Output under its lock and signals each change.
 * output() and wait_for() read that text, while wait_exit() watches the process handle and then
 * gives the reader time to catch up. The destructor ends a process that is still running.
 */
#include "child_process.h"

#include <chrono>
#include <cwctype>
#include <map>
#include <thread>

namespace ovr::test {
namespace {

std::wstring _wide(const std::string& s) {
    // MultiByteToWideChar treats a length of 0 as an error, so an empty string never reaches it.
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// One argument as the C runtime splits a command line: quoted, with backslashes doubled only
// where they precede a quote.
std::wstring _quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes are held back until the next character shows what they mean. Before a quote,
        // one backslash becomes three: two that read as one, and one that escapes the quote.
        // Before other characters the run is copied as it is.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out.push_back(c);
    }
    // A trailing run meets the closing quote, so it is doubled: an argument ending in one
    // backslash gets two, which keeps that quote from being escaped.
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

// The runner's environment with `changes` applied, as a sorted block for CreateProcessW.
std::wstring _environment(const std::vector<std::string>& changes) {
    // Windows ignores case in variable names, so a change to PATH must replace an inherited Path
    // and not add a second entry. The same ordering gives the sorted block.
    std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> vars(
        [](const std::wstring& a, const std::wstring& b) {
            return _wcsicmp(a.c_str(), b.c_str()) < 0;
        });
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
        std::wstring entry = p;
        const auto eq = entry.find(L'=', 1);  // names like "=C:" start with '='
        if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
    for (const std::string& c : changes) {
        const std::wstring entry = _wide(c);
        const auto eq = entry.find(L'=');
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    std::wstring out;
    // Each entry ends in a null, and one more null after the last ends the block.
    for (const auto& [name, value] : vars) out += name + L"=" + value + L'\0';
    return out + L'\0';
}

}  // namespace

std::filesystem::path runner_dir() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::wstring(path, n)).parent_path();
}

std::filesystem::path scratch_folder(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ovr-" + name + "-" + std::to_string(GetCurrentProcessId()));
    // Clears what an earlier call with this name, or an earlier process with the same id, left
    // behind.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

ChildProcess::ChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, in_read = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return;
    if (!CreatePipe(&in_read, &input_, &inherit, 0)) return;
    // Our ends stay with us.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    // If the child inherited the write end of its own input, close_input() could not give it an
    // end of file.
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);

    std::wstring command = _quoted(exe.wstring());
    for (const std::string& a : args) command += L" " + _quoted(_wide(a));
    std::wstring env = _environment(environment);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = out_write;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer. Handle
    // inheritance must be on for the pipe ends in `si` to reach the child.
    const BOOL ok = CreateProcessW(exe.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &si, &pi);
    // The child has its own copies by now. Keeping ours open would stop the reader from ever
    // seeing the output pipe end.
    CloseHandle(out_write);
    CloseHandle(in_read);
    if (!ok) {
        CloseHandle(out_read);
        out_->text = "CreateProcessW failed: error " + std::to_string(GetLastError());
        return;
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    out_->read = out_read;
    // The thread holds its own reference to Output, so the pipe handle, lock and text outlive this
    // object if the read is still waiting.
    std::thread([out = out_] {
        char buf[4096];
        DWORD got = 0;
        while (ReadFile(out->read, buf, sizeof buf, &got, nullptr) && got > 0) {
            // The lock is taken only after ReadFile returns, so output() and wait_for() are not
            // held up while the pipe is silent.
            std::lock_guard<std::mutex> g(out->lock);
            out->text.append(buf, got);
            out->changed.notify_all();
        }
        std::lock_guard<std::mutex> g(out->lock);
        out->ended = true;
        out->changed.notify_all();
    }).detach();
}

ChildProcess::~ChildProcess() {
    if (process_) {
        if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_, 99);
            // Termination is asynchronous: wait for it, up to 10 s, before letting go of the
            // handle.
            WaitForSingleObject(process_, 10000);
        }
        CloseHandle(process_);
    }
    close_input();
}

void ChildProcess::write(const std::string& text) {
    DWORD written = 0;
    if (input_) WriteFile(input_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void ChildProcess::close_input() {
    if (input_) CloseHandle(input_);
    // A null handle makes a second close, such as the destructor's, and any later write() do
    // nothing.
    input_ = nullptr;
}

std::string ChildProcess::output() const {
    std::lock_guard<std::mutex> g(out_->lock);
    return out_->text;
}

bool ChildProcess::wait_for(const std::string& text, double seconds) const {
    std::unique_lock<std::mutex> g(out_->lock);
    // The condition is tested before the first wait and over the whole text so far, so output that
    // came earlier counts too.
    return out_->changed.wait_for(g, std::chrono::duration<double>(seconds),
                                  [&] { return out_->text.find(text) != std::string::npos; });
}

std::optional<DWORD> ChildProcess::wait_exit(double seconds) {
    if (!process_) return std::nullopt;
    if (WaitForSingleObject(process_, static_cast<DWORD>(seconds * 1000)) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    // What the process wrote is in the pipe by now: wait until the reader has taken it all.
    for (int i = 0; i < 200; ++i) {
        DWORD pending = 0;
        // Stops when the pipe is empty or can no longer be read. The loop is bounded at 200 rounds
        // of 5 ms, about a second.
        if (!PeekNamedPipe(out_->read, nullptr, 0, nullptr, &pending, nullptr) || pending == 0)
            break;
        Sleep(5);
    }
    // Bytes leave the pipe before the reader appends them to the text; this pause gives it time to
    // do so.
    Sleep(20);
    return code;
}

}  // namespace ovr::test
