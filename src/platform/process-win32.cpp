// Children on Windows: CreateProcessW with one command line, which the child's
// C runtime splits into arguments again. Each argument is quoted so that it
// comes back unchanged (see quote_argument), and the program is looked up on
// PATH alone, never in the current directory, where a project could hold a
// program of the same name.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwctype>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/command_words.hpp"
#include "platform/environment.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "platform/running_child.hpp"
#include "platform/win32_support-win32.hpp"

namespace wrenlift::platform {
namespace {

using win32::UniqueHandle;

// How long a child gets to end after an interrupt, which it has had from the
// console itself, before it is ended outright.
constexpr auto grace_period = std::chrono::seconds(3);

// Quoted the way the C runtime's parser and CommandLineToArgvW read it: inside
// quotes, backslashes are literal except before a quote, where each pair
// stands for one backslash and an odd one escapes the quote.
std::wstring quote_argument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted += c;
    }
    // The closing quote must not be escaped by the argument's own backslashes.
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

// The full path of the program, from PATH with the extensions of %PATHEXT%
// that name programs CreateProcessW can start directly; a name with a
// directory in it is taken as it is.
std::optional<std::wstring> find_program(std::string_view program) {
    std::wstring name = win32::widen(program);
    if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
    auto path = environment_variable("PATH");
    if (!path) return std::nullopt;
    const bool has_extension = name.find(L'.') != std::wstring::npos;
    std::vector<std::wstring> extensions;
    if (has_extension) extensions.emplace_back();
    extensions.emplace_back(L".exe");
    extensions.emplace_back(L".com");
    std::wstring dirs = win32::widen(*path);
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(L';', start);
        if (end == std::wstring::npos) end = dirs.size();
        std::wstring dir = dirs.substr(start, end - start);
        start = end + 1;
        // Entries may be quoted when they hold a semicolon.
        dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
        if (dir.empty()) continue;
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        for (const auto& extension : extensions) {
            std::wstring candidate = dir + name + extension;
            const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                return candidate;
        }
    }
    return std::nullopt;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(x) == std::towupper(y);
           });
}

// This process's environment with the command's entries on top (names compare
// without case on Windows), as the block CreateProcessW takes.
std::wstring environment_block(const std::vector<std::string>& extra) {
    std::vector<std::wstring> entries;
    auto name_of = [](std::wstring_view entry) {
        // Entries such as "=C:=C:\dir" keep their leading '='.
        return entry.substr(0, entry.find(L'=', 1));
    };
    std::vector<std::wstring> wide_extra;
    for (const auto& entry : extra) wide_extra.push_back(win32::widen(entry));
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            std::wstring_view view(entry);
            bool replaced = false;
            for (const auto& mine : wide_extra)
                replaced = replaced || same_name(name_of(mine), name_of(view));
            if (!replaced) entries.emplace_back(view);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (auto& entry : wide_extra) entries.push_back(std::move(entry));
    std::wstring result;
    for (const auto& entry : entries) {
        result += entry;
        result += L'\0';
    }
    result += L'\0';
    return result;
}

Result<UniqueHandle> inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        return win32::last_error();
    return UniqueHandle(copy);
}

Result<UniqueHandle> open_null(bool for_input) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null = ::CreateFileW(L"NUL", for_input ? GENERIC_READ : GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (null == INVALID_HANDLE_VALUE) return win32::last_error();
    return UniqueHandle(null);
}

struct Pipe {
    UniqueHandle read;   // ours, not inherited
    UniqueHandle write;  // the child's
};

Result<Pipe> open_pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, &inherit, 0)) return win32::last_error();
    Pipe pipe{UniqueHandle(read), UniqueHandle(write)};
    if (!::SetHandleInformation(pipe.read.get(), HANDLE_FLAG_INHERIT, 0)) return win32::last_error();
    return pipe;
}

// The child's end of one standard stream; for a pipe, `ours` gets the other end.
Result<UniqueHandle> child_stream(DWORD standard, Stream mode, UniqueHandle& ours) {
    switch (mode) {
    case Stream::inherit: {
        HANDLE own = ::GetStdHandle(standard);
        // Without a console or a redirection there is nothing to pass on.
        if (own == nullptr || own == INVALID_HANDLE_VALUE) return open_null(standard == STD_INPUT_HANDLE);
        return inheritable_copy(own);
    }
    case Stream::null: return open_null(standard == STD_INPUT_HANDLE);
    case Stream::pipe: {
        auto pipe = open_pipe();
        if (!pipe) return std::move(pipe).error();
        ours = std::move(pipe->read);
        return std::move(pipe->write);
    }
    }
    return Error::os(EINVAL);
}

// The list of handles a child may inherit: these three and nothing else, so
// that a child never holds the pipe of another one, which would keep that
// pipe from ever reporting its end.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        // The same handle twice is refused.
        std::sort(handles_.begin(), handles_.end());
        handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            list_ = nullptr;
            return;
        }
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            ::DeleteProcThreadAttributeList(list_);
            list_ = nullptr;
        }
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    ~HandleList() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A started child that is waited for before this object is gone, unless it
// has been released; an interrupt of this program ends it first.
class Child {
public:
    explicit Child(UniqueHandle process) : process_(std::move(process)) {}
    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) = delete;
    ~Child() {
        if (process_.valid()) (void)wait();
    }

    Result<ExitStatus> wait() {
        auto ended = wait_for(INFINITE);
        if (!ended) return std::move(ended).error();
        return **ended;
    }

    // As wait(), giving up after `milliseconds`: none then.
    Result<std::optional<ExitStatus>> wait_for(DWORD milliseconds) {
        // Already ended by stop_after_interrupt().
        if (!process_.valid()) return interrupted();
        HANDLE handles[2] = {process_.get(), win32::interrupt_event()};
        const DWORD count = handles[1] != nullptr ? 2 : 1;
        const DWORD woke = ::WaitForMultipleObjects(count, handles, FALSE, milliseconds);
        if (woke == WAIT_OBJECT_0 + 1 || pending_interrupt() != 0) {
            stop();
            return interrupted();
        }
        if (woke == WAIT_TIMEOUT) return std::optional<ExitStatus>();
        if (woke != WAIT_OBJECT_0) {
            auto failure = win32::last_error();
            process_.reset();
            return failure;
        }
        DWORD code = 0;
        const bool got = ::GetExitCodeProcess(process_.get(), &code);
        process_.reset();
        if (!got) return win32::last_error();
        return std::optional(ExitStatus{static_cast<int>(code)});
    }

    // Ended outright, as SIGKILL would, and waited for.
    void kill() {
        if (!process_.valid()) return;
        ::TerminateProcess(process_.get(), 128 + 9);
        ::WaitForSingleObject(process_.get(), INFINITE);
        process_.reset();
    }

    void release() { process_.reset(); }

    // The child has had the interrupt from the console; it gets the grace
    // period to end and is then ended outright.
    void stop_after_interrupt() {
        if (process_.valid()) stop();
    }

private:
    void stop() {
        const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(grace_period).count();
        if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(grace)) != WAIT_OBJECT_0) {
            ::TerminateProcess(process_.get(), 128 + pending_interrupt());
            ::WaitForSingleObject(process_.get(), INFINITE);
        }
        process_.reset();
    }

    UniqueHandle process_;
};

// Members go last to first: our pipe ends are closed before the child is
// waited for.
struct StartedChild {
    Child child;
    UniqueHandle out;
    UniqueHandle err;
};

Result<StartedChild> start_child(const Command& command, Stream in, Stream out, Stream err) {
    if (pending_interrupt() != 0) return interrupted();
    if (auto whole = check_command_words(command); !whole) return std::move(whole).error();
    auto program = find_program(command.program);
    if (!program) return Error::os(ENOENT);

    UniqueHandle out_read, err_read, unused;
    auto child_in = child_stream(STD_INPUT_HANDLE, in == Stream::pipe ? Stream::null : in, unused);
    if (!child_in) return std::move(child_in).error();
    auto child_out = child_stream(STD_OUTPUT_HANDLE, out, out_read);
    if (!child_out) return std::move(child_out).error();
    auto child_err = child_stream(STD_ERROR_HANDLE, err, err_read);
    if (!child_err) return std::move(child_err).error();

    std::wstring line = quote_argument(win32::widen(command.program));
    for (const auto& arg : command.args) {
        line += L' ';
        line += quote_argument(win32::widen(arg));
    }
    std::wstring environment;
    if (!command.env.empty()) environment = environment_block(command.env);
    std::wstring working_dir = win32::widen(command.working_dir);

    HandleList inherited({child_in->get(), child_out->get(), child_err->get()});
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_in->get();
    startup.StartupInfo.hStdOutput = child_out->get();
    startup.StartupInfo.hStdError = child_err->get();
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (inherited.get() != nullptr) {
        startup.lpAttributeList = inherited.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                          environment.empty() ? nullptr : environment.data(),
                          working_dir.empty() ? nullptr : working_dir.c_str(), &startup.StartupInfo, &info))
        return win32::last_error();
    ::CloseHandle(info.hThread);
    // The child's ends now live in the child only; ours close on return, so
    // that our reads see the end once it is done.
    return StartedChild{Child(UniqueHandle(info.hProcess)), std::move(out_read), std::move(err_read)};
}

// Reads one pipe to its end, handing every piece to `sink`, or until
// `done` (when given) says that is enough.
template <class Sink>
void read_to_end(HANDLE pipe, Sink& sink, const std::function<bool()>& done) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) || got == 0)
            return;
        sink(std::string_view(buffer.data(), got));
        if (done && done()) return;
    }
}

// Reads both pipes at once, each on a thread of its own: anonymous pipes
// cannot be waited for together, and reading one after the other could leave
// the child blocked on the full one. Each sink is fed from one thread only.
// An interrupt ends the wait: the child is ended, which closes its ends of
// the pipes, and the readers see the end. So does the timeout, when there is
// one: the result is then false, the child already ended (the readers could
// not be stopped otherwise).
template <class OnOut, class OnErr>
Result<bool> drain_pipes(StartedChild& started, OnOut&& on_out, OnErr&& on_err,
                         const std::function<bool()>& output_done, DWORD timeout) {
    UniqueHandle finished(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!finished.valid()) return win32::last_error();
    std::atomic<int> reading{2};
    auto read = [&](HANDLE pipe, auto& sink, const std::function<bool()>& done) {
        read_to_end(pipe, sink, done);
        if (--reading == 0) ::SetEvent(finished.get());
    };
    HANDLE out = started.out.get();
    HANDLE err = started.err.get();
    std::thread errors([&, err] { read(err, on_err, {}); });
    // Enough output: our end is closed at once, so that a child writing more
    // fails there and ends, closing its errors too. Only this thread uses
    // the handle until it is joined.
    std::thread output([&, out] {
        read(out, on_out, output_done);
        if (output_done) started.out.reset();
    });
    HANDLE events[2] = {finished.get(), win32::interrupt_event()};
    const DWORD count = events[1] != nullptr ? 2 : 1;
    const DWORD woke = ::WaitForMultipleObjects(count, events, FALSE, timeout);
    const bool timed_out = woke == WAIT_TIMEOUT;
    if (timed_out)
        started.child.kill();
    else if (woke != WAIT_OBJECT_0)
        started.child.stop_after_interrupt();
    output.join();
    errors.join();
    started.out.reset();
    started.err.reset();
    if (pending_interrupt() != 0) return interrupted();
    return !timed_out;
}

DWORD milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // INFINITE is a value of its own: a far deadline stops just short of it.
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INFINITE - 1));
}

}  // namespace

struct RunningChild::State {
    StartedChild started;
};

RunningChild::RunningChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunningChild::RunningChild(RunningChild&&) noexcept = default;
RunningChild::~RunningChild() = default;

Result<RunningChild> RunningChild::start(const Command& command, Stream in, Stream out, Stream err) {
    auto started = start_child(command, in, out, err);
    if (!started) return std::move(started).error();
    return RunningChild(std::make_unique<State>(State{std::move(*started)}));
}

Status RunningChild::drain(const Sink& on_out, const Sink& on_err, const std::function<bool()>& output_done) {
    auto drained = drain_pipes(state_->started, on_out, on_err, output_done, INFINITE);
    if (!drained) return std::move(drained).error();
    return {};
}

Result<bool> RunningChild::drain_until(const Sink& on_out, const Sink& on_err, Deadline deadline) {
    return drain_pipes(state_->started, on_out, on_err, {}, milliseconds_until(deadline));
}

Result<ExitStatus> RunningChild::wait() { return state_->started.child.wait(); }

Result<std::optional<ExitStatus>> RunningChild::wait_until(Deadline deadline) {
    return state_->started.child.wait_for(milliseconds_until(deadline));
}

void RunningChild::kill() { state_->started.child.kill(); }

void RunningChild::release() { state_->started.child.release(); }

bool is_on_search_path(std::string_view program) { return find_program(program).has_value(); }

std::optional<std::filesystem::path> find_on_search_path(std::string_view program) {
    auto found = find_program(program);
    if (!found) return std::nullopt;
    return std::filesystem::path(*found);
}

}  // namespace wrenlift::platform
