// The workspace of a layer pass. The entries allocate it through PyTorch and
// the pass queues its work on the layer's stream without waiting, so the
// tensor must stay referenced until that stream has finished the pass:
// otherwise PyTorch could hand its memory to other work while the pass still
// reads and writes it.
#pragma once

#include <torch/extension.h>

#include <hip/hip_runtime.h>

#include <utility>

// Keeps `workspace` referenced until all work queued so far on `stream` has
// finished, and drops the workspaces of passes that have finished.
void keep_workspace_until_done(at::Tensor workspace, hipStream_t stream);

// Runs `pass`, which queues work on `stream` that uses `workspace`, and keeps
// the workspace alive until that work is done, also when the pass throws
// after queuing part of its work.
template <typename Pass>
void run_with_workspace(const at::Tensor& workspace, hipStream_t stream, Pass&& pass)
{
    try {
        std::forward<Pass>(pass)();
    } catch (...) {
        keep_workspace_until_done(workspace, stream);
        throw;
    }
    keep_workspace_until_done(workspace, stream);
}
