// The row lengths that the attention softmax launchers serve. Each launcher
// refuses other lengths before it queues anything, and the layer entries make
// the same check before a call changes the layer or the random offset, so that
// a refused call leaves both as they were. Plain C++, so that GPU units and
// host code can include it alike.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// The forward serves rows of 4 to 32767 values (attn_softmax_shape.h): below
// 4 a row has no group of 4, and the rows-per-block formula would divide by
// zero.
inline void require_attn_softmax_length(int64_t sequence_length)
{
    if (sequence_length < 4 || sequence_length >= 32768) {
        throw std::runtime_error(
            "Unsupport Seq_Length! Check the restriction of the max_threads and "
            "max_thread_iterations!");
    }
}

// The backward serves rows of up to 2048 values: 64 in each of a row's 32
// lanes.
constexpr int64_t kMaxSoftmaxBackwardLength = 2048;

inline void require_softmax_backward_length(int64_t seq_length)
{
    if (seq_length > kMaxSoftmaxBackwardLength) {
        throw std::runtime_error("Special sequence length found in softmax backward, seq_length: " +
                                 std::to_string(seq_length));
    }
}
