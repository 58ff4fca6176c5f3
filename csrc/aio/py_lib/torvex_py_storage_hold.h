// What a pending parallel operation holds of the storage of the tensor it
// transfers, from scheduling until the operation is dropped: collected by
// wait, or left in the queues of a handle being destroyed. Built and dropped
// on the Python thread only.
#pragma once

#include <torch/extension.h>

#include <memory>

struct held_memory;

class storage_hold {
public:
    explicit storage_hold(const at::Tensor& buffer);
    ~storage_hold();

    storage_hold(const storage_hold&) = delete;
    storage_hold& operator=(const storage_hold&) = delete;

private:
    c10::Storage _storage;
    std::shared_ptr<held_memory> _memory;  // null for memory already shared
};
