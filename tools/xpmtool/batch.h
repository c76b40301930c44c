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

// The option that starts xpmtool as a worker of a batch. Its value names the
// worker's channels to the parent; it is not for people to give.
extern const char kBatchWorkerOption[];

struct BatchPlan {
    // The command and options a worker is started with, without "--" (for
    // example {"convert", "-q", "--to", "png"}); the worker option is added.
    std::vector<std::string> workerCommand;
    std::vector<BatchTask> tasks;
    int jobs = 1;                  // workers at most (1: in this process)
    Progress* progress = nullptr;  // advanced as tasks end; may be null
    // Called for the task a worker was doing when it ended without finishing
    // it (killed outright), with the worker's process id: removes what the
    // worker left. May be empty.
    std::function<void(const BatchTask&, long long)> lostWorker;
};

// Runs every task of `plan`. With one job or one task, in this process
// through `work`. Otherwise in up to `jobs` worker processes of xpmtool, each
// taking the next task as it finishes one; the lines the workers print reach
// stdout and stderr through this process, each line whole. A task that a
// worker ended without (it crashed) fails with a message; tasks left when no
// worker is left, or when none could be started, are run in this process
// through `work`. An interrupting
// signal (INT, TERM, HUP) is passed on to the workers (whose pending outputs
// remove themselves); once every worker has ended, this process ends by the
// same signal. Returns the number of tasks that failed.
int RunBatch(const BatchPlan& plan, const BatchWork& work);

// A worker's side: runs `work` on each task that the parent named by
// `channel` (the value of kBatchWorkerOption) hands over, until the parent
// has no more. Returns the worker's exit status.
int RunBatchWorker(const std::string& channel, const BatchWork& work);

#endif
