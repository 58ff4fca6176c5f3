// The layer's backward pass: the forward's steps in reverse, on the layer's
// stream, with scratch space carved from the workspace.
#include <hip/hip_fp16.h>

#include "context_hip.h"
#include "tq_transformer_hip.h"

// Gradients flow from grad_output_ptr to grad_input_ptr through the feed-forward block, then the
// attention block, and each sublayer writes its weight and bias gradients on the way. The scratch
// buffers are reused under several meanings, so the order of the calls is part of the algorithm.
// inp_norm_ptr depends on the mode: with pre-layer-norm it is the output of _layer_norm and the
// QKV input, with post-layer-norm it is the input of _layer_norm.
template <typename T>
void BertTransformerLayer<T>::Backward(
    uint32_t bsz, const T* grad_output_ptr, const T* input_ptr, const T* output_ptr,
    const T* inp_norm_ptr, const T* q_tf_ptr, const T* k_tf_ptr, const T* v_tf_ptr,
    const T* soft_out_ptr, const T* ctx_bufB_ptr, const T* attn_o_inp_ptr, const T* add_res_ptr,
    const T* ff1_inp_ptr, const T* gelu_inp_ptr, const T* ff2_inp_ptr, const T* input_mask_ptr,
    const T* attn_qkvw_ptr, const T* attn_ow_ptr, const T* attn_nw_ptr, const T* attn_nb_ptr,
    const T* inter_w_ptr, const T* inter_b_ptr, const T* output_w_ptr, const T* norm_w_ptr,
    const T* norm_b_ptr, T* grad_input_ptr, T* grad_attn_qkvw_ptr, T* grad_attn_qkvb_ptr,
    T* grad_attn_ow_ptr, T* grad_attn_ob_ptr, T* grad_attn_nw_ptr, T* grad_attn_nb_ptr,
    T* grad_inter_w_ptr, T* grad_inter_b_ptr, T* grad_output_w_ptr, T* grad_output_b_ptr,
    T* grad_norm_w_ptr, T* grad_norm_b_ptr)
{
    (void)input_mask_ptr;
    // Binds the rocBLAS handle to the layer's stream, so the GEMMs queue in order with the kernels
    // launched directly on it; the steps below pass results through shared buffers and depend on
    // that order.
    rocblas_set_stream(_cublasHandle, _stream);
    if (!_stochastic_mode) hipStreamSynchronize(_stream);

    // Scratch buffers from the workspace layout (tq_transformer_workspace_layout.h).
    // buf_1, buf_2 and buf_3 are consecutive: the Q, K and V gradients land
    // there and are transformed back in one launch.
    T* workspace = static_cast<T*>(Context::Instance().GetWorkSpace());
    const BackwardWorkspace layout = backward_workspace(WorkspaceSizes(bsz, _seq_length));
    T* buf_0 = region_start(workspace, layout.buf_0);
    T* buf_1 = region_start(workspace, layout.buf_1);
    T* buf_2 = region_start(workspace, layout.buf_2);
    T* buf_3 = region_start(workspace, layout.buf_3);
    T* gelu_out = region_start(workspace, layout.gelu_out);
    T* ff2_buf = region_start(workspace, layout.ff2_buf);
    T* score_grad = region_start(workspace, layout.score_grad);
    T* ctx_bufB_ptr_recomp = region_start(workspace, layout.ctx_bufB_recomp);
    T* qkv_grad_heads = region_start(workspace, layout.qkv_grad_heads);
    T* qkv_grad_rows = region_start(workspace, layout.qkv_grad_rows);
    hipStream_t streams[2] = {_stream, _stream};

    const bool pre = _pre_or_postLayerNorm;
    // The launches take int, so these products must fit one. For bsz 2, 16 heads and 128 tokens,
    // bsz_seq is 256 rows and bsz_heads is 32 matrices.
    const int bsz_seq = static_cast<int>(bsz * _seq_length);
    const int bsz_heads = static_cast<int>(bsz * _heads);
    const int batch = static_cast<int>(bsz);
    const int seq = static_cast<int>(_seq_length);
    const int hidden = static_cast<int>(_hidden_size);
    const int heads = static_cast<int>(_heads);

    if (!pre) {
        // With UseMean the norm's backward reads the norm's input; otherwise it reads the norm's
        // output and also needs the bias. The other layer norm calls below make the same choice.
        if (_layer_norm.UseMean()) {
            _layer_norm.Backward(bsz_seq, grad_output_ptr, norm_w_ptr, grad_norm_w_ptr,
                                 grad_norm_b_ptr, streams, buf_1, inp_norm_ptr);
        } else {
            _layer_norm.Backward(bsz_seq, grad_output_ptr, norm_w_ptr, norm_b_ptr, grad_norm_w_ptr,
                                 grad_norm_b_ptr, streams, buf_1, output_ptr);
        }
    }

    // Feed-forward block.
    const T* layer_out_grad = pre ? grad_output_ptr : buf_1;
    // The result is in buf_0 only if dropout is active; otherwise the next step reads the incoming
    // gradient directly.
    _layer_output_dropout.Backward(bsz_seq, buf_0, layer_out_grad, _stream);
    const T* ff2_out_grad = _layer_output_dropout.HasDropout() ? buf_0 : layer_out_grad;

    // With checkpointing, ff2_inp_ptr holds the values before bias and activation, so the real
    // input of _ff2 is rebuilt in gelu_out, and _gelu.Backward takes ff2_inp_ptr as its input.
    if (_gelu_checkpoint) {
        _gelu.ForwardWithBiasAdd(bsz_seq, ff2_inp_ptr, inter_b_ptr, gelu_out, _stream);
    }
    _ff2.Backward(bsz_seq, ff2_out_grad, _gelu_checkpoint ? gelu_out : ff2_inp_ptr, output_w_ptr,
                  grad_output_w_ptr, grad_output_b_ptr, _cublasHandle, _stream, ff2_buf);
    // Works in place on ff2_buf, turning the gradient of the activation's output into that of its
    // input before _ff1 reads it.
    _gelu.Backward(bsz_seq, ff2_buf, _gelu_checkpoint ? ff2_inp_ptr : gelu_inp_ptr, inter_b_ptr,
                   _stream);
    _ff1.Backward(bsz_seq, ff2_buf, ff1_inp_ptr, inter_w_ptr, grad_inter_w_ptr, grad_inter_b_ptr,
                  _cublasHandle, _stream, buf_3);

    // Attention layer norm, into buf_0: the gradient of add_res.
    if (pre) {
        if (_attn_layer_norm.UseMean()) {
            _attn_layer_norm.BackwardFusedAdd(bsz_seq, buf_3, grad_output_ptr, attn_nw_ptr,
                                              grad_attn_nw_ptr, grad_attn_nb_ptr, streams, buf_0,
                                              add_res_ptr);
        } else {
            _attn_layer_norm.BackwardFusedAdd(bsz_seq, buf_3, grad_output_ptr, attn_nw_ptr,
                                              attn_nb_ptr, grad_attn_nw_ptr, grad_attn_nb_ptr,
                                              streams, buf_0, ff1_inp_ptr);
        }
    } else {
        // The residual connection sends the gradient down two paths: buf_3 came through the
        // feed-forward block, buf_1 bypasses it. buf_1 must therefore stay untouched from the
        // first layer norm to this sum.
        launch_fused_add2<T>(buf_2, buf_3, buf_1, batch, seq, hidden, _stream);
        if (_attn_layer_norm.UseMean()) {
            _attn_layer_norm.Backward(bsz_seq, buf_2, attn_nw_ptr, grad_attn_nw_ptr,
                                      grad_attn_nb_ptr, streams, buf_0, add_res_ptr);
        } else {
            _attn_layer_norm.Backward(bsz_seq, buf_2, attn_nw_ptr, attn_nb_ptr, grad_attn_nw_ptr,
                                      grad_attn_nb_ptr, streams, buf_0, ff1_inp_ptr);
        }
    }

    // Attention output projection and context.
    _attn_output_dropout.Backward(bsz_seq, buf_2, buf_0, _stream);
    // Dropout writes to buf_2 and not over buf_0, because buf_0 is also the residual branch's
    // gradient and is read again in the last step.
    const T* attn_out_grad = _attn_output_dropout.HasDropout() ? buf_2 : buf_0;
    _attn_out_linear.Backward(bsz_seq, attn_out_grad, attn_o_inp_ptr, attn_ow_ptr, grad_attn_ow_ptr,
                              grad_attn_ob_ptr, _cublasHandle, _stream, buf_1);
    launch_transform_0213<T>(buf_2, buf_1, batch, seq, hidden, heads, _stream);

    const T* probs = soft_out_ptr;
    // The context gradient needs the probabilities the forward pass multiplied with V, which are
    // those after dropout. They are recomputed from soft_out_ptr when checkpointed, else taken
    // from ctx_bufB_ptr; without dropout soft_out_ptr already is that operand.
    if (_attn_prob_dropout.HasDropout()) {
        if (_attn_dropout_checkpoint) {
            _attn_prob_dropout.Forward(bsz_heads * seq, ctx_bufB_ptr_recomp, soft_out_ptr, _stream,
                                       true);
            probs = ctx_bufB_ptr_recomp;
        } else {
            probs = ctx_bufB_ptr;
        }
    }
    // Leaves the V gradient in buf_3 and the gradient of the probabilities in score_grad. It must
    // run before the scores step, which overwrites its input buf_2.
    _attn_context.Backward(bsz_heads, buf_2, v_tf_ptr, probs, _cublasHandle, buf_3, score_grad);

    // Softmax and scores, then Q, K and V back to token-major rows.
    _attn_prob_dropout.Backward(bsz_heads * seq, score_grad, _stream);
    // Dropout and softmax both update score_grad in place. The softmax is given the plain batch
    // size, unlike its neighbours, which count batch times heads.
    _softmax.Backward(batch, score_grad, soft_out_ptr, _stream);
    // Puts the K gradient in buf_2 and the Q gradient in buf_1, completing the Q, K, V sequence
    // that the next launch reads as one block with a count of 3.
    _attn_scores.Backward(bsz_heads, score_grad, k_tf_ptr, q_tf_ptr, _cublasHandle, buf_2, buf_1);
    launch_transform4d_0213<T>(qkv_grad_rows, qkv_grad_heads, batch, heads, seq, hidden, _stream,
                               3);

    _qkv_linear.Backward(bsz_seq, qkv_grad_rows, pre ? inp_norm_ptr : input_ptr, attn_qkvw_ptr,
                         grad_attn_qkvw_ptr, grad_attn_qkvb_ptr, _cublasHandle, _stream, buf_2);

    if (pre) {
        if (_layer_norm.UseMean()) {
            _layer_norm.BackwardFusedAdd(bsz_seq, buf_2, buf_0, norm_w_ptr, grad_norm_w_ptr,
                                         grad_norm_b_ptr, streams, grad_input_ptr, input_ptr);
        } else {
            _layer_norm.BackwardFusedAdd(bsz_seq, buf_2, buf_0, norm_w_ptr, norm_b_ptr,
                                         grad_norm_w_ptr, grad_norm_b_ptr, streams, grad_input_ptr,
                                         inp_norm_ptr);
        }
    } else {
        // Adds the gradient through attention, buf_2, to the one that bypassed it, buf_0. The
        // pre-layer-norm branch gets the same sum from the fused add, after taking buf_2 back
        // through the norm.
        launch_fused_add2<T>(grad_input_ptr, buf_2, buf_0, batch, seq, hidden, _stream);
    }
}

// The template body lives in this source file, so each element type needs an explicit
// instantiation to be linkable elsewhere. The type list must follow the signature of Backward
// exactly when a parameter is added or removed.
#define TORVEX_INSTANTIATE_BACKWARD(T)                                                            \
    template void BertTransformerLayer<T>::Backward(                                              \
        uint32_t, const T*, const T*, const T*, const T*, const T*, const T*, const T*, const T*, \
        const T*, const T*, const T*, const T*, const T*, const T*, const T*, const T*, const T*, \
        const T*, const T*, const T*, const T*, const T*, const T*, const T*, T*, T*, T*, T*, T*, \
        T*, T*, T*, T*, T*, T*, T*, T*);
TORVEX_INSTANTIATE_BACKWARD(float)
TORVEX_INSTANTIATE_BACKWARD(__half)
