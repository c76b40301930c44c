// xpmtool: many files, spread over worker processes.
#ifndef XPMTOOL_BATCH_H
#define XPMTOOL_BATCH_H

#include <functional>
#include <string>
#include <vector>

#include "progress.h"

// One file's work, described by strings (for convert its input and output
// path; the first is the file that messages about the task name).
using BatchTask = std::vector<std::string>;
// Does one task and prints its own messages; true on success.
using BatchWork = std::function<bool(const BatchTask& task)>;

struct BatchPlan {
    std::vector<BatchTask> tasks;
    int jobs = 1;                  // workers at most (1: in this process)
    Progress* progress = nullptr;  // advanced as tasks end; may be null
    // Called for the task a worker was doing when it ended without finishing
    // it (killed outright), with the worker's process id: removes what the
    // worker left. May be empty.
    std::function<void(const BatchTask&, long long)> lostWorker;
    // Called in this process for every task while the workers start up,
    // before any of them is handed one, from as many threads at once as
    // there are workers. May be empty.
    std::function<void(const BatchTask&)> whileWorkersStart;
};

// Takes the option that makes this process a worker of a batch (main finds
// it before the command: "--batch-worker=CHANNELS", not for people to
// give). 1 when `arg` is it, 0 when not, -1 after a usage error.
int TakeBatchWorkerOption(const std::string& arg);

// Runs every task of `plan`. With one job or one task, in this process
// through `work`. Otherwise in up to `jobs` worker processes, each xpmtool
// started with this process's own arguments (so that it makes the same
// plan), which take the numbers of their tasks from one queue; each sends
// one report per task: whether it succeeded and the lines it printed, which
// this process prints whole.
// A task that a worker ended without (it crashed) fails with a message;
// tasks left when no worker is left, or when none could be started, are run
// in this process through `work`. An interrupting signal (INT, TERM, HUP)
// is passed on to the workers (whose pending outputs remove themselves);
// once every worker has ended, this process ends by the same signal.
// Returns the number of tasks that failed.
//
// In a worker (TakeBatchWorkerOption), runs the tasks its parent hands over
// through `work` and ends the process.
int RunBatch(const BatchPlan& plan, const BatchWork& work);

#endif
