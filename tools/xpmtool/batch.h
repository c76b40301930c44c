// xpmtool: many files, spread over worker processes.
#ifndef XPMTOOL_BATCH_H
#define XPMTOOL_BATCH_H

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "progress.h"

// Does task i and prints its own messages; true on success.
using BatchWork = std::function<bool(size_t i)>;

// Takes the option that makes this process a worker of a batch (main finds
// it before the command: "--batch-worker=CHANNELS", not for people to
// give). 1 when `arg` is it, 0 when not, -1 after a usage error.
int TakeBatchWorkerOption(const std::string& arg);

// Runs task i for every one of `inputs` (the files its messages name),
// writing outputs[i] when `outputs` is not empty, and returns the number
// that failed. With one job or one task, in this process. Otherwise in up
// to `jobs` worker processes, each xpmtool started with this process's own
// arguments (so that it makes the same list), which take the numbers of
// their tasks from one queue and report each task's success and the lines
// it printed, which this process prints whole; `progress` (may be null)
// advances as tasks end. While the workers start, this process looks every
// output up once (LookUpAhead).
// A task that a worker ended without (it crashed) fails with a message, and
// what the worker left of its output is removed; tasks left when no worker
// is left, or when none could be started, are run in this process. An
// interrupting signal (INT, TERM, HUP) is passed on to the workers (whose
// pending outputs remove themselves); once every worker has ended, this
// process ends by the same signal.
// In a worker (TakeBatchWorkerOption), runs the tasks its parent hands over
// and ends the process.
int RunBatch(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
             int jobs, Progress* progress, const BatchWork& work);

#endif
