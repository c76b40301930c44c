// xpmtool: many files, spread over worker processes.
//
// The workers take the numbers of their tasks from one queue, a pipe that
// the parent fills. Each worker sends one report per task on a pipe of its
// own (the task, whether it succeeded, the task it takes next, and the
// lines it would have printed); a thread of the parent reads each worker's
// reports and prints them. No worker waits for the parent to read a report,
// nor the parent for a worker, whatever the lines hold. Only making the
// pipes and starting, waiting for and signalling a child differ per
// platform.
#include "batch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_names.h"
#include "output.h"
#include "output_stream.h"
#include "tool.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
extern char** environ;
#endif

namespace {

const char kWorkerOption[] = "--batch-worker=";

// The parent writes whole task numbers into the queue, at most this many
// at once (POSIX keeps writes of up to 512 bytes whole), and each read
// takes one, so that every worker reads whole numbers.
constexpr size_t kQueueWrite = 512 / sizeof(uint32_t);
constexpr uint32_t kNoTask = 0xffffffff;

// How long the parent lets reports gather between reads, so that a batch of
// small files does not wake it for every file.
constexpr std::chrono::milliseconds kGatherReports(2);

// A report, followed by the lines it carries.
struct Report {
    uint32_t done;      // the task done (kNoTask in a worker's first report)
    uint32_t ok;        // 1: it succeeded
    uint32_t next;      // the task the worker takes next (kNoTask: none)
    uint32_t sizes[2];  // bytes for stdout, then for stderr
};

// ---- Per platform: pipes, children, signals ----

#if defined(_WIN32)

using Child = HANDLE;

// Both ends not inherited; StartChild lets a child inherit its own.
bool MakePipe(int* readEnd, int* writeEnd) {
    int ends[2];
    if (_pipe(ends, 65536, _O_BINARY | _O_NOINHERIT) != 0) return false;
    *readEnd = ends[0];
    *writeEnd = ends[1];
    return true;
}

HANDLE SystemHandle(int channel) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(channel));
}

// A child finds its channels by their system handles, which keep their
// values in it.
std::string ChannelName(int channel) {
    return std::to_string(static_cast<unsigned long long>(_get_osfhandle(channel)));
}

bool ParseChannel(const std::string& text, int* channel) {
    char* end = nullptr;
    const unsigned long long value = strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value == 0) return false;
    *channel = _open_osfhandle(static_cast<intptr_t>(value), _O_BINARY);
    return *channel >= 0;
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
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

// Starts xpmtool with the worker option before `args` (after the program);
// the child inherits `tasks` and `reports` and the standard handles. *id is
// its process id.
bool StartChild(const std::vector<std::string>& args, int tasks, int reports, Child* child,
                long long* id) {
    wchar_t self[MAX_PATH + 1] = {};
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return false;
    std::string line = QuoteArgument(Utf8Name(self)) + " " + kWorkerOption + ChannelName(tasks) +
                       "," + ChannelName(reports);
    for (size_t i = 1; i < args.size(); ++i) line += " " + QuoteArgument(args[i]);
    std::wstring buffer = WideName(line);
    SetHandleInformation(SystemHandle(tasks), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(SystemHandle(reports), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    const bool started = CreateProcessW(self, &buffer[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process) != 0;
    SetHandleInformation(SystemHandle(tasks), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(SystemHandle(reports), HANDLE_FLAG_INHERIT, 0);
    if (!started) return false;
    CloseHandle(process.hThread);
    *child = process.hProcess;
    *id = process.dwProcessId;
    return true;
}

// Waits for the child to end; "" when it ended with status 0, otherwise how
// it ended.
std::string WaitChild(Child child) {
    WaitForSingleObject(child, INFINITE);
    DWORD code = 1;
    if (!GetExitCodeProcess(child, &code)) code = 1;
    CloseHandle(child);
    return code == 0 ? "" : "exit status " + std::to_string(code);
}

// A console's Ctrl-C reaches every worker by itself; the parent stops
// handing out tasks and lets the workers end.
volatile sig_atomic_t g_signal = 0;
void (*g_previous[2])(int) = {SIG_DFL, SIG_DFL};

extern "C" void OnBatchSignal(int signalNumber) {
    g_signal = signalNumber;
    signal(signalNumber, OnBatchSignal);
}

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

void Remember(int, Child) {}
void Forget(int) {}

#else  // POSIX

using Child = pid_t;
// The descriptors a worker finds its channels on ("3,4" in the option).
constexpr int kWorkerTasksFd = 3;
constexpr int kWorkerReportsFd = 4;

// Both ends closed on exec, and above the descriptors a worker's channels
// are moved to, so that moving one never overwrites the other.
bool MakePipe(int* readEnd, int* writeEnd) {
    int ends[2];
    if (pipe(ends) != 0) return false;
    for (int& end : ends) {
        const int moved = fcntl(end, F_DUPFD_CLOEXEC, 10);
        close(end);
        end = moved;
    }
    if (ends[0] >= 0 && ends[1] >= 0) {
        *readEnd = ends[0];
        *writeEnd = ends[1];
        return true;
    }
    for (int end : ends)
        if (end >= 0) close(end);
    return false;
}

bool ParseChannel(const std::string& text, int* channel) {
    *channel = text == "3" ? kWorkerTasksFd : text == "4" ? kWorkerReportsFd : -1;
    return *channel >= 0;
}

bool StartChild(const std::vector<std::string>& args, int tasks, int reports, Child* child,
                long long* id) {
    std::vector<std::string> all = {args.empty() ? std::string("xpmtool") : args[0],
                                    kWorkerOption + std::string("3,4")};
    if (!args.empty()) all.insert(all.end(), args.begin() + 1, args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    int failed = posix_spawn_file_actions_adddup2(&actions, tasks, kWorkerTasksFd);
    if (failed == 0) failed = posix_spawn_file_actions_adddup2(&actions, reports, kWorkerReportsFd);
    // No shell: each file name reaches the child as one argument.
    if (failed == 0)
        failed = posix_spawn(child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    *id = *child;
    return failed == 0;
}

std::string WaitChild(Child child) {
    int status = 0;
    pid_t ended;
    do {
        ended = waitpid(child, &status, 0);
    } while (ended < 0 && errno == EINTR);
    if (ended < 0) return "it could not be waited for";
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The workers a signal is passed on to: plain data, for the handler.
volatile pid_t g_workerPids[kMaxJobs];
volatile sig_atomic_t g_signal = 0;
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];

extern "C" void OnBatchSignal(int signalNumber) {
    const int saved = errno;
    g_signal = signalNumber;
    for (int i = 0; i < kMaxJobs; ++i)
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
void Remember(int worker, Child child) {
    g_workerPids[worker] = child;
    // A signal that came while the child was being started missed it.
    if (g_signal != 0) kill(child, g_signal);
}

void Forget(int worker) {
    g_workerPids[worker] = 0;
}

#endif

// A channel: a pipe's end, as a C runtime descriptor; -1 for none.
using Channel = int;
constexpr Channel kNoChannel = -1;

void CloseChannel(Channel* channel) {
    if (*channel != kNoChannel) close(*channel);
    *channel = kNoChannel;
}

bool WriteChannel(Channel channel, const void* data, size_t size) {
    uint64_t written = 0;
    return WriteAll(channel, data, size, &written);
}

// ---- The parent ----

struct Worker {
    Child child;
    long long id = 0;              // its process id
    Channel reports = kNoChannel;  // read end of its report pipe
    uint32_t current = kNoTask;    // the task it has begun and not reported
    std::thread reader;
};

// What the threads that read the workers' reports share, under `mutex`.
struct BatchState {
    std::mutex mutex;
    std::vector<char> begun;  // per task: a worker took it
    size_t finished = 0;
    int failures = 0;
    Progress* progress;
};

// Writes every task number into the queue, kQueueWrite at a time, and
// closes it; stops after a signal, and when no worker is left to read (the
// write then fails).
void FeedQueue(Channel queue, size_t count) {
    uint32_t numbers[kQueueWrite];
    for (size_t next = 0; next < count && g_signal == 0;) {
        size_t n = 0;
        for (; next < count && n < kQueueWrite; ++next) numbers[n++] = static_cast<uint32_t>(next);
        if (!WriteChannel(queue, numbers, n * sizeof numbers[0])) break;
    }
    CloseChannel(&queue);
}

// A worker's reports until its last one or the end of its pipe: each one's
// lines printed whole and the task counted. A worker never waits for its
// reports (its tasks come from the queue), so they are read a few at a
// time, at most one read every kGatherReports.
void ReadReports(Worker* worker, BatchState* state) {
    std::string received;
    std::vector<char> buffer(65536);
    for (;;) {
        const long long got = ReadSome(worker->reports, buffer.data(), buffer.size());
        if (got <= 0) return;
        received.append(buffer.data(), static_cast<size_t>(got));
        size_t at = 0;
        std::lock_guard<std::mutex> lock(state->mutex);
        while (received.size() - at >= sizeof(Report)) {
            Report report;
            memcpy(&report, &received[at], sizeof report);
            const size_t sizes[2] = {report.sizes[0], report.sizes[1]};
            if (received.size() - at - sizeof report < sizes[0] + sizes[1]) break;
            const char* lines = &received[at + sizeof report];
            at += sizeof report + sizes[0] + sizes[1];
            if (report.done != kNoTask && report.done == worker->current) {
                if (sizes[0] > 0) WriteLines(1, std::string(lines, sizes[0]));
                if (sizes[1] > 0) WriteLines(2, std::string(lines + sizes[0], sizes[1]));
                if (report.ok != 1) ++state->failures;
                ++state->finished;
                if (state->progress != nullptr) state->progress->Update(state->finished);
            }
            worker->current = report.next;
            if (worker->current == kNoTask) return;  // its last report
            if (worker->current < state->begun.size()) state->begun[worker->current] = 1;
        }
        received.erase(0, at);
        if (g_signal == 0) std::this_thread::sleep_for(kGatherReports);
    }
}

// In this process, every task that `begun` does not mark; `finished` tasks
// have ended before. Returns the failures.
int RunHere(const std::vector<char>& begun, size_t finished, Progress* progress,
            const BatchWork& work) {
    int failures = 0;
    for (size_t i = 0; i < begun.size(); ++i) {
        if (begun[i]) continue;
        if (!work(i)) ++failures;
        if (progress != nullptr) progress->Update(++finished);
    }
    return failures;
}

// Starts worker `w`, which takes its tasks from `queue`; false when it
// cannot be.
bool StartWorker(int w, Channel queue, Worker* worker) {
    Channel reportsWrite = kNoChannel;
    if (!MakePipe(&worker->reports, &reportsWrite)) return false;
    const bool started =
        StartChild(ToolArguments(), queue, reportsWrite, &worker->child, &worker->id);
    // From here the worker holds the only write end of its reports.
    CloseChannel(&reportsWrite);
    if (!started) {
        CloseChannel(&worker->reports);
        return false;
    }
    Remember(w, worker->child);
    return true;
}

int RunInWorkers(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                 int jobs, Progress* progress, const BatchWork& work) {
    const size_t count = inputs.size();
    BatchState state;
    state.begun.assign(count, 0);
    state.progress = progress;
    std::vector<Worker> workers(std::min(count, static_cast<size_t>(std::min(jobs, kMaxJobs))));
    Channel queueRead = kNoChannel, queueWrite = kNoChannel;
    int started = 0;
    g_signal = 0;
    CatchSignals();
    if (MakePipe(&queueRead, &queueWrite)) {
        while (started < static_cast<int>(workers.size()) &&
               StartWorker(started, queueRead, &workers[static_cast<size_t>(started)]))
            ++started;
        // From here only the workers read the queue.
        CloseChannel(&queueRead);
    }
    if (started == 0) {
        CloseChannel(&queueWrite);
        RestoreSignals();
        PrintError("", "cannot start a worker process; working in this one");
        return RunHere(state.begun, 0, progress, work);
    }
    if (!outputs.empty()) {
        // Spread over threads: the workers are not fed until it is done.
        std::vector<std::thread> helpers;
        for (int t = 0; t < started; ++t)
            helpers.emplace_back([&outputs, started, t] {
                for (size_t i = static_cast<size_t>(t); i < outputs.size();
                     i += static_cast<size_t>(started))
                    LookUpAhead(outputs[i]);
            });
        for (std::thread& helper : helpers) helper.join();
    }
    for (int w = 0; w < started; ++w) {
        Worker* worker = &workers[static_cast<size_t>(w)];
        worker->reader = std::thread(ReadReports, worker, &state);
    }
    FeedQueue(queueWrite, count);

    for (int w = 0; w < started; ++w) {
        Worker& worker = workers[static_cast<size_t>(w)];
        worker.reader.join();
        CloseChannel(&worker.reports);
        Forget(w);
        const std::string how = WaitChild(worker.child);
        if (worker.current != kNoTask && g_signal == 0) {
            // The task under way is lost with the worker.
            PrintError(inputs[worker.current], "its worker process ended before finishing it" +
                                                   (how.empty() ? "" : " (" + how + ")"));
            if (!outputs.empty()) RemoveLeftoversOf(worker.id, outputs[worker.current]);
            ++state.failures;
            ++state.finished;
        }
    }
    RestoreSignals();
    if (g_signal != 0) {
        // Ends this process by the signal that stopped the work, as it
        // would have ended without the workers.
        if (progress != nullptr) progress->Done();
        signal(g_signal, SIG_DFL);
        raise(g_signal);
        return static_cast<int>(count - state.finished) + state.failures;
    }
    // What no worker began (they all ended early) is done here.
    return state.failures + RunHere(state.begun, state.finished, progress, work);
}

// ---- The worker ----

bool g_isWorker = false;
Channel g_tasks = kNoChannel;
Channel g_reports = kNoChannel;

// The next task from the queue, or kNoTask at its end.
uint32_t TakeTask(size_t count) {
    uint32_t task = kNoTask;
    char* bytes = reinterpret_cast<char*>(&task);
    for (size_t got = 0; got < sizeof task;) {
        const long long more = ReadSome(g_tasks, bytes + got, sizeof task - got);
        if (more <= 0) return kNoTask;
        got += static_cast<size_t>(more);
    }
    return task < count ? task : kNoTask;  // else not from a parent making the same list
}

[[noreturn]] void RunAsWorker(size_t count, const BatchWork& work) {
#if defined(__linux__)
    // A parent that ends without passing a signal on (killed outright) ends
    // its workers too, and their pending outputs with them.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    std::string lines[2];
    CollectLines(&lines);
    // Each report names the task this worker takes next, so that the parent
    // knows which one is under way should the worker end without finishing.
    uint32_t done = kNoTask, task = TakeTask(count);
    bool ok = false;
    for (;;) {
        const uint32_t sizes[2] = {static_cast<uint32_t>(lines[0].size()),
                                   static_cast<uint32_t>(lines[1].size())};
        const Report report = {done, ok ? 1u : 0u, task, {sizes[0], sizes[1]}};
        std::string bytes(reinterpret_cast<const char*>(&report), sizeof report);
        bytes += lines[0];
        bytes += lines[1];
        if (!WriteChannel(g_reports, bytes.data(), bytes.size()) || task == kNoTask)
            break;  // the end, or the parent is gone
        lines[0].clear();
        lines[1].clear();
        ok = work(task);
        done = task;
        task = TakeTask(count);
    }
    CollectLines(nullptr);
    exit(kExitOk);
}

}  // namespace

int TakeBatchWorkerOption(const std::string& arg) {
    const size_t length = strlen(kWorkerOption);
    if (arg.compare(0, length, kWorkerOption) != 0) return 0;
    const std::string value = arg.substr(length);
    const size_t comma = value.find(',');
    if (comma == std::string::npos || !ParseChannel(value.substr(0, comma), &g_tasks) ||
        !ParseChannel(value.substr(comma + 1), &g_reports)) {
        PrintError("", "--batch-worker is for xpmtool's own use");
        return -1;
    }
    g_isWorker = true;
    return 1;
}

int RunBatch(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
             int jobs, Progress* progress, const BatchWork& work) {
    if (g_isWorker) RunAsWorker(inputs.size(), work);
    if (jobs > 1 && inputs.size() > 1) return RunInWorkers(inputs, outputs, jobs, progress, work);
    return RunHere(std::vector<char>(inputs.size(), 0), 0, progress, work);
}
