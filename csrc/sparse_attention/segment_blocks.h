// Segmentation of a block-sparse attention layout [heads, block rows, block
// columns] into square groups of present blocks: squares of start_width,
// then of half that width, down to single blocks. Each pass that takes a
// block yields a table of (head, block row, block column, block number) rows,
// where the block number counts present blocks row-major over all heads.
#pragma once

#include <torch/extension.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

// One row of a table: head, block row, block column, block number.
using BlockRow = std::array<int32_t, 4>;
// Per head, the rows taken in the current pass. Each head's rows grow as
// needed, so no layout (whatever its entries) can overrun them.
using SegmentScratch = std::vector<std::vector<BlockRow>>;
// (width, table [K, 4]) per pass that took at least one block.
using SegmentTables = std::vector<std::pair<int, at::Tensor>>;

// `idx` of a contiguous int32 layout: each present block's number.
at::Tensor number_blocks(const at::Tensor& layout);

// One pass with squares of max_width over a contiguous int32 layout; clears
// the blocks it takes and appends their table to `ret` if it took any.
void segment_blocks(at::Tensor layout, at::Tensor idx, SegmentScratch& scratch, int max_width,
                    SegmentTables& ret);

// Numbers the blocks of a three-dimensional int32 host layout, then runs the
// passes of decreasing width; clears the caller's layout block by block.
SegmentTables sdd_segment(at::Tensor layout, int start_width);
