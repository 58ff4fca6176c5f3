#include "segment_blocks.h"

#include <algorithm>
#include <new>

#include "tensor_checks.h"

namespace {

// The positions of the last `width` present blocks, oldest first, as a
// circular buffer: push overwrites the oldest.
class Ring {
public:
    Ring(int32_t* slots, int width) : slots_(slots), width_(width)
    {
        std::fill(slots, slots + width, -1);
    }
    int32_t at(int k) const { return slots_[(start_ + k) % width_]; }
    int32_t newest() const { return at(width_ - 1); }
    void push(int32_t value)
    {
        slots_[start_] = value;
        start_ = (start_ + 1) % width_;
    }

private:
    int32_t* slots_;
    int width_;
    int start_ = 0;
};

struct HeadPlanes {
    int32_t* layout;
    const int32_t* idx;
    int32_t* tmp;  // width of the square ending at each block seen in this pass
    int64_t rows, cols;
};

// One pass over one head: scans its blocks row-major and takes every
// width x width square that completes, in the order squares complete.
void segment_head(const HeadPlanes& p, int32_t head, int width, std::vector<BlockRow>& taken)
{
    std::fill(p.tmp, p.tmp + p.rows * p.cols, 0);
    // Columns of the last `width` present blocks in scan order, which runs on
    // across rows; per column, the rows of its last `width` present blocks.
    std::vector<int32_t> left_slots(width);
    Ring ii_left(left_slots.data(), width);
    std::vector<int32_t> top_slots(static_cast<size_t>(width) * p.cols);
    std::vector<Ring> ii_top;
    ii_top.reserve(p.cols);
    for (int64_t n = 0; n < p.cols; ++n) ii_top.emplace_back(top_slots.data() + n * width, width);

    const auto tmp_at = [&](int64_t m, int64_t n) -> int32_t& { return p.tmp[m * p.cols + n]; };
    for (int32_t m = 0; m < p.rows; ++m) {
        for (int32_t n = 0; n < p.cols; ++n) {
            if (p.layout[m * p.cols + n] == 0) continue;
            const int32_t m_top = ii_top[n].newest();
            const int32_t n_left = ii_left.newest();
            const int32_t top = m_top >= 0 ? tmp_at(m_top, n) : 0;
            const int32_t left = n_left >= 0 ? tmp_at(m, n_left) : 0;
            const int32_t topleft = n_left >= 0 && m_top >= 0 ? tmp_at(m_top, n_left) : 0;
            int32_t w = std::min({left, top, topleft}) + 1;
            // A column between the left neighbour and this block with a more recent
            // block than this column's breaks the square.
            for (int32_t nn = n_left + 1; nn < n; ++nn) {
                if (ii_top[nn].newest() > m_top) {
                    w = 1;
                    break;
                }
            }
            tmp_at(m, n) = w;
            ii_left.push(n);
            ii_top[n].push(m);
            if (w != width) continue;
            for (int km = 0; km < width; ++km) {
                for (int kn = 0; kn < width; ++kn) {
                    const int32_t mm = ii_top[n].at(km);
                    const int32_t nn = ii_left.at(kn);
                    if (mm < 0 || nn < 0) continue;
                    p.layout[mm * p.cols + nn] = 0;
                    tmp_at(mm, nn) = 0;
                    taken.push_back({head, mm, nn, p.idx[mm * p.cols + nn]});
                }
            }
        }
    }
}

void check_layout(const at::Tensor& layout)
{
    // The three sizes come first: a layout of fewer dimensions meets PyTorch's
    // own "dimension out of range" (IndexError) here, before anything else. A
    // wrong rank or element type raises RuntimeError, as PyTorch's accessor
    // would; the rest is a bad layout or device (ValueError).
    for (int64_t dim = 0; dim < 3; ++dim) static_cast<void>(layout.size(dim));
    TORCH_CHECK_VALUE(layout.device().is_cpu(),
                      "sdd_segment: layout must be a host (CPU) tensor, got one on ",
                      layout.device());
    tensor_checks::require_strided(layout, "sdd_segment: layout");
    TORCH_CHECK(
        layout.dim() == 3,
        "sdd_segment: layout must have three dimensions [heads, block rows, block columns], "
        "got ",
        layout.dim());
    TORCH_CHECK(layout.scalar_type() == at::kInt,
                "sdd_segment: layout must hold 32-bit ints (torch.int32), got ",
                layout.scalar_type());
    TORCH_CHECK_VALUE(at::has_internal_overlap(layout) != at::MemOverlap::Yes,
                      "sdd_segment: layout must not have elements that share memory");
    tensor_checks::require_in_storage(layout, "sdd_segment: layout");
    // Coordinates and block numbers are 32-bit ints.
    TORCH_CHECK_VALUE(layout.numel() <= INT32_MAX,
                      "sdd_segment: layout has more blocks than 32-bit block numbers can count");
}

}  // namespace

at::Tensor number_blocks(const at::Tensor& layout)
{
    at::Tensor idx = at::zeros_like(layout, at::MemoryFormat::Contiguous);
    const int32_t* present = layout.data_ptr<int32_t>();
    int32_t* number = idx.data_ptr<int32_t>();
    int32_t current = 0;
    for (int64_t i = 0; i < layout.numel(); ++i)
        if (present[i] != 0) number[i] = current++;
    return idx;
}

void segment_blocks(at::Tensor layout, at::Tensor idx, SegmentScratch& scratch, int max_width,
                    SegmentTables& ret)
{
    const int64_t heads = layout.size(0), rows = layout.size(1), cols = layout.size(2);
    at::Tensor tmp = at::empty_like(layout, at::MemoryFormat::Contiguous);
    int32_t* layout_data = layout.data_ptr<int32_t>();
    const int32_t* idx_data = idx.data_ptr<int32_t>();
    int32_t* tmp_data = tmp.data_ptr<int32_t>();
    bool out_of_memory = false;
#pragma omp parallel for schedule(static)
    for (int64_t h = 0; h < heads; ++h) {
        const int64_t offset = h * rows * cols;
        scratch[h].clear();
        try {
            segment_head({layout_data + offset, idx_data + offset, tmp_data + offset, rows, cols},
                         static_cast<int32_t>(h), max_width, scratch[h]);
        } catch (const std::bad_alloc&) {
#pragma omp atomic write
            out_of_memory = true;
        }
    }
    TORCH_CHECK(!out_of_memory, "sdd_segment: out of memory for the block tables");

    size_t total = 0;
    for (const auto& rows_of_head : scratch) total += rows_of_head.size();
    if (total == 0) return;
    at::Tensor table = at::empty({static_cast<int64_t>(total), 4}, layout.options());
    BlockRow* out = reinterpret_cast<BlockRow*>(table.data_ptr<int32_t>());
    for (const auto& rows_of_head : scratch)
        out = std::copy(rows_of_head.begin(), rows_of_head.end(), out);
    ret.emplace_back(max_width, table);
}

SegmentTables sdd_segment(at::Tensor layout, int start_width)
{
    check_layout(layout);
    // Without elements there is no block to number or take, and the head
    // count alone may be any size: return before anything is kept per head.
    if (layout.numel() == 0) return {};
    at::Tensor work = layout.contiguous();
    at::Tensor idx = number_blocks(work);
    SegmentScratch scratch(work.size(0));
    SegmentTables ret;
    // A square of width w needs w block rows and columns, so passes wider than
    // the layout take nothing; skipping them also bounds the rings' memory.
    const int64_t widest = std::min(work.size(1), work.size(2));
    for (int width = start_width; width > 0; width /= 2)
        if (width <= widest) segment_blocks(work, idx, scratch, width, ret);
    if (!work.is_same(layout)) layout.copy_(work);
    return ret;
}
