// xpmtool: many files, spread over worker processes.
//
// The parent starts up to N workers (xpmtool itself, with the batch-worker
// option) and hands each of them one task at a time over a pipe of the
// worker's own. All workers report on one pipe to the parent: the lines they
// would have printed, and the end of each task. When a worker reports the
// end of a task, the parent tops its queue up, so that no worker idles while
// tasks remain. A queue holds the task under way and one more; when tasks
// are short it holds a few milliseconds of them, so that the parent wakes
// for a batch of reports rather than for every small file, and a slow file
// holds back no more than that. Every report is
// one write of at most kReportLimit bytes, which the system keeps whole
// among the writes of the other workers. Only starting, waiting for and
// signalling a child and the pipes themselves differ per platform.
#include "batch.h"

#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_names.h"
#include "tool.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
extern char** environ;
#endif

const char kBatchWorkerOption[] = "--batch-worker";

namespace {

constexpr int kMaxWorkers = 64;
// Tasks a worker holds at a time: the one under way and at least the next;
// for short tasks as many as make about kQueuedWork, up to the most.
constexpr size_t kMinQueueDepth = 2;
constexpr size_t kMaxQueueDepth = 32;
constexpr std::chrono::microseconds kQueuedWork(4000);
// Tasks at most this long on average let reports gather between reads.
constexpr std::chrono::microseconds kShortTask(500);
constexpr std::chrono::microseconds kGatherReports(500);

// What a worker reports (the second word of a report's header).
enum ReportKind : uint32_t {
    kReportStdout = 1,  // text for stdout
    kReportStderr = 2,  // text for stderr
    kReportDone = 3,    // a task ended: its index and 1 (success) or 0
};

// A report: worker number, kind, payload size, then the payload.
constexpr size_t kReportHeader = 12;
#if defined(PIPE_BUF)
constexpr size_t kReportLimit = PIPE_BUF < 4096 ? PIPE_BUF : 4096;
#else
constexpr size_t kReportLimit = 4096;
#endif

void PutWord(std::string* out, uint32_t value) {
    char bytes[4];
    memcpy(bytes, &value, 4);
    out->append(bytes, 4);
}

uint32_t GetWord(const char* bytes) {
    uint32_t value;
    memcpy(&value, bytes, 4);
    return value;
}

// ---- Per platform: pipes, children, signals ----

#if defined(_WIN32)

using Channel = HANDLE;
const Channel kNoChannel = nullptr;

struct Child {
    HANDLE process = nullptr;
};

// Both ends not inherited; StartWorker lets a child inherit its own.
bool MakePipe(Channel* readEnd, Channel* writeEnd) {
    return CreatePipe(readEnd, writeEnd, nullptr, 65536) != 0;
}

void CloseChannel(Channel* channel) {
    if (*channel != kNoChannel) CloseHandle(*channel);
    *channel = kNoChannel;
}

// Bytes read, 0 at the end of the pipe, -1 on an error.
long ReadChannel(Channel channel, void* buffer, size_t size) {
    DWORD got = 0;
    if (!ReadFile(channel, buffer, static_cast<DWORD>(size), &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<long>(got);
}

bool WriteChannel(Channel channel, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        DWORD put = 0;
        if (!WriteFile(channel, bytes, static_cast<DWORD>(size), &put, nullptr) || put == 0)
            return false;
        bytes += put;
        size -= put;
    }
    return true;
}

// "TASKS,REPORTS" as the worker finds its channels: inherited handles keep
// their values in the child.
std::string WorkerChannels(Channel tasks, Channel reports) {
    auto name = [](Channel channel) {
        return std::to_string(
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(channel)));
    };
    return name(tasks) + "," + name(reports);
}

bool ParseChannel(const std::string& text, Channel* channel) {
    char* end = nullptr;
    const unsigned long long value = strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value == 0) return false;
    *channel = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    return true;
}

// One argument quoted for a Windows command line so that the C runtime of
// the child splits it back into exactly this argument.
std::string QuoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            quoted.append(2 * backslashes + 1, '\\');
            quoted += '"';
            backslashes = 0;
        } else {
            quoted.append(backslashes, '\\');
            quoted += c;
            backslashes = 0;
        }
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

// Starts xpmtool with `args`; the child inherits `tasks` and `reports`
// (whose values `args` names) and the standard handles.
bool StartChild(const std::vector<std::string>& args, Channel tasks, Channel reports,
                Child* child) {
    wchar_t self[MAX_PATH + 1] = {};
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return false;
    std::string line = QuoteArgument(Utf8Name(self));
    for (const std::string& a : args) line += " " + QuoteArgument(a);
    std::wstring buffer = WideName(line);
    SetHandleInformation(tasks, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(reports, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    const bool started = CreateProcessW(self, &buffer[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process) != 0;
    SetHandleInformation(tasks, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(reports, HANDLE_FLAG_INHERIT, 0);
    if (!started) return false;
    CloseHandle(process.hThread);
    child->process = process.hProcess;
    return true;
}

long long ChildId(const Child& child) {
    return static_cast<long long>(GetProcessId(child.process));
}

// Waits for the child to end; "" when it ended with status 0, otherwise how
// it ended.
std::string WaitChild(Child* child) {
    WaitForSingleObject(child->process, INFINITE);
    DWORD code = 1;
    if (!GetExitCodeProcess(child->process, &code)) code = 1;
    CloseHandle(child->process);
    child->process = nullptr;
    return code == 0 ? "" : "exit status " + std::to_string(code);
}

// A console's Ctrl-C reaches every worker by itself; the parent stops
// handing out tasks and lets the workers end.
volatile sig_atomic_t g_signal = 0;

extern "C" void OnBatchSignal(int signalNumber) {
    g_signal = signalNumber;
    signal(signalNumber, OnBatchSignal);
}

void (*g_previous[2])(int) = {SIG_DFL, SIG_DFL};

void CatchSignals() {
    g_previous[0] = signal(SIGINT, OnBatchSignal);
    g_previous[1] = signal(SIGTERM, OnBatchSignal);
    // A signal ignored from the start stays ignored.
    if (g_previous[0] == SIG_IGN) signal(SIGINT, SIG_IGN);
    if (g_previous[1] == SIG_IGN) signal(SIGTERM, SIG_IGN);
}

void RestoreSignals() {
    signal(SIGINT, g_previous[0]);
    signal(SIGTERM, g_previous[1]);
}

void Remember(int, const Child&) {}
void Forget(int) {}

#else  // POSIX

using Channel = int;
constexpr Channel kNoChannel = -1;
// The descriptors a worker finds its channels on.
constexpr int kWorkerTasksFd = 3;
constexpr int kWorkerReportsFd = 4;

struct Child {
    pid_t pid = -1;
};

// Both ends closed on exec, and above the descriptors a worker's channels
// are moved to, so that moving one never overwrites the other.
bool MakePipe(Channel* readEnd, Channel* writeEnd) {
    int ends[2];
    if (pipe(ends) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        const int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, 10);
        close(ends[i]);
        ends[i] = moved;
    }
    if (ends[0] < 0 || ends[1] < 0) {
        if (ends[0] >= 0) close(ends[0]);
        if (ends[1] >= 0) close(ends[1]);
        return false;
    }
    *readEnd = ends[0];
    *writeEnd = ends[1];
    return true;
}

void CloseChannel(Channel* channel) {
    if (*channel != kNoChannel) close(*channel);
    *channel = kNoChannel;
}

long ReadChannel(Channel channel, void* buffer, size_t size) {
    for (;;) {
        const ssize_t got = read(channel, buffer, size);
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) return -1;
    }
}

bool WriteChannel(Channel channel, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = write(channel, bytes, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

bool ParseChannel(const std::string& text, Channel* channel) {
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > INT_MAX) return false;
    *channel = static_cast<int>(value);
    return true;
}

// "TASKS,REPORTS" as the worker finds its channels: StartChild moves them.
std::string WorkerChannels(Channel, Channel) {
    return std::to_string(kWorkerTasksFd) + "," + std::to_string(kWorkerReportsFd);
}

bool StartChild(const std::vector<std::string>& args, Channel tasks, Channel reports,
                Child* child) {
    std::vector<std::string> all = {"xpmtool"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    int failed = posix_spawn_file_actions_adddup2(&actions, tasks, kWorkerTasksFd);
    if (failed == 0) failed = posix_spawn_file_actions_adddup2(&actions, reports, kWorkerReportsFd);
    // No shell: each file name reaches the child as one argument.
    if (failed == 0)
        failed =
            posix_spawn(&child->pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0;
}

long long ChildId(const Child& child) {
    return static_cast<long long>(child.pid);
}

std::string WaitChild(Child* child) {
    int status = 0;
    pid_t ended;
    do {
        ended = waitpid(child->pid, &status, 0);
    } while (ended < 0 && errno == EINTR);
    child->pid = -1;
    if (ended < 0) return "it could not be waited for";
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The workers a signal is passed on to: plain data, for the handler.
volatile pid_t g_workerPids[kMaxWorkers];
volatile sig_atomic_t g_signal = 0;
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];

extern "C" void OnBatchSignal(int signalNumber) {
    const int saved = errno;
    g_signal = signalNumber;
    for (int i = 0; i < kMaxWorkers; ++i)
        if (g_workerPids[i] > 0) kill(g_workerPids[i], signalNumber);
    errno = saved;
}

void CatchSignals() {
    struct sigaction action = {};
    action.sa_handler = OnBatchSignal;
    sigemptyset(&action.sa_mask);
    for (int s : kForwarded) sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        sigaction(kForwarded[i], nullptr, &g_previous[i]);
        // A signal ignored from the start (nohup, a background job) stays
        // ignored; the workers inherit that.
        if (g_previous[i].sa_handler != SIG_IGN) sigaction(kForwarded[i], &action, nullptr);
    }
}

void RestoreSignals() {
    for (int i = 0; i < 3; ++i) sigaction(kForwarded[i], &g_previous[i], nullptr);
}

// A worker is listed for the handler once started, and taken off the list
// before it is waited for (its process id may be reused afterwards).
void Remember(int worker, const Child& child) {
    g_workerPids[worker] = child.pid;
    // A signal that came while the child was being started missed it.
    if (g_signal != 0) kill(child.pid, g_signal);
}

void Forget(int worker) {
    g_workerPids[worker] = 0;
}

#endif

// ---- The parent ----

struct Worker {
    Child child;
    Channel tasks = kNoChannel;  // write end of the worker's task pipe
    // Tasks handed over, in order: the first is under way, the others wait
    // in the pipe so that the worker goes on without a round trip.
    std::deque<size_t> queue;
    bool started = false;
    std::string pending[3];  // text of stdout (1) and stderr (2) not yet ended by a newline
    // Task bytes that the pipe has not taken yet, and whether the pipe is
    // closed once they are sent (no more tasks).
    std::string outbox;
    bool closing = false;
};

// Sends what the worker's outbox holds, as far as its pipe takes it without
// waiting (on Windows, waiting: a thread of its own reads the reports
// there); closes the pipe after the last task. False when the worker is
// gone.
bool Send(Worker* worker) {
    while (!worker->outbox.empty() && worker->tasks != kNoChannel) {
#if defined(_WIN32)
        if (!WriteChannel(worker->tasks, worker->outbox.data(), worker->outbox.size()))
            return false;
        worker->outbox.clear();
#else
        const ssize_t put = write(worker->tasks, worker->outbox.data(), worker->outbox.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (put <= 0) return false;
        worker->outbox.erase(0, static_cast<size_t>(put));
#endif
    }
    if (worker->closing && worker->outbox.empty()) CloseChannel(&worker->tasks);
    return true;
}

// Hands task `index` to the worker; false when the worker is gone.
bool HandOver(Worker* worker, const BatchTask& task, size_t index) {
    std::string& record = worker->outbox;
    PutWord(&record, static_cast<uint32_t>(index));
    PutWord(&record, static_cast<uint32_t>(task.size()));
    for (const std::string& field : task) {
        PutWord(&record, static_cast<uint32_t>(field.size()));
        record += field;
    }
    if (!Send(worker)) return false;
    worker->queue.push_back(index);
    return true;
}

// Prints the whole lines of a worker's text, keeping an unfinished one.
void PassOn(Worker* worker, int stream, const char* text, size_t size, bool all) {
    std::string& pending = worker->pending[stream];
    pending.append(text, size);
    const size_t end = all ? pending.size() : pending.rfind('\n') + 1;
    if (end == 0 || end > pending.size()) return;
    std::string lines = pending.substr(0, end);
    pending.erase(0, end);
    if (lines.back() != '\n') lines += '\n';
    WriteLines(stream, lines);
}

#if defined(_WIN32)
// Reads the workers' reports on a thread of its own, into memory: the
// parent's hand-over of a task may wait for a worker to read its pipe, and
// that worker may be waiting for its last report to be read, whatever the
// sizes of the names involved.
class ReportPump {
  public:
    explicit ReportPump(Channel reports) : reports_(reports), thread_([this] { Run(); }) {}
    ReportPump(const ReportPump&) = delete;
    ReportPump& operator=(const ReportPump&) = delete;
    ~ReportPump() { thread_.join(); }

    // Appends what has arrived to *out, waiting until something has; false
    // at the end of the pipe.
    bool Take(std::string* out) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait(lock, [this] { return !data_.empty() || ended_; });
        if (data_.empty()) return false;
        out->append(data_);
        data_.clear();
        return true;
    }

  private:
    void Run() {
        char buffer[16384];
        for (;;) {
            const long got = ReadChannel(reports_, buffer, sizeof buffer);
            bool wake;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The reader waits only while nothing is held: a wake is
                // needed only when the first bytes arrive.
                wake = data_.empty();
                if (got > 0)
                    data_.append(buffer, static_cast<size_t>(got));
                else
                    ended_ = wake = true;
            }
            if (wake) arrived_.notify_one();
            if (got <= 0) return;
        }
    }

    Channel reports_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string data_;
    bool ended_ = false;
    std::thread thread_;  // last: started once the rest is ready
};
#endif

// Every task in this process, one after the other.
int RunHere(const BatchPlan& plan, const BatchWork& work) {
    int failures = 0;
    for (size_t i = 0; i < plan.tasks.size(); ++i) {
        if (!work(plan.tasks[i])) ++failures;
        if (plan.progress != nullptr) plan.progress->Update(i + 1);
    }
    return failures;
}

int RunInWorkers(const BatchPlan& plan, const BatchWork& work) {
    const size_t count = plan.tasks.size();
    size_t limit = plan.jobs < kMaxWorkers ? static_cast<size_t>(plan.jobs) : kMaxWorkers;
    const int workerCount = static_cast<int>(count < limit ? count : limit);
    std::vector<Worker> workers(static_cast<size_t>(workerCount));
    Channel reports = kNoChannel, reportsWrite = kNoChannel;
    if (!MakePipe(&reports, &reportsWrite)) {
        PrintError("", "cannot make a pipe for worker processes; working in this one");
        return RunHere(plan, work);
    }
    g_signal = 0;
    CatchSignals();
    int started = 0;
    for (int w = 0; w < workerCount; ++w) {
        Channel tasksRead = kNoChannel;
        Worker& worker = workers[static_cast<size_t>(w)];
        if (!MakePipe(&tasksRead, &worker.tasks)) break;
#if !defined(_WIN32)
        fcntl(worker.tasks, F_SETFL, fcntl(worker.tasks, F_GETFL) | O_NONBLOCK);
#endif
        std::vector<std::string> args = plan.workerCommand;
        args.push_back(std::string(kBatchWorkerOption) + "=" + std::to_string(w) + "," +
                       WorkerChannels(tasksRead, reportsWrite));
        worker.started = StartChild(args, tasksRead, reportsWrite, &worker.child);
        CloseChannel(&tasksRead);
        if (!worker.started) {
            CloseChannel(&worker.tasks);
            break;
        }
        Remember(w, worker.child);
        ++started;
    }
    // From here the workers hold the only write ends: the pipe ends when the
    // last of them has ended.
    CloseChannel(&reportsWrite);
    if (started == 0) {
        RestoreSignals();
        CloseChannel(&reports);
        PrintError("", "cannot start a worker process; working in this one");
        return RunHere(plan, work);
    }

    int failures = 0;
    size_t next = 0, finished = 0;
    size_t depth = kMinQueueDepth;
    bool gather = false;
    const auto begun = std::chrono::steady_clock::now();
    // Tops the worker's queue up with the next tasks, or tells it there are
    // no more.
    auto feed = [&](Worker* worker) {
        while (worker->tasks != kNoChannel && !worker->closing && worker->queue.size() < depth) {
            if (g_signal == 0 && next < count && HandOver(worker, plan.tasks[next], next)) {
                ++next;
                continue;
            }
            worker->closing = true;
            if (!Send(worker)) CloseChannel(&worker->tasks);
        }
    };
    std::string stream;  // bytes received and not yet taken as reports
    {
#if defined(_WIN32)
        ReportPump pump(reports);
        auto receive = [&] { return pump.Take(&stream); };
#else
        // Waits for reports and, meanwhile, sends the tasks that pipes had
        // no room for: the parent never waits on a worker that waits for its
        // own report to be read.
        std::vector<struct pollfd> waits;
        auto receive = [&] {
            char buffer[16384];
            for (;;) {
                waits.assign(1, {reports, POLLIN, 0});
                for (Worker& worker : workers)
                    if (!worker.outbox.empty() && worker.tasks != kNoChannel)
                        waits.push_back({worker.tasks, POLLOUT, 0});
                if (poll(waits.data(), waits.size(), -1) < 0) {
                    if (errno == EINTR) continue;
                    return false;
                }
                for (size_t i = 1; i < waits.size(); ++i) {
                    if (waits[i].revents == 0) continue;
                    for (Worker& worker : workers)
                        if (worker.tasks == waits[i].fd && !Send(&worker))
                            CloseChannel(&worker.tasks);
                }
                if (waits[0].revents == 0) continue;
                const long got = ReadChannel(reports, buffer, sizeof buffer);
                if (got <= 0) return false;
                stream.append(buffer, static_cast<size_t>(got));
                return true;
            }
        };
#endif
        for (Worker& worker : workers)
            if (worker.started) feed(&worker);
        while (receive()) {
            size_t at = 0;
            while (stream.size() - at >= kReportHeader) {
                const uint32_t who = GetWord(&stream[at]);
                const uint32_t kind = GetWord(&stream[at + 4]);
                const uint32_t size = GetWord(&stream[at + 8]);
                if (stream.size() - at - kReportHeader < size) break;
                const char* payload = &stream[at + kReportHeader];
                at += kReportHeader + size;
                if (who >= workers.size()) continue;
                Worker& worker = workers[who];
                if (kind == kReportStdout || kind == kReportStderr) {
                    PassOn(&worker, static_cast<int>(kind), payload, size, false);
                } else if (kind == kReportDone && size == 8 && !worker.queue.empty() &&
                           GetWord(payload) == worker.queue.front()) {
                    worker.queue.pop_front();
                    if (GetWord(payload + 4) != 1) ++failures;
                    ++finished;
                    if (plan.progress != nullptr) plan.progress->Update(finished);
                    feed(&worker);
                }
            }
            stream.erase(0, at);
            // After a signal no more tasks are handed out.
            if (g_signal != 0) {
                for (Worker& worker : workers) {
                    worker.outbox.clear();
                    CloseChannel(&worker.tasks);
                }
            }
            if (finished >= static_cast<size_t>(started)) {
                // The time a task takes a worker, on average so far.
                const auto perTask = (std::chrono::steady_clock::now() - begun) * started /
                                     static_cast<long>(finished);
                const auto fit =
                    static_cast<size_t>(kQueuedWork / (perTask + std::chrono::nanoseconds(1)));
                depth = std::min(kMaxQueueDepth, std::max(kMinQueueDepth, fit));
                gather = perTask <= kShortTask;
            }
            if (gather && g_signal == 0) std::this_thread::sleep_for(kGatherReports);
        }
    }
    CloseChannel(&reports);

    std::vector<size_t> leftover;  // tasks no worker began
    for (size_t w = 0; w < workers.size(); ++w) {
        Worker& worker = workers[w];
        if (!worker.started) continue;
        CloseChannel(&worker.tasks);
        PassOn(&worker, 1, "", 0, true);
        PassOn(&worker, 2, "", 0, true);
        Forget(static_cast<int>(w));
        const long long id = ChildId(worker.child);
        const std::string how = WaitChild(&worker.child);
        if (!worker.queue.empty() && g_signal == 0) {
            // The task under way is lost with the worker; those waiting
            // behind it were never begun.
            const BatchTask& task = plan.tasks[worker.queue.front()];
            PrintError(task.empty() ? "" : task[0],
                       "its worker process ended before finishing it" +
                           (how.empty() ? std::string() : " (" + how + ")"));
            if (plan.lostWorker) plan.lostWorker(task, id);
            ++failures;
            ++finished;
            worker.queue.pop_front();
            leftover.insert(leftover.end(), worker.queue.begin(), worker.queue.end());
        }
    }
    RestoreSignals();
    if (g_signal != 0) {
        // Ends this process by the signal that stopped the work, as it
        // would have ended without the workers.
        if (plan.progress != nullptr) plan.progress->Done();
        const int signalNumber = g_signal;
        signal(signalNumber, SIG_DFL);
        raise(signalNumber);
        return static_cast<int>(count - finished + static_cast<size_t>(failures));
    }
    // What the workers left undone (they all ended early) is done here.
    for (size_t i = next; i < count; ++i) leftover.push_back(i);
    for (size_t index : leftover) {
        if (!work(plan.tasks[index])) ++failures;
        if (plan.progress != nullptr) plan.progress->Update(++finished);
    }
    return failures;
}

// ---- The worker ----

uint32_t g_workerNumber = 0;
Channel g_reports = kNoChannel;
bool g_parentGone = false;

bool Report(uint32_t kind, const char* payload, size_t size) {
    if (g_parentGone) return false;
    std::string record;
    PutWord(&record, g_workerNumber);
    PutWord(&record, kind);
    PutWord(&record, static_cast<uint32_t>(size));
    record.append(payload, size);
    if (!WriteChannel(g_reports, record.data(), record.size())) g_parentGone = true;
    return !g_parentGone;
}

// The worker's lines go to the parent in pieces that fit one report.
void SendLines(int stream, const std::string& text) {
    const uint32_t kind = stream == 1 ? kReportStdout : kReportStderr;
    const size_t piece = kReportLimit - kReportHeader;
    for (size_t at = 0; at < text.size(); at += piece) {
        if (!Report(kind, text.data() + at, text.size() - at < piece ? text.size() - at : piece))
            return;
    }
}

// Reads exactly `size` bytes; false at the end of the pipe or on an error.
bool ReadExactly(Channel channel, void* buffer, size_t size) {
    char* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        const long got = ReadChannel(channel, bytes, size);
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The next task from the parent; false when it has no more.
bool ReceiveTask(Channel tasks, uint32_t* index, BatchTask* task) {
    char words[8];
    if (!ReadExactly(tasks, words, 8)) return false;
    *index = GetWord(words);
    const uint32_t fields = GetWord(words + 4);
    task->clear();
    // A task is a few file names: anything far larger is not from a parent.
    if (fields > 16) return false;
    for (uint32_t i = 0; i < fields; ++i) {
        char word[4];
        if (!ReadExactly(tasks, word, 4) || GetWord(word) > (1u << 20)) return false;
        std::string field(GetWord(word), '\0');
        if (!field.empty() && !ReadExactly(tasks, &field[0], field.size())) return false;
        task->push_back(std::move(field));
    }
    return true;
}

}  // namespace

int RunBatch(const BatchPlan& plan, const BatchWork& work) {
    if (plan.jobs > 1 && plan.tasks.size() > 1) return RunInWorkers(plan, work);
    return RunHere(plan, work);
}

int RunBatchWorker(const std::string& channel, const BatchWork& work) {
    // "WORKER,TASKS,REPORTS"
    const size_t comma1 = channel.find(',');
    const size_t comma2 = comma1 == std::string::npos ? comma1 : channel.find(',', comma1 + 1);
    Channel tasks = kNoChannel;
    char* end = nullptr;
    const unsigned long number = strtoul(channel.c_str(), &end, 10);
    if (comma2 == std::string::npos || end != channel.c_str() + comma1 ||
        number >= static_cast<unsigned long>(kMaxWorkers) ||
        !ParseChannel(channel.substr(comma1 + 1, comma2 - comma1 - 1), &tasks) ||
        !ParseChannel(channel.substr(comma2 + 1), &g_reports)) {
        PrintError("", std::string(kBatchWorkerOption) + " is for xpmtool's own use");
        return kExitUsage;
    }
#if defined(__linux__)
    // A parent that ends without passing a signal on (killed outright) ends
    // its workers too, and their pending outputs with them.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    g_workerNumber = static_cast<uint32_t>(number);
    SetLineWriter(SendLines);
    uint32_t index = 0;
    BatchTask task;
    while (!g_parentGone && ReceiveTask(tasks, &index, &task)) {
        const bool ok = work(task);
        uint32_t done[2] = {index, ok ? 1u : 0u};
        Report(kReportDone, reinterpret_cast<const char*>(done), sizeof done);
    }
    SetLineWriter(nullptr);
    return kExitOk;
}
