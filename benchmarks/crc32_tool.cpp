// Times and checks the module's CRC-32 kernels outside Python, so that the module itself gains no
// names. Built next to the module by CMake, never installed.
//
//   vyn_crc_tool time FILE          for each "name passes" line on stdin, the seconds that `passes`
//                                   passes of compute_crc32 or the named kernel over the bytes of
//                                   FILE take, and the CRC-32 in hexadecimal, on one line: the
//                                   benchmark sends these between its own contenders' runs
//   vyn_crc_tool check FILE         a line naming the columns: compute_crc32, then every kernel
//                                   built for this architecture; then for each "offset length" line
//                                   on stdin, the CRC-32 of those bytes of FILE by each, in
//                                   hexadecimal ("-" where the processor lacks the kernel). A line
//                                   "offset length split" computes it in two calls, the second
//                                   continuing from the CRC-32 of the first `split` bytes.
//   vyn_crc_tool kernels            the kernel compute_crc32 uses, then each kernel built for this
//                                   architecture with "yes" or "no": whether this processor has it

#include <chrono>
#include <cstdint>
#include <cstdio>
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

std::vector<std::uint8_t> read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

int time(const char* path) {
    const std::vector<std::uint8_t> bytes = read_file(path);
    std::map<std::string, vyn::crc32_kernels::Update> updates;
    for (const auto& k : vyn::crc32_kernels::all()) {
        if (k.supported()) {
            updates[k.name] = k.update;
        }
    }
    std::string name;
    std::uint64_t passes = 0;
    while (std::cin >> name >> passes) {
        const auto found = updates.find(name);
        if (name != "compute_crc32" && found == updates.end()) {
            std::cerr << "no kernel " << name << " on this processor\n";
            return 1;
        }
        std::uint32_t crc = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (std::uint64_t pass = 0; pass < passes; ++pass) {
            crc = found == updates.end()
                      ? vyn::compute_crc32(bytes.data(), bytes.size())
                      : vyn::crc32_kernels::continue_crc32(found->second, bytes.data(), bytes.size(), 0);
        }
        const auto t1 = std::chrono::steady_clock::now();
        std::printf("%.9f %08x\n", std::chrono::duration<double>(t1 - t0).count(), crc);
        std::fflush(stdout);
    }
    return 0;
}

int check(const char* path) {
    const std::vector<std::uint8_t> bytes = read_file(path);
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
    if (mode == "time" && argc == 3) {
        return time(argv[2]);
    }
    if (mode == "check" && argc == 3) {
        return check(argv[2]);
    }
    if (mode == "kernels" && argc == 2) {
        return kernels();
    }
    std::cerr << "usage: vyn_crc_tool time FILE < runs | vyn_crc_tool check FILE < ranges | vyn_crc_tool kernels\n";
    return 2;
}
