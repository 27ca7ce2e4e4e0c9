#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/command_words.hpp"
#include "platform/interrupt.hpp"
#include "platform/running_child.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace wrenlift::platform {
namespace {

// An initialised posix_spawn object (file actions or attributes), destroyed
// with the owner; Init and Destroy are the pair of functions for its type.
template <class Object, int (*Init)(Object*), int (*Destroy)(Object*)>
class SpawnObject {
public:
    SpawnObject() : init_error_(Init(&object_)) {}
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    ~SpawnObject() {
        if (init_error_ == 0) Destroy(&object_);
    }

    int init_error() const { return init_error_; }
    Object* get() { return &object_; }

private:
    Object object_;
    int init_error_;
};

using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// How long a child that we asked to end because of an interrupt gets before
// it is killed outright: ssh and scp end at once, but a child that ignores
// the request must not keep the program from ending.
constexpr auto grace_period = std::chrono::seconds(3);
// Without a process descriptor (a kernel older than 5.3) the child's end is
// looked for at this interval instead.
constexpr int exit_poll_interval_ms = 50;

// A descriptor that becomes readable when the child ends, or an invalid one
// where the kernel cannot give it; it is close-on-exec from the start. Made
// through syscall(), as the C library's wrapper is younger than the call.
UniqueFd watch_exit(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// The child's exit status once it has ended, none while it runs.
Result<std::optional<ExitStatus>> reap(pid_t pid, int flags) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, flags)) < 0) {
        if (errno != EINTR) return Error::last_os();
    }
    if (got == 0) return std::optional<ExitStatus>();
    if (WIFSIGNALED(status)) return std::optional(ExitStatus{128 + WTERMSIG(status)});
    return std::optional(ExitStatus{WEXITSTATUS(status)});
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// A started child that has not been waited for yet. Whatever happens to the
// code that started it, the child is reaped before this object is gone, so no
// zombie is left behind; an interrupt of this program ends it first.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid), exit_watch_(watch_exit(pid)) {}
    Child(Child&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), exit_watch_(std::move(other.exit_watch_)) {}
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) (void)wait();
    }

    // Waits for the child to end. When this program is interrupted, before
    // or during the wait, the child is asked to end as well and is waited for
    // all the same, and the wait fails with interrupted().
    Result<ExitStatus> wait() {
        auto ended = wait_until(std::nullopt);
        if (!ended) return std::move(ended).error();
        return **ended;
    }

    // As wait(), giving up at the deadline, if there is one: none then.
    Result<std::optional<ExitStatus>> wait_until(
        std::optional<std::chrono::steady_clock::time_point> deadline) {
        for (;;) {
            if (int signal = pending_interrupt(); signal != 0) {
                stop(signal_for_child(signal));
                return interrupted();
            }
            auto ended = reap(pid_, WNOHANG);
            if (!ended || *ended) pid_ = -1;
            if (!ended) return std::move(ended).error();
            if (*ended) return ended;
            int timeout = exit_watch_.valid() ? -1 : exit_poll_interval_ms;
            if (deadline) {
                const int left = milliseconds_until(*deadline);
                if (left == 0) return std::optional<ExitStatus>();
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
            std::array<pollfd, 2> fds{{{exit_watch_.get(), POLLIN, 0}, {interrupt_wake_fd(), POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return Error::last_os();
        }
    }

    // SIGKILL, then the reaping: nothing can hold that up.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        (void)reap(pid_, 0);
        pid_ = -1;
    }

    // Gives up the duty to wait: for a child that is meant to outlive us.
    void release() { pid_ = -1; }

private:
    // Sends `signal`, then reaps the child, killing it when it is still
    // there after the grace period.
    void stop(int signal) {
        ::kill(pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + grace_period;
        for (;;) {
            auto ended = reap(pid_, WNOHANG);
            if (!ended || *ended) break;
            const int left = milliseconds_until(deadline);
            if (left == 0) {
                ::kill(pid_, SIGKILL);
                (void)reap(pid_, 0);
                break;
            }
            pollfd exit_event{exit_watch_.get(), POLLIN, 0};
            (void)::poll(&exit_event, 1, exit_watch_.valid() ? left : std::min(left, exit_poll_interval_ms));
        }
        pid_ = -1;
    }

    pid_t pid_;
    UniqueFd exit_watch_;
};

// Members are destroyed last to first: on an early return our pipe ends are
// closed before the child is waited for, so a child blocked on a full pipe
// gets an error instead of waiting for a reader that is no longer there.
struct StartedChild {
    Child child;
    UniqueFd out;  // read end of the child's standard output, when piped
    UniqueFd err;  // read end of the child's standard error, when piped
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Every end is close-on-exec: a child gets only the ends that are dup'ed onto
// its standard streams, never the pipes of another child started by another
// thread at the same moment.
Result<Pipe> open_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last_os();
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int redirect_to_null(FileActions& actions, int target) {
    return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                            target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
}

// Connects one output stream of the child to a new pipe: `parent_end` gets the
// read end, `child_end` the write end, which the caller keeps open until the
// child has been started.
int redirect_to_pipe(FileActions& actions, int target, UniqueFd& parent_end, UniqueFd& child_end) {
    auto pipe = open_pipe();
    if (!pipe) return pipe.error().code();
    parent_end = std::move(pipe->read);
    child_end = std::move(pipe->write);
    return posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target);
}

int prepare_output(FileActions& actions, int target, Stream mode, UniqueFd& parent_end, UniqueFd& child_end) {
    switch (mode) {
    case Stream::inherit: return 0;
    case Stream::null: return redirect_to_null(actions, target);
    case Stream::pipe: return redirect_to_pipe(actions, target, parent_end, child_end);
    }
    return EINVAL;
}

// The child starts with no signal blocked and with the default action for
// SIGPIPE, whatever this process's threads or libraries have set up for
// themselves: a child writing to a closed pipe should end as it would when run
// from a shell. Other ignored signals are kept on purpose, so that a hang-up
// ignored by whoever started us is ignored by our children too.
int reset_signals(SpawnAttributes& attributes) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t to_default;
    sigemptyset(&to_default);
    sigaddset(&to_default, SIGPIPE);
    if (int rc = posix_spawnattr_setsigmask(attributes.get(), &none); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(attributes.get(), &to_default); rc != 0) return rc;
    return posix_spawnattr_setflags(attributes.get(),
                                    static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

// This process's environment with the command's entries on top: an entry of
// the command replaces one of the same name.
std::vector<char*> child_environment(std::vector<std::string>& extra) {
    std::vector<char*> entries;
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** current = environ; *current != nullptr; ++current) {
        std::string_view name = name_of(*current);
        bool replaced = false;
        for (const auto& entry : extra) replaced = replaced || name_of(entry) == name;
        if (!replaced) entries.push_back(*current);
    }
    for (auto& entry : extra) entries.push_back(entry.data());
    entries.push_back(nullptr);
    return entries;
}

// Starts the command with the given streams; input is never piped (this
// process does not write to its children), so Stream::pipe there means null.
Result<StartedChild> start_child(const Command& command, Stream in, Stream out, Stream err) {
    // Nothing new is started once the program is on its way out.
    if (pending_interrupt() != 0) return interrupted();
    if (auto whole = check_command_words(command); !whole) return std::move(whole).error();
    FileActions actions;
    if (actions.init_error() != 0) return Error::os(actions.init_error());
    SpawnAttributes attributes;
    if (attributes.init_error() != 0) return Error::os(attributes.init_error());

    if (int rc = reset_signals(attributes); rc != 0) return Error::os(rc);

    if (in != Stream::inherit) {
        if (int rc = redirect_to_null(actions, STDIN_FILENO); rc != 0) return Error::os(rc);
    }
    if (!command.working_dir.empty()) {
        if (int rc = posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir.c_str());
            rc != 0)
            return Error::os(rc);
    }
    UniqueFd out_read, out_write, err_read, err_write;
    if (int rc = prepare_output(actions, STDOUT_FILENO, out, out_read, out_write); rc != 0)
        return Error::os(rc);
    if (int rc = prepare_output(actions, STDERR_FILENO, err, err_read, err_write); rc != 0)
        return Error::os(rc);

    std::vector<std::string> words;
    words.reserve(command.args.size() + 1);
    words.push_back(command.program);
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    std::vector<std::string> extra_env = command.env;
    std::vector<char*> envp = child_environment(extra_env);

    // glibc starts the child with vfork semantics and reports a failed exec
    // through the return value, so a missing program shows up right here.
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, command.program.c_str(), actions.get(), attributes.get(), argv.data(),
                          envp.data());
    if (rc != 0) return Error::os(rc);
    // The write ends now live in the child only; the locals holding them close
    // our copies on return, so that our reads see end-of-file once it is done.
    return StartedChild{Child(pid), std::move(out_read), std::move(err_read)};
}

// Reads both pipes as data arrives on either, each to its end, handing every
// piece to the matching sink. Reading them one after the other could leave
// the child blocked on the full one while we wait on the other. An interrupt
// stops the reading: the child is ended when it is waited for. With a
// deadline, the reading stops there too, and the result is false.
template <class OnOut, class OnErr>
Result<bool> drain_pipes(UniqueFd& out, OnOut&& on_out, UniqueFd& err, OnErr&& on_err,
                         const std::function<bool()>& output_done,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::array<pollfd, 3> fds{
        {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {interrupt_wake_fd(), POLLIN, 0}}};
    std::array<char, 64 * 1024> buffer;
    auto open_count = [&] { return (fds[0].fd >= 0 ? 1 : 0) + (fds[1].fd >= 0 ? 1 : 0); };
    while (open_count() > 0) {
        const int timeout = deadline ? milliseconds_until(*deadline) : -1;
        const int ready = timeout == 0 ? 0 : ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (ready == 0) return false;
        if (fds[2].revents != 0) return interrupted();
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            // Hang-up or error with nothing left to read: read() tells which.
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
                if (i == 0) {
                    on_out(piece);
                    if (output_done && output_done()) {
                        out.reset();
                        fds[0].fd = -1;
                    }
                } else {
                    on_err(piece);
                }
            } else if (n == 0) {
                fds[i].fd = -1;
            } else if (errno != EINTR && errno != EAGAIN) {
                return Error::last_os();
            }
        }
    }
    out.reset();
    err.reset();
    return true;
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
    auto drained =
        drain_pipes(state_->started.out, on_out, state_->started.err, on_err, output_done, std::nullopt);
    if (!drained) return std::move(drained).error();
    return {};
}

Result<bool> RunningChild::drain_until(const Sink& on_out, const Sink& on_err, Deadline deadline) {
    return drain_pipes(state_->started.out, on_out, state_->started.err, on_err, {}, deadline);
}

Result<ExitStatus> RunningChild::wait() { return state_->started.child.wait(); }

Result<std::optional<ExitStatus>> RunningChild::wait_until(Deadline deadline) {
    return state_->started.child.wait_until(deadline);
}

void RunningChild::kill() { state_->started.child.kill(); }

void RunningChild::release() { state_->started.child.release(); }

bool is_on_search_path(std::string_view program) { return find_on_search_path(program).has_value(); }

std::optional<std::filesystem::path> find_on_search_path(std::string_view program) {
    const char* variable = std::getenv("PATH");
    std::string_view rest = variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(program);
        if (::access(candidate.c_str(), X_OK) == 0) return std::filesystem::path(candidate);
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace wrenlift::platform
