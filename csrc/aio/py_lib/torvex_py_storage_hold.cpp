#include "torvex_py_storage_hold.h"

#include <unordered_map>

namespace {

// A storage that pending operations transfer cannot be resized until the
// last of them, of any handle, is dropped: growing a tensor moves its
// elements to new memory and frees the old while the kernel may still be
// moving them. Never destroyed, since handles may outlive static destruction
// at exit.
struct held_size {
    int pending;
    bool was_resizable;
};

std::unordered_map<c10::StorageImpl*, held_size>& held_sizes()
{
    static auto* held = new std::unordered_map<c10::StorageImpl*, held_size>();
    return *held;
}

void hold_size(c10::StorageImpl* impl)
{
    auto inserted = held_sizes().emplace(impl, held_size{0, impl->resizable()});
    if (inserted.second) impl->set_resizable(false);
    ++inserted.first->second.pending;
}

void release_size(c10::StorageImpl* impl)
{
    auto held = held_sizes().find(impl);
    if (held == held_sizes().end() || --held->second.pending > 0) return;
    // A storage moved to shared memory meanwhile (share_memory_) has taken
    // the shared storage's state: no allocator, not resizable. It stays so.
    if (held->second.was_resizable && impl->allocator()) impl->set_resizable(true);
    held_sizes().erase(held);
}

}  // namespace

storage_hold::storage_hold(const at::Tensor& buffer) : _storage(buffer.storage())
{
    hold_size(_storage.unsafeGetStorageImpl());
}

storage_hold::~storage_hold() { release_size(_storage.unsafeGetStorageImpl()); }
