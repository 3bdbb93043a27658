#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vyn {

extern const std::string VERSION;
extern const std::string BUILD_DATE;

constexpr bool kCudaAvailable = false;
constexpr bool kCompressionAvailable = false;
constexpr bool kCryptoAvailable = false;

std::string get_version();
std::map<std::string, std::string> get_build_info();
std::vector<std::string> get_supported_devices();
std::vector<std::string> get_supported_operators();

// A stored preference only: inference always runs on the calling thread.
void set_num_threads(int num_threads);
int get_num_threads();
void clear_cache();
std::map<std::string, std::size_t> get_memory_usage();

// No codec is built in: both return a copy of the input, whatever the type and size say.
std::vector<std::uint8_t> compress_bytes(const std::uint8_t* data, std::size_t size, std::uint32_t compression_type);
std::vector<std::uint8_t> decompress_bytes(const std::uint8_t* data, std::size_t size, std::uint32_t compression_type,
                                           std::size_t uncompressed_size);

}  // namespace vyn
