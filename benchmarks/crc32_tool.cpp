// Times and checks the module's CRC-32 kernels outside Python, so that the module itself gains no
// names. Built next to the module by CMake, never installed.
//
//   vyn_crc_tool bench KIB ROUNDS   compute_crc32, its table kernel and the system zlib's crc32 on
//                                   one buffer of KIB kibibytes, interleaved; JSON with the median
//                                   seconds of one pass over the buffer
//   vyn_crc_tool check FILE         a line naming the columns: compute_crc32, then every kernel
//                                   built for this architecture; then for each "offset length" line
//                                   on stdin, the CRC-32 of those bytes of FILE by each, in
//                                   hexadecimal ("-" where the processor lacks the kernel). A line
//                                   "offset length split" computes it in two calls, the second
//                                   continuing from the CRC-32 of the first `split` bytes.
//   vyn_crc_tool kernels            the kernel compute_crc32 uses, then each kernel built for this
//                                   architecture with "yes" or "no": whether this processor has it

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "format/crc32_kernels.hpp"
#include "format/crc32.hpp"

namespace {

constexpr const char* kContenders[] = {"vyn", "vyn table", "zlib"};

using ZlibCrc32 = unsigned long (*)(unsigned long, const unsigned char*, std::size_t);

// The zlib that Python's zlib module uses, found at run time so that no zlib headers are needed.
ZlibCrc32 load_zlib_crc32() {
    void* zlib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    if (zlib == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<ZlibCrc32>(dlsym(zlib, "crc32_z"));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int bench(std::size_t kib, int rounds) {
    const ZlibCrc32 zlib_crc32 = load_zlib_crc32();
    if (zlib_crc32 == nullptr) {
        std::cerr << "cannot load crc32_z from libz.so.1\n";
        return 1;
    }
    std::vector<std::uint8_t> buffer(kib << 10);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (auto& b : buffer) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        b = static_cast<std::uint8_t>(state >> 56);
    }
    const std::uint8_t* data = buffer.data();
    const std::size_t size = buffer.size();
    // A small buffer is passed over repeatedly, so that every sample covers some 64 MiB.
    const std::size_t passes = std::max<std::size_t>(1, (std::size_t{64} << 20) / size);

    std::map<std::string, std::vector<double>> seconds;
    std::uint32_t results[3] = {};
    for (int r = 0; r < rounds; ++r) {
        for (int c = 0; c < 3; ++c) {
            const int which = (c + r) % 3;  // rotate the order from round to round
            const auto t0 = std::chrono::steady_clock::now();
            for (std::size_t pass = 0; pass < passes; ++pass) {
                if (which == 0) {
                    results[0] = vyn::compute_crc32(data, size);
                } else if (which == 1) {
                    results[1] = vyn::crc32_kernels::update_table(0xFFFFFFFFu, data, size) ^ 0xFFFFFFFFu;
                } else {
                    results[2] = static_cast<std::uint32_t>(zlib_crc32(0, data, size));
                }
            }
            const auto t1 = std::chrono::steady_clock::now();
            seconds[kContenders[which]].push_back(std::chrono::duration<double>(t1 - t0).count() / passes);
        }
    }
    if (results[0] != results[2] || results[1] != results[2]) {
        std::cerr << "kernels disagree with zlib\n";
        return 1;
    }
    std::printf("{\"kernel\": \"%s\", \"seconds\": {", vyn::crc32_kernels::active_kernel());
    const char* sep = "";
    for (const char* name : kContenders) {
        std::printf("%s\"%s\": %.9f", sep, name, median(seconds[name]));
        sep = ", ";
    }
    std::printf("}}\n");
    return 0;
}

int check(const char* path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::vector<vyn::crc32_kernels::Kernel> kernels = vyn::crc32_kernels::all();
    std::printf("compute_crc32");
    for (const auto& k : kernels) {
        std::printf(" %s", k.name);
    }
    std::printf("\n");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream fields(line);
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        if (!(fields >> offset >> length)) {
            continue;
        }
        std::uint64_t split = 0;  // a whole range is one call continuing from the CRC-32 of nothing
        fields >> split;
        if (offset > bytes.size() || length > bytes.size() - offset || split > length) {
            std::cerr << "range outside the file\n";
            return 1;
        }
        const std::uint8_t* p = bytes.data() + offset;
        const std::uint64_t rest = length - split;
        std::printf("%08x", vyn::compute_crc32(p + split, rest, vyn::compute_crc32(p, split)));
        for (const auto& k : kernels) {
            if (k.supported()) {
                using vyn::crc32_kernels::continue_crc32;
                std::printf(" %08x", continue_crc32(k.update, p + split, rest, continue_crc32(k.update, p, split, 0)));
            } else {
                std::printf(" -");
            }
        }
        std::printf("\n");
    }
    return 0;
}

int kernels() {
    std::printf("active %s\n", vyn::crc32_kernels::active_kernel());
    for (const auto& k : vyn::crc32_kernels::all()) {
        std::printf("%s %s\n", k.name, k.supported() ? "yes" : "no");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "bench" && argc == 4) {
        return bench(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]));
    }
    if (mode == "check" && argc == 3) {
        return check(argv[2]);
    }
    if (mode == "kernels" && argc == 2) {
        return kernels();
    }
    std::cerr << "usage: vyn_crc_tool bench KIB ROUNDS | vyn_crc_tool check FILE < ranges | vyn_crc_tool kernels\n";
    return 2;
}
