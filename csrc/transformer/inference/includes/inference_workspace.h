// Layout of the inference workspace, in elements of the element type that
// allocated it. The first kScratchSlots * B * H elements are scratch shared
// by all layers (GEMM outputs, the normalised QKV input, the attention's
// context, scores and query); behind them each layer owns a key block and a
// value block of kMaxTokens slots per (batch row, head). Every operator takes
// its regions from here.
#pragma once

#include <cstdint>

namespace inference_workspace {

constexpr uint32_t kMaxTokens = 128;
constexpr uint64_t kScratchSlots = 16 * kMaxTokens;

struct Region {
    uint64_t offset;
    uint64_t length;
    uint64_t end() const { return offset + length; }
};

// Elements of a workspace for batch x hidden = batch_hidden and num_layers
// caches.
inline uint64_t elements(uint64_t batch_hidden, uint32_t num_layers)
{
    return (kScratchSlots + 2 * kMaxTokens * uint64_t{num_layers}) * batch_hidden;
}

// Whether the byte size of a workspace for batch x hidden = batch_hidden and
// num_layers caches, of elements of elem_size bytes, fits 64 bits: past that,
// the offsets of the last layer's caches wrap.
inline bool fits_64_bits(uint64_t batch_hidden, uint64_t num_layers, uint64_t elem_size)
{
    const uint64_t slots = kScratchSlots + 2 * kMaxTokens * num_layers;
    return batch_hidden == 0 || slots <= UINT64_MAX / elem_size / batch_hidden;
}

// The QKV, MLP, linear and einsum outputs: rows x width from the start.
inline Region gemm_output(uint64_t rows, uint64_t width) { return {0, rows * width}; }

// The QKV operator's normalised input, behind room for a 3 x hidden output.
inline Region normalised_input(uint64_t rows, uint64_t hidden)
{
    return {3 * rows * hidden, rows * hidden};
}

// Values of a heads-major context [batch * heads][seq][head_size]; the
// attention scores follow the second GEMM's context at this distance.
inline uint64_t context_values(uint64_t batch, uint64_t seq, uint64_t heads, uint64_t head_size)
{
    return batch * seq * heads * head_size;
}

// The regions of one layer's attention over the cache, for batch B, S tokens,
// hidden size H in `heads` heads of head_size and soft_len keys.
struct AttentionLayout {
    Region context;   // token-major [B, S, H], returned to the caller
    Region temp_buf;  // heads-major context of the second GEMM
    Region scores;    // [B * heads][S][soft_len]
    Region query;     // heads-major query [B * heads][S][head_size]
    Region keys;      // the layer's key block [B * heads][kMaxTokens][head_size]
    Region values;    // its value block, kMaxTokens * B * H behind the keys
    uint64_t scratch_end;
};

inline AttentionLayout attention_layout(uint64_t batch, uint64_t seq, uint64_t hidden,
                                        uint64_t heads, uint64_t head_size, uint64_t soft_len,
                                        uint32_t layer_id)
{
    const uint64_t buf_size = batch * seq * hidden;
    const uint64_t batch_hidden = batch * hidden;
    const uint64_t per_call = context_values(batch, seq, heads, head_size);
    const uint64_t cache = kMaxTokens * batch_hidden;
    AttentionLayout layout;
    layout.context = {4 * buf_size, buf_size};
    layout.temp_buf = {5 * buf_size, per_call};
    layout.scores = {layout.temp_buf.end(), batch * heads * seq * soft_len};
    layout.query = {8 * buf_size, per_call};
    // Layer L's caches start where a workspace of L layers would end.
    layout.keys = {elements(batch_hidden, layer_id), cache};
    layout.values = {layout.keys.end(), cache};
    layout.scratch_end = kScratchSlots * batch_hidden;
    return layout;
}

}  // namespace inference_workspace
