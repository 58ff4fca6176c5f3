#include "torvex_py_storage_hold.h"

#include <torch/csrc/Storage.h>

#include <unordered_map>

// The memory a storage had when operations were scheduled on it. The storage
// is given a stand-in DataPtr to the same address that shares ownership of
// this memory with the operations, so that share_memory_, or anything else
// that gives the storage other memory, frees nothing under a worker: the
// memory goes when the last of the storage and the operations lets go of it.
// An operation whose tensor was moved meanwhile thus completes into, or
// from, the memory it was scheduled with (a read does not reach the tensor's
// new memory), and its validation compares that memory.
struct held_memory {
    c10::DataPtr original;
    int pending = 0;  // operations holding it, of any handle
};

namespace {

using memory_owner = std::shared_ptr<held_memory>;

void release_stand_in(void* owner) { delete static_cast<memory_owner*>(owner); }

memory_owner* stand_in_owner(const c10::DataPtr& data_ptr)
{
    return data_ptr.cast_context<memory_owner>(&release_stand_in);
}

// Memory that PyTorch counts as shared stays where it is when the tensor is
// shared again, and torch.multiprocessing looks for its handle in the
// storage's own DataPtr: such a storage keeps that DataPtr. Which allocators
// hold shared memory (one per sharing strategy) is PyTorch's to say, so it
// is asked, through a storage object of its own: the tensor's is_shared is
// Python code that a subclass may override, and that may let another thread
// run, either of which could point the tensor at other memory mid-call.
bool in_shared_memory(c10::StorageImpl* impl)
{
    const pybind11::object storage = pybind11::reinterpret_steal<pybind11::object>(
        THPStorage_New(c10::intrusive_ptr<c10::StorageImpl>::reclaim_copy(impl)));
    if (!storage) throw pybind11::error_already_set();
    return storage.attr("is_shared")().cast<bool>();
}

// Operations on one memory share one holder, found through the stand-in.
std::shared_ptr<held_memory> hold_memory(const at::Tensor& buffer)
{
    c10::StorageImpl* impl = buffer.storage().unsafeGetStorageImpl();
    const c10::DataPtr& current = impl->data_ptr();
    if (memory_owner* owner = stand_in_owner(current)) {
        ++(*owner)->pending;
        return *owner;
    }
    if (in_shared_memory(impl)) return nullptr;
    auto memory = std::make_shared<held_memory>();
    auto owner = std::make_unique<memory_owner>(memory);
    c10::DataPtr stand_in(current.get(), owner.get(), &release_stand_in, current.device());
    owner.release();
    memory->original = impl->set_data_ptr(std::move(stand_in));
    memory->pending = 1;
    return memory;
}

// A storage that still has the stand-in when the last operation lets go
// gets its own DataPtr back, so that whatever inspects its allocator
// context (shared-memory handles among them) sees what it saw before.
void release_memory(c10::StorageImpl* impl, held_memory& memory)
{
    if (--memory.pending > 0) return;
    memory_owner* owner = stand_in_owner(impl->data_ptr());
    if (owner && owner->get() == &memory) impl->set_data_ptr(std::move(memory.original));
}

// A storage that pending operations transfer cannot be resized until the
// last of them, of any handle, is dropped: growing a tensor moves its
// elements to new memory, where a pending read would not land. Never
// destroyed, since handles may outlive static destruction at exit.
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

storage_hold::storage_hold(const at::Tensor& buffer)
    : _storage(buffer.storage()), _memory(hold_memory(buffer))
{
    try {
        hold_size(_storage.unsafeGetStorageImpl());
    } catch (...) {
        if (_memory) release_memory(_storage.unsafeGetStorageImpl(), *_memory);
        throw;
    }
}

storage_hold::~storage_hold()
{
    c10::StorageImpl* impl = _storage.unsafeGetStorageImpl();
    release_size(impl);
    if (_memory) release_memory(impl, *_memory);
}
