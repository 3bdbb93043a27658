/*
 * Answers questions about the build and keeps one process-wide setting, the preferred thread
 * count. The build facts are fixed by the preprocessor and the constants in the header, then
 * gathered into a string map on each call. The thread count is the only state that changes here:
 * the setter filters requests and the getter returns what was last accepted. The cache, memory and
 * compression calls hold no state and do no accounting.
 */
#include "runtime/runtime.hpp"

#include <thread>

#include "core/device.hpp"

namespace vyn {

const std::string VERSION = VYN_VERSION;
// The moment this source file was compiled, so a rebuild that leaves its object file alone keeps
// the old stamp.
const std::string BUILD_DATE = std::string(__DATE__) + " " + __TIME__;

namespace {

// The standard lets hardware_concurrency return 0 when the count is unknown, so this can start at
// 0.
int g_num_threads = static_cast<int>(std::thread::hardware_concurrency());

// Packs the version into one number, two digits each for minor and patch: Clang 17.0.6 gives
// "Clang 170006". Clang must be tested first because it also defines __GNUC__.
std::string compiler_name() {
#if defined(__clang__)
    return "Clang " + std::to_string(__clang_major__ * 10000 + __clang_minor__ * 100 + __clang_patchlevel__);
#elif defined(__GNUC__)
    return "GCC " + std::to_string(__GNUC__ * 10000 + __GNUC_MINOR__ * 100 + __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
    return "MSVC " + std::to_string(_MSC_VER);
#else
    return "Unknown 0";
#endif
}

constexpr const char* kPlatform =
#if defined(_WIN32)
    "Windows";
#elif defined(__APPLE__)
    "macOS";
#elif defined(__linux__)
    "Linux";
#else
    "Unknown";
#endif

constexpr const char* kArchitecture =
#if defined(__x86_64__) || defined(_M_X64)
    "x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#else
    "unknown";
#endif

// The build info map holds only strings, so flags become lower-case words.
const char* as_text(bool available) {
    return available ? "true" : "false";
}

}  // namespace

std::string get_version() {
    return VERSION;
}

std::map<std::string, std::string> get_build_info() {
    return {
        {"architecture", kArchitecture},
        {"build_date", BUILD_DATE},
        {"compiler", compiler_name()},
        {"compression_available", as_text(kCompressionAvailable)},
        {"crypto_available", as_text(kCryptoAvailable)},
        {"cuda_available", as_text(kCudaAvailable)},
        {"platform", kPlatform},
        {"version", VERSION},
    };
}

std::vector<std::string> get_supported_devices() {
    std::vector<std::string> names;
    for (const DeviceName& d : kDeviceNames) {
        // Leaves out the CUDA name unless the build has CUDA; the rest keep the table's order.
        if (d.device != Device::CUDA || kCudaAvailable) {
            names.push_back(d.name);
        }
    }
    return names;
}

std::vector<std::string> get_supported_operators() {
    return {
        "Linear", "ReLU", "GELU", "Softmax", "LayerNorm", "MatMul", "Add", "Mul", "Conv2D", "MaxPool2D",
        "BatchNorm", "Dropout", "Embedding", "Attention", "DecisionTree", "TreeEnsemble", "GradientBoosting",
        "SVM", "NaiveBayes", "KNN", "Clustering", "DBSCAN", "Decomposition", "Sigmoid", "Tanh", "LeakyReLU",
        "ELU", "Swish", "GroupNorm", "InstanceNorm", "LocalResponseNorm", "AvgPool2D", "GlobalAvgPool",
        "GlobalMaxPool", "AdaptiveAvgPool", "Conv1D", "Conv3D", "DepthwiseConv2D", "TransposeConv2D", "LSTM",
        "GRU", "RNN", "Reshape", "Transpose", "Concat", "Split", "Slice", "Gather", "Scatter"
    };
}

// A count out of range is ignored, not clamped: with 8 hardware threads 16 is stored, while 17
// leaves the earlier value in place.
void set_num_threads(int num_threads) {
    if (num_threads <= 0) {
        return;
    }
    // Twice the hardware threads, doubled as unsigned so that no count can overflow a signed int.
    const int limit = static_cast<int>(static_cast<unsigned>(std::thread::hardware_concurrency()) * 2u);
    if (num_threads > limit) {
        return;
    }
    g_num_threads = num_threads;
}

int get_num_threads() {
    return g_num_threads;
}

void clear_cache() {}

// Fixed zeros under a stable set of keys; nothing is measured.
std::map<std::string, std::size_t> get_memory_usage() {
    return {
        {"current_usage", 0}, {"model_cache", 0}, {"operator_cache", 0},
        {"peak_usage", 0},    {"tensor_pool", 0}, {"total_allocated", 0},
    };
}

std::vector<std::uint8_t> compress_bytes(const std::uint8_t* data, std::size_t size, std::uint32_t) {
    return std::vector<std::uint8_t>(data, data + size);
}

// The result has size bytes, whatever uncompressed length the caller passes.
std::vector<std::uint8_t> decompress_bytes(const std::uint8_t* data, std::size_t size, std::uint32_t, std::size_t) {
    return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace vyn
