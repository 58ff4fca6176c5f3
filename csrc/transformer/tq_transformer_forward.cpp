// The layer's forward pass: a fixed sequence of GEMMs and kernel launches on
// the layer's stream.
#include <hip/hip_fp16.h>

#include "context_hip.h"
#include "tq_transformer_hip.h"

// Reads the sequence length, the workspace and the mask and statistics buffers from state set
// beforehand, so SetSeqLength, SetWorkSpace and SetIntermediateBuffers must have run for this very
// call. In pre-norm mode the input is normalized before attention; otherwise the closing step
// normalizes the output.
template <typename T>
void BertTransformerLayer<T>::Forward(
    uint32_t bsz, const T* input_ptr, const T* input_mask_ptr, const T* attn_qkvw_ptr,
    const T* attn_qkvb_ptr, const T* attn_ow_ptr, const T* attn_ob_ptr, const T* attn_nw_ptr,
    const T* attn_nb_ptr, const T* inter_w_ptr, const T* inter_b_ptr, const T* output_w_ptr,
    const T* output_b_ptr, const T* norm_w_ptr, const T* norm_b_ptr, T* out_ptr, T* inp_norm_ptr,
    T* q_tf_ptr, T* k_tf_ptr, T* v_tf_ptr, T* soft_out_ptr, T* ctx_bufB_ptr, T* attn_o_inp_ptr,
    T* add_res_ptr, T* ff1_inp_ptr, T* gelu_inp_ptr, T* ff2_inp_ptr)
{
    // Puts the GEMMs on the same stream as the kernel launches, so each step sees the results of
    // the one before it.
    rocblas_set_stream(_cublasHandle, _stream);
    if (!_stochastic_mode) hipStreamSynchronize(_stream);

    // Scratch buffers from the workspace layout (tq_transformer_workspace_layout.h).
    // Under the invertible and checkpoint flags the residual sum, the GELU
    // output and the dropped probabilities live there instead of in the
    // caller's tensors, which are then not written.
    T* workspace = static_cast<T*>(Context::Instance().GetWorkSpace());
    // The entry sized its allocation with the same function and sizes, so the regions stay inside
    // the workspace as long as _seq_length is the call's length.
    const ForwardWorkspace layout = forward_workspace(WorkspaceSizes(bsz, _seq_length));
    T* buf_0 = region_start(workspace, layout.qkv_out);
    T* buf_1 = region_start(workspace, layout.context);
    if (_normalize_invertible) add_res_ptr = region_start(workspace, layout.add_res);
    T* gelu_buf = region_start(workspace, layout.gelu_out);
    if (_attn_dropout_checkpoint) ctx_bufB_ptr = region_start(workspace, layout.ctx_bufB);

    const bool pre = _pre_or_postLayerNorm;
    // For batch 2, length 128 and 12 heads, bsz_seq is 256 token rows and bsz_heads is 24 score
    // matrices.
    const int bsz_seq = static_cast<int>(bsz * _seq_length);
    const int bsz_heads = static_cast<int>(bsz * _heads);
    const int batch = static_cast<int>(bsz);
    const int seq = static_cast<int>(_seq_length);
    const int hidden = static_cast<int>(_hidden_size);
    const int heads = static_cast<int>(_heads);

    if (pre) {
        if (_layer_norm.UseMean()) {
            _layer_norm.ForwardCheckpoint(bsz_seq, inp_norm_ptr, input_ptr, norm_w_ptr, norm_b_ptr,
                                          _stream, true);
        } else {
            _layer_norm.Forward(bsz_seq, inp_norm_ptr, input_ptr, norm_w_ptr, norm_b_ptr, _stream,
                                true);
        }
    }

    _qkv_linear.Forward(bsz_seq, pre ? inp_norm_ptr : input_ptr, attn_qkvw_ptr, buf_0,
                        _cublasHandle);
    // One launch fills all three parts. Only q_tf_ptr is passed although k_tf_ptr and v_tf_ptr are
    // read below, so the three must lie back to back in one buffer. The 0213 order swaps the
    // sequence and head axes, giving each head a contiguous matrix.
    launch_bias_add_transform_0213<T>(q_tf_ptr, buf_0, attn_qkvb_ptr, batch, seq, hidden, heads,
                                      _stream, 3);

    // The raw scores go into soft_out_ptr and the softmax then replaces them in place, so only the
    // probabilities remain for the backward pass.
    _attn_scores.Forward(bsz_heads, soft_out_ptr, k_tf_ptr, q_tf_ptr, _cublasHandle);
    _softmax.Forward(batch, soft_out_ptr, input_mask_ptr, _stream);
    _attn_prob_dropout.Forward(bsz_heads * seq, ctx_bufB_ptr, soft_out_ptr, _stream);
    _attn_context.Forward(bsz_heads, buf_1, v_tf_ptr, ctx_bufB_ptr, _cublasHandle);
    launch_transform4d_0213<T>(attn_o_inp_ptr, buf_1, batch, heads, seq, hidden, _stream, 1);

    // buf_1 is free again once the transform above has copied the context to attn_o_inp_ptr. In
    // post-norm mode ff1_inp_ptr serves as scratch until the attention layer norm overwrites it
    // with its result.
    T* attn_out = pre ? buf_1 : ff1_inp_ptr;
    _attn_out_linear.Forward(bsz_seq, attn_o_inp_ptr, attn_ow_ptr, attn_out, _cublasHandle);
    // The residual is the raw input_ptr in both modes, not the normalized input.
    _attn_output_dropout.ForwardWithBias(bsz_seq, add_res_ptr, attn_out, input_ptr, attn_ob_ptr,
                                         _stream);

    if (_attn_layer_norm.UseMean()) {
        _attn_layer_norm.ForwardCheckpoint(bsz_seq, ff1_inp_ptr, add_res_ptr, attn_nw_ptr,
                                           attn_nb_ptr, _stream, true);
    } else {
        _attn_layer_norm.Forward(bsz_seq, ff1_inp_ptr, add_res_ptr, attn_nw_ptr, attn_nb_ptr,
                                 _stream, true);
    }

    // Under the checkpoint flag ff2_inp_ptr holds the values before GELU, not after, and the GELU
    // output stays in scratch. The entry returns one tensor under both names in that case.
    T* ff1_out = _gelu_checkpoint ? ff2_inp_ptr : gelu_inp_ptr;
    T* gelu_out = _gelu_checkpoint ? gelu_buf : ff2_inp_ptr;
    _ff1.Forward(bsz_seq, ff1_inp_ptr, inter_w_ptr, ff1_out, _cublasHandle);
    _gelu.ForwardWithBiasAdd(bsz_seq, ff1_out, inter_b_ptr, gelu_out, _stream);
    _ff2.Forward(bsz_seq, gelu_out, output_w_ptr, out_ptr, _cublasHandle);

    if (pre) {
        // Works in place on out_ptr and adds the residual from before the attention layer norm.
        _layer_output_dropout.ForwardWithBias(bsz_seq, out_ptr, out_ptr, add_res_ptr, output_b_ptr,
                                              _stream);
    } else {
        // Here the residual is the normalized ff1_inp_ptr, and inp_norm_ptr receives the sum that
        // the last norm reads. With the invertible flag the entry makes inp_norm and output one
        // tensor, so that norm then runs in place.
        _layer_output_dropout.ForwardWithBias(bsz_seq, inp_norm_ptr, out_ptr, ff1_inp_ptr,
                                              output_b_ptr, _stream);
        if (_layer_norm.UseMean()) {
            _layer_norm.ForwardCheckpoint(bsz_seq, out_ptr, inp_norm_ptr, norm_w_ptr, norm_b_ptr,
                                          _stream, true);
        } else {
            _layer_norm.Forward(bsz_seq, out_ptr, inp_norm_ptr, norm_w_ptr, norm_b_ptr, _stream,
                                true);
        }
    }
}

#define TORVEX_INSTANTIATE_FORWARD(T)                                                             \
    template void BertTransformerLayer<T>::Forward(                                               \
        uint32_t, const T*, const T*, const T*, const T*, const T*, const T*, const T*, const T*, \
        const T*, const T*, const T*, const T*, const T*, const T*, T*, T*, T*, T*, T*, T*, T*,   \
        T*, T*, T*, T*, T*);
TORVEX_INSTANTIATE_FORWARD(float)
TORVEX_INSTANTIATE_FORWARD(__half)
