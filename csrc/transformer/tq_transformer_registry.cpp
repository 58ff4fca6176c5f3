/*
 * Creates training layers and keeps them in one process-wide map, from which later calls fetch
 * them by id. Layers of both precisions share the map as type-erased pointers, and the deleter
 * stored with each one serves as its type tag. A lookup must therefore name the precision the
 * layer was created with, and a layer must be created before it can be found. Map and callers
 * share ownership of a layer.
 */
#include "tq_transformer_registry.h"

#include <hip/hip_fp16.h>

#include <iostream>
#include <stdexcept>
#include <string>

#include "context_hip.h"
#include "tq_transformer_hip.h"

// The key is the layer id cast to int. Creation and lookup must make the same cast, or large ids
// would no longer match.
std::unordered_map<int, std::shared_ptr<void>> s_transformer_layers;

namespace {

// Every creation runs the GEMM timing for this sequence length; the passes
// adapt the layer to each input's own length.
constexpr uint32_t kCreationSeqLength = 128;

template <typename T>
const char* precision_name();
template <>
const char* precision_name<float>()
{
    return "float";
}
template <>
const char* precision_name<__half>()
{
    return "half";
}

// Deletes a layer of precision T. The registry holds its layers type-erased;
// each entry keeps its layer's deleter, whose type tells the precision.
template <typename T>
struct LayerDeleter {
    void operator()(BertTransformerLayer<T>* layer) const { delete layer; }
};

// std::get_deleter returns null when the stored deleter has another type, so whatever is not float
// is reported as half. A third precision would need its own branch here.
const char* precision_of(const std::shared_ptr<void>& layer)
{
    return std::get_deleter<LayerDeleter<float>>(layer) ? precision_name<float>()
                                                        : precision_name<__half>();
}

}  // namespace

template <typename T>
std::shared_ptr<BertTransformerLayer<T>> find_transformer_layer(uint32_t layer_id)
{
    const int id = static_cast<int>(layer_id);
    const auto found = s_transformer_layers.find(id);
    if (found == s_transformer_layers.end()) {
        throw std::invalid_argument("no transformer layer with id " + std::to_string(layer_id) +
                                    " has been created");
    }
    // This test is what makes the cast below valid: static_pointer_cast from void checks nothing,
    // and a wrong T would read the layer as another class.
    if (!std::get_deleter<LayerDeleter<T>>(found->second)) {
        throw std::invalid_argument("transformer layer " + std::to_string(layer_id) +
                                    " was created with data type [" + precision_of(found->second) +
                                    "], not [" + precision_name<T>() + "]");
    }
    // The result shares the entry's reference count, so the layer outlives its replacement in the
    // map for as long as a caller holds it.
    return std::static_pointer_cast<BertTransformerLayer<T>>(found->second);
}

template <typename T>
int create_transformer_layer(uint32_t layer_id, uint32_t batch_size, uint32_t hidden_dim,
                             uint32_t num_heads, uint32_t intermediate_size,
                             float attn_dropout_ratio, float hidden_dropout_ratio,
                             float layer_norm_eps, int seed, bool pre_or_postLayerNorm,
                             bool test_gemm, bool attn_dropout_checkpoint,
                             bool normalize_invertible, bool gelu_checkpoint, bool stochastic_mode)
{
    // Must come before the division by num_heads in the TestGemmFP16 call; the constructor's own
    // check would run too late.
    check_num_heads(num_heads);
    Context& context = Context::Instance();
    // A negative seed is sign-extended: -1 becomes 2^64 - 1. The seed goes to the shared context,
    // so each creation sets it anew.
    context.SetSeed(static_cast<uint64_t>(static_cast<int64_t>(seed)));
    context.TestGemmFP16(test_gemm, static_cast<int>(batch_size),
                         static_cast<int>(kCreationSeqLength), static_cast<int>(num_heads),
                         static_cast<int>(hidden_dim / num_heads));

    // std::make_shared takes no deleter, hence the explicit new. If the constructor throws, the
    // map has not been touched and an earlier layer with this id stays registered.
    std::shared_ptr<BertTransformerLayer<T>> layer(
        new BertTransformerLayer<T>(layer_id, batch_size, hidden_dim, num_heads, intermediate_size,
                                    kCreationSeqLength, attn_dropout_ratio, hidden_dropout_ratio,
                                    layer_norm_eps, pre_or_postLayerNorm, context.GetGemmAlgos(),
                                    attn_dropout_checkpoint, normalize_invertible, gelu_checkpoint,
                                    stochastic_mode),
        LayerDeleter<T>{});
    // Replaces an existing entry with the same id, whatever its precision. Converting to
    // shared_ptr<void> keeps the typed deleter, so the right destructor still runs.
    s_transformer_layers[static_cast<int>(layer_id)] = layer;

    std::cout << "layer #" << layer_id << " is created with date type [" << precision_name<T>()
              << "]." << std::endl;
    // Failures surface as exceptions, so zero is the only value returned.
    return 0;
}

template int create_transformer_layer<float>(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                             float, float, float, int, bool, bool, bool, bool, bool,
                                             bool);
template int create_transformer_layer<__half>(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                              float, float, float, int, bool, bool, bool, bool,
                                              bool, bool);
template std::shared_ptr<BertTransformerLayer<float>> find_transformer_layer<float>(uint32_t);
template std::shared_ptr<BertTransformerLayer<__half>> find_transformer_layer<__half>(uint32_t);
