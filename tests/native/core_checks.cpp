// Checks of the core that Python cannot reach: the Linear layer at awkward sizes against a plain
// loop, the run and benchmark entry points for vector rows, the benchmark's statistics, and the
// checkpoint between runs, between blocks of rows and between blocks of a model file, and a model
// file that changes while it is loaded. Built next to the module, never installed;
// tests/test_native.py runs it.
//
//   vyn_core_checks MODEL   MODEL: a valid .vyn file; prints each failed check, exits 1 on any

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/batch.hpp"
#include "core/engine.hpp"
#include "base/errors.hpp"
#include "core/kernels.hpp"
#include "core/operators.hpp"
#include "format/crc32.hpp"
#include "format/model_file.hpp"
#include "format/section_reader.hpp"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        std::cout << "FAILED: " << what << "\n";
    }
}

// Deterministic values of mixed magnitude and sign, zeros of both signs among them.
struct Values {
    std::uint32_t state = 12345;
    float next() {
        state = state * 1664525u + 1013904223u;
        const std::uint32_t r = state >> 8;
        const float scales[] = {0.0f, -0.0f, 1e-3f, 1.0f, 7.5f, 1e3f};
        return (static_cast<float>(r % 2001) - 1000.0f) * scales[r % 6];
    }
    std::vector<float> take(std::size_t n) {
        std::vector<float> v(n);
        for (float& x : v) {
            x = next();
        }
        return v;
    }
};

// The formula, one row and one output at a time: bias, then each product added in input order,
// every product and sum rounded to single precision.
std::vector<float> plain_linear(const std::vector<float>& w, const std::vector<float>& bias,
                                const std::vector<float>& x, std::size_t batch, std::size_t in, std::size_t out) {
    std::vector<float> y(batch * out);
    for (std::size_t b = 0; b < batch; ++b) {
        for (std::size_t o = 0; o < out; ++o) {
            float acc = bias[o];
            for (std::size_t k = 0; k < in; ++k) {
                const float product = w[o * in + k] * x[b * in + k];
                acc = acc + product;
            }
            y[b * out + o] = acc;
        }
    }
    return y;
}

// The input through the operators, as the engine runs a batch.
vyn::Tensor run_chain(const std::vector<const vyn::Operator*>& operators, const vyn::Tensor& input) {
    vyn::ChainRun run(input);
    for (const vyn::Operator* op : operators) {
        run.then(*op);
    }
    const vyn::RowShape shape = run.result();
    vyn::Tensor result({shape.rows, shape.cols});
    result.data.resize(shape.rows * shape.cols);
    run.into(result.data.data(), {});
    return result;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Widths on both sides of the square transposes, batches on both sides of the kernels' blocks of
// rows (4 to 64) and of the chain's (kChainRows), the last block of 257 rows a single row.
void linear_matches_the_plain_loop() {
    Values values;
    for (std::size_t in : {1, 4, 10, 65}) {
        for (std::size_t out : {1, 3, 7}) {
            vyn::LinearOperator linear;
            vyn::Tensor weight({out, in});
            weight.data = values.take(out * in);
            vyn::Tensor bias({out});
            bias.data = values.take(out);
            linear.parameters["weight"] = weight;
            linear.parameters["bias"] = bias;
            for (std::size_t batch : {1, 3, 4, 5, 15, 16, 17, 33, 255, 256, 257, 530}) {
                vyn::Tensor input({batch, in});
                input.data = values.take(batch * in);
                const vyn::Tensor result = run_chain({&linear}, input);
                const std::string name = "Linear in=" + std::to_string(in) + " out=" + std::to_string(out) +
                                         " batch=" + std::to_string(batch);
                check(result.shape == std::vector<std::uint64_t>{batch, out}, name + ": shape");
                check(same_bits(result.data, plain_linear(weight.data, bias.data, input.data, batch, in, out)),
                      name + ": values differ from the plain loop");
            }
        }
    }
}

// The rest of the chain, one row at a time: ReLU, then softmax with the library's expf called for
// every value.
std::vector<float> plain_relu_softmax(std::vector<float> v, std::size_t batch, std::size_t cols) {
    for (float& x : v) {
        x = x > 0.0f ? x : 0.0f;
    }
    for (std::size_t b = 0; b < batch; ++b) {
        float* row = v.data() + b * cols;
        float m = row[0];
        for (std::size_t c = 1; c < cols; ++c) {
            if (row[c] > m) {
                m = row[c];
            }
        }
        float sum = 0.0f;
        for (std::size_t c = 0; c < cols; ++c) {
            row[c] = std::exp(row[c] - m);
            sum = sum + row[c];
        }
        for (std::size_t c = 0; c < cols; ++c) {
            row[c] = row[c] / sum;
        }
    }
    return v;
}

// The whole chain, in blocks of rows, against the plain loops with expf called for every value:
// the calls it spares (exp of zero, a value repeated in its row) change no bit. Rows full of
// repeats, zeros of both signs, infinities and NaNs, at widths around the vector lanes and batches
// around the blocks.
void chain_matches_the_plain_loops() {
    check(std::exp(0.0f) == 1.0f && std::exp(-0.0f) == 1.0f, "the library's expf of +-0 is not 1");
    Values values;
    const float specials[] = {0.0f, -0.0f, 1.0f, 1.0f, -1.0f, 1e30f, INFINITY, -INFINITY, NAN, 2.5f};
    for (std::size_t out : {1, 2, 3, 5, 8}) {
        for (std::size_t batch : {1, 4, 7, 15, 16, 256, 257, 259, 267, 1000}) {
            vyn::Tensor weight({out, 10});
            weight.data = values.take(out * 10);
            // Two outputs with the same weights make equal values in every row.
            if (out >= 3) {
                std::copy(weight.data.begin(), weight.data.begin() + 10, weight.data.begin() + 20);
            }
            vyn::Tensor bias({out});
            bias.data = values.take(out);
            vyn::LinearOperator linear;
            linear.parameters["weight"] = weight;
            linear.parameters["bias"] = bias;
            const vyn::ReLUOperator relu;
            const vyn::SoftmaxOperator softmax;
            vyn::Tensor input({batch, 10});
            input.data = values.take(batch * 10);
            for (std::size_t i = 0; i < input.data.size(); i += 7) {
                input.data[i] = specials[(i / 7) % 10];
            }
            const std::vector<float> want = plain_relu_softmax(
                plain_linear(weight.data, bias.data, input.data, batch, 10, out), batch, out);
            const vyn::Tensor got = run_chain({&linear, &relu, &softmax}, input);
            const std::string name = "chain out=" + std::to_string(out) + " batch=" + std::to_string(batch);
            check(got.shape == std::vector<std::uint64_t>{batch, out}, name + ": shape");
            check(same_bits(got.data, want), name + ": values differ from the plain loops");
        }
    }
}

std::vector<std::vector<float>> probe_rows() {
    Values values;
    std::vector<std::vector<float>> rows;
    for (int r = 0; r < 6; ++r) {
        rows.push_back(values.take(10));
    }
    return rows;
}

// The entry points for one vector per row are adapters over the packed ones.
void vector_rows_go_through_the_packed_path(const std::string& model) {
    const auto rows = probe_rows();
    vyn::Engine empty(vyn::Device::CPU);
    try {
        empty.run(rows);
        check(false, "run without a model raised nothing");
    } catch (const vyn::EngineException& e) {
        check(std::string(e.what()) == "Engine Error: No model loaded", std::string("run without a model: ") + e.what());
    }
    try {
        empty.benchmark(rows, 1);
        check(false, "benchmark without a model raised nothing");
    } catch (const vyn::EngineException& e) {
        check(std::string(e.what()) == "Engine Error: No model loaded for benchmarking",
              std::string("benchmark without a model: ") + e.what());
    }

    vyn::Engine engine(vyn::Device::CPU);
    engine.load_model(model);
    const auto out = engine.run(rows);
    const vyn::Tensor packed = engine.run_packed(vyn::pack_rows(rows));
    check(packed.shape == std::vector<std::uint64_t>{rows.size(), 3}, "run_packed: shape");
    bool same = out.size() == rows.size();
    for (std::size_t r = 0; same && r < out.size(); ++r) {
        same = same_bits(out[r], std::vector<float>(packed.data.begin() + 3 * r, packed.data.begin() + 3 * r + 3));
    }
    check(same, "run and run_packed disagree");
    check(engine.run({}).empty(), "run of an empty batch");

    const auto result = engine.benchmark(rows, 4);
    check(result.min_time_ms >= 0.0 && result.min_time_ms <= result.mean_time_ms &&
              result.mean_time_ms <= result.max_time_ms,
          "benchmark: min <= mean <= max");
}

void summary_is_exact() {
    const auto three = vyn::summarize_runs({1.0, 2.0, 3.0});
    check(three.mean_time_ms == 2.0, "summary of 1, 2, 3: mean");
    check(three.std_time_ms == std::sqrt(2.0 / 3.0), "summary of 1, 2, 3: population deviation");
    check(three.min_time_ms == 1.0 && three.max_time_ms == 3.0, "summary of 1, 2, 3: min and max");
    const auto unordered = vyn::summarize_runs({0.5, 0.125, 0.25});
    check(unordered.min_time_ms == 0.125 && unordered.max_time_ms == 0.5, "summary: min and max of unordered samples");
    const auto one = vyn::summarize_runs({0.042});
    check(one.std_time_ms == 0.0 && one.mean_time_ms == 0.042 && one.min_time_ms == 0.042 && one.max_time_ms == 0.042,
          "summary of one sample");
    try {
        vyn::summarize_runs({});
        check(false, "summary of no samples raised nothing");
    } catch (const std::invalid_argument&) {
    }
}

// The hook runs once after each of the 5 warm-up and num_runs timed runs; what it throws ends the
// benchmark at once, and the engine runs as before.
void hook_runs_between_runs_and_can_stop_the_benchmark(const std::string& model) {
    const auto rows = probe_rows();
    vyn::Engine engine(vyn::Device::CPU);
    engine.load_model(model);
    const auto before = engine.run(rows);

    int calls = 0;
    engine.benchmark(rows, 7, [&] { ++calls; });
    check(calls == 5 + 7, "hook calls for 7 runs: " + std::to_string(calls));

    struct Stop {};
    calls = 0;
    try {
        engine.benchmark(rows, 1000000, [&] {
            if (++calls == 9) {
                throw Stop{};
            }
        });
        check(false, "a throwing hook did not stop the benchmark");
    } catch (const Stop&) {
    }
    check(calls == 9, "hook calls after the stop: " + std::to_string(calls));
    const auto after = engine.run(rows);
    bool same = after.size() == before.size();
    for (std::size_t r = 0; same && r < after.size(); ++r) {
        same = same_bits(after[r], before[r]);
    }
    check(same, "the engine runs differently after a stopped benchmark");
}

// A batch of two whole checkpoint blocks and a remainder: the chain calls the checkpoint between
// its blocks, the result is bit for bit that of runs on small pieces, and a
// throwing checkpoint ends the run, after which the engine runs as before.
void checkpoint_runs_between_row_blocks(const std::string& model) {
    vyn::Engine engine(vyn::Device::CPU);
    engine.load_model(model);
    Values values;
    std::vector<std::vector<float>> rows;
    for (std::uint64_t r = 0; r < 2 * vyn::kChainCheckpointRows + 5; ++r) {
        rows.push_back(values.take(10));
    }
    const vyn::PackedBatch batch = vyn::pack_rows(rows);

    int calls = 0;
    const vyn::Tensor whole = engine.run_packed(batch, [&] { ++calls; });
    check(calls == 2, "checkpoint calls in a run of three blocks: " + std::to_string(calls));
    std::vector<float> pieces;
    for (std::size_t begin = 0; begin < rows.size(); begin += 1000) {
        const std::vector<std::vector<float>> piece(rows.begin() + begin,
                                                    rows.begin() + std::min(rows.size(), begin + 1000));
        const vyn::Tensor out = engine.run_packed(vyn::pack_rows(piece));
        pieces.insert(pieces.end(), out.data.begin(), out.data.end());
    }
    check(same_bits(whole.data, pieces), "a run in checkpoint blocks differs from runs on small pieces");

    struct Stop {};
    calls = 0;
    try {
        engine.run_packed(batch, [&] {
            if (++calls == 2) {
                throw Stop{};
            }
        });
        check(false, "a throwing checkpoint did not stop the run");
    } catch (const Stop&) {
    }
    check(calls == 2, "checkpoint calls after the stop: " + std::to_string(calls));
    check(same_bits(engine.run_packed(batch).data, whole.data), "the engine runs differently after a stopped run");
}


// A model whose weights section, right after the header, is `size` bytes of a pattern, with its
// CRC-32; the section's bytes start at kHeaderSize.
void write_weights_model(const std::string& path, std::size_t size) {
    std::vector<std::uint8_t> weights(size);
    for (std::size_t i = 0; i < size; ++i) {
        weights[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    }
    vyn::ModelFileHeader header;
    std::memset(&header, 0, sizeof(header));
    std::memcpy(header.magic, "VYN", 4);
    header.version = 1;
    header.weights_offset = vyn::kHeaderSize;
    header.weights_size = size;
    header.weights_checksum = vyn::compute_crc32(weights.data(), size);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&header), sizeof(header));  // little-endian hosts only
    out.write(reinterpret_cast<const char*>(weights.data()), static_cast<std::streamsize>(size));
}

void flip_byte(const std::string& path, std::uint64_t at) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(static_cast<std::streamoff>(at));
    const char byte = static_cast<char>(file.get() ^ 0x40);
    file.seekp(static_cast<std::streamoff>(at));
    file.put(byte);
}

// A weights section of three whole blocks and a bit is read in four blocks, with the checkpoint
// between them. The file changes at the first checkpoint, after the first block was read: a file
// that shrinks fails the read, one that grows or changes in what was read already loads, one that
// changes further on fails the checksum. Whatever the checkpoint throws comes out of load_model
// as it was thrown; every failure leaves the engine as it was.
void checkpoint_runs_between_blocks_of_a_load(const std::string& model) {
    const std::string path = model + ".changing.vyn";
    const std::uint64_t chunk = vyn::kSectionChunk;
    const std::uint64_t size = 3 * chunk + 5;
    const std::string read_failure = "Engine Error: Failed to load model: Loader Error: Failed to read weights";
    const std::string mismatch = "Engine Error: Failed to load model: Loader Error: Weights checksum mismatch";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string error;  // empty: the load succeeds
        int calls;          // of the checkpoint: 3 when every block was read
    };
    const Case cases[] = {
        {"unchanged", [] {}, "", 3},
        {"grows", [&] { std::filesystem::resize_file(path, vyn::kHeaderSize + size + 1000); }, "", 3},
        {"shrinks by a byte", [&] { std::filesystem::resize_file(path, vyn::kHeaderSize + size - 1); }, read_failure,
         3},
        {"shrinks into the next block", [&] { std::filesystem::resize_file(path, vyn::kHeaderSize + chunk + 1); },
         read_failure, 1},
        {"changes in the block read", [&] { flip_byte(path, vyn::kHeaderSize + chunk - 1); }, "", 3},
        {"changes in the next block", [&] { flip_byte(path, vyn::kHeaderSize + chunk); }, mismatch, 3},
        {"changes in the last byte", [&] { flip_byte(path, vyn::kHeaderSize + size - 1); }, mismatch, 3},
    };
    vyn::Engine engine(vyn::Device::CPU);
    engine.load_model(model);
    const std::string before = engine.get_model_info();
    for (const Case& c : cases) {
        write_weights_model(path, size);
        int calls = 0;
        std::string error;
        try {
            engine.load_model(path, [&] {
                if (++calls == 1) {
                    c.change();
                }
            });
        } catch (const vyn::EngineException& e) {
            error = e.what();
        }
        check(error == c.error, std::string(c.name) + ": " + error);
        check(calls == c.calls, std::string(c.name) + ": checkpoint calls " + std::to_string(calls));
        if (c.error.empty()) {
            engine = vyn::Engine(vyn::Device::CPU);  // back to the state the failures are compared with
            engine.load_model(model);
        }
        check(engine.get_model_info() == before, std::string(c.name) + ": the engine changed");
    }

    write_weights_model(path, size);
    int calls = 0;
    try {
        engine.load_model(path, [&] {
            if (++calls == 2) {
                throw std::runtime_error("stop");
            }
        });
        check(false, "a throwing checkpoint did not stop the load");
    } catch (const vyn::EngineException& e) {
        check(false, std::string("the checkpoint's exception was wrapped: ") + e.what());
    } catch (const std::runtime_error& e) {
        check(std::string(e.what()) == "stop", std::string("the checkpoint's exception changed: ") + e.what());
    }
    check(calls == 2, "checkpoint calls after the stop: " + std::to_string(calls));
    check(engine.get_model_info() == before, "a stopped load changed the engine");
    std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vyn_core_checks MODEL.vyn\n";
        return 2;
    }
    // Every kernel set this processor has, widest first.
    std::string sets;
    for (const char* set : vyn::kernel_sets()) {
        vyn::use_kernel_set(set);
        check(std::string(vyn::kernel_set()) == set, std::string("the kernels in use are not ") + set);
        linear_matches_the_plain_loop();
        chain_matches_the_plain_loops();
        sets += (sets.empty() ? "" : ", ") + std::string(set);
    }
    vyn::use_kernel_set(nullptr);
    std::cout << "kernels: " << sets << "\n";
    vector_rows_go_through_the_packed_path(argv[1]);
    summary_is_exact();
    hook_runs_between_runs_and_can_stop_the_benchmark(argv[1]);
    checkpoint_runs_between_row_blocks(argv[1]);
    checkpoint_runs_between_blocks_of_a_load(argv[1]);
    if (failures != 0) {
        std::cout << failures << " core checks failed\n";
        return 1;
    }
    std::cout << "core checks passed\n";
    return 0;
}
