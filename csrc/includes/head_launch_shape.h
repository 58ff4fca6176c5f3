// How the attention transforms spread a token row's heads over blocks: the
// training layer's launchers and inferlayer's (its QKV split, its context
// transform and the entries' check of the head layout) read it from here.
// Plain C++, so that GPU units and host code can include it alike.
#pragma once

#include <cstdint>
#include <type_traits>

// Sequence positions of one head that a block of the float context transform
// moves: its blocks are (head_g, kFloatTransformRows) threads.
constexpr int kFloatTransformRows = 8;

// Blocks of the float context transform along its second grid dimension:
// every head of a batch entry in steps of kFloatTransformRows positions.
inline int64_t float_transform_blocks(int64_t heads, int64_t seq)
{
    return heads * ((seq - 1) / kFloatTransformRows + 1);
}

// Blocks that share the heads of one token row of hidden_g 16-byte groups, so
// that no block exceeds 1024 threads.
inline int head_split(int hidden_g) { return (hidden_g - 1) / 1024 + 1; }

// The training layer's __half transforms serve hidden sizes from 128 to 1031
// two token rows per block, in pairs of heads: they need an even head count.
inline bool uses_two_row_transforms(int hidden_dim)
{
    return hidden_dim >= 128 && hidden_dim <= 1031;
}

// A token row of hidden_dim values is hidden_g groups of 16 bytes (4 floats
// or 8 halves), head_g per head, and its heads are spread over ext blocks of
// (head_g, heads / ext) threads (the float context transform: blocks of
// (head_g, kFloatTransformRows)). split_fits and transform_fits say whether
// these blocks cover every group of the row: whole groups per head, heads
// that split evenly over the blocks, at most 1024 threads per block.
struct HeadLaunchShape {
    int hidden_g;
    int head_g;
    int ext;
    bool split_fits;
    bool transform_fits;
};

template <typename T>
HeadLaunchShape head_launch_shape(int hidden_dim, int heads)
{
    constexpr int group_values = 16 / static_cast<int>(sizeof(T));
    HeadLaunchShape shape{};
    // An arithmetic shift of the signed size: the division for every size
    // that fits.
    shape.hidden_g = hidden_dim >> (group_values == 4 ? 2 : 3);
    shape.head_g = heads > 0 ? shape.hidden_g / heads : 0;
    // Rows of more than 1024 groups (half hidden sizes above 8192) split
    // their heads too: a single block would exceed 1024 threads.
    shape.ext = head_split(shape.hidden_g);
    const bool whole_groups = heads > 0 && hidden_dim > 0 && hidden_dim % heads == 0 &&
                              (hidden_dim / heads) % group_values == 0;
    shape.split_fits = whole_groups && heads % shape.ext == 0;
    if (shape.split_fits) {
        const int transform_rows =
            std::is_same<T, float>::value ? kFloatTransformRows : heads / shape.ext;
        shape.transform_fits = shape.head_g * transform_rows <= 1024;
    }
    return shape;
}
