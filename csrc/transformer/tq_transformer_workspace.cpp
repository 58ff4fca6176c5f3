#include "tq_transformer_workspace.h"

#include <vector>

namespace {

struct HeldWorkspace {
    at::Tensor workspace;
    hipEvent_t done;
};

// Workspaces of passes that may still be running, each with an event recorded
// on its stream after the pass. Never destroyed: at process exit nothing is
// left to wait for, and the runtime may already be gone.
std::vector<HeldWorkspace>& held_workspaces()
{
    static auto* held = new std::vector<HeldWorkspace>();
    return *held;
}

bool finished(const HeldWorkspace& held) { return hipEventQuery(held.done) != hipErrorNotReady; }

}  // namespace

void keep_workspace_until_done(at::Tensor workspace, hipStream_t stream)
{
    auto& held = held_workspaces();
    hipEvent_t done = nullptr;
    if (hipEventCreateWithFlags(&done, hipEventDisableTiming) != hipSuccess ||
        hipEventRecord(done, stream) != hipSuccess) {
        // Without an event there is nothing to wait on but the stream itself.
        if (done) hipEventDestroy(done);
        hipStreamSynchronize(stream);
    } else {
        held.push_back(HeldWorkspace{std::move(workspace), done});
    }

    std::vector<HeldWorkspace> running;
    for (auto& h : held) {
        if (finished(h)) {
            hipEventDestroy(h.done);
        } else {
            running.push_back(std::move(h));
        }
    }
    held.swap(running);
}
