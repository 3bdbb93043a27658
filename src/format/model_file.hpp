#pragma once

// Layout of a .vyn model file header (96 bytes, every integer little-endian):
//
//   0  magic             4   "VYN\0"
//   4  version           u32 1 or 2
//   8  feature_flags     u32 FeatureFlag bits, descriptive only
//  12  reserved1         4
//  16  metadata_offset   u64 absolute file offsets and sizes of the three sections;
//  24  metadata_size     u64 a size of 0 means the section is absent
//  32  graph_offset      u64
//  40  graph_size        u64
//  48  weights_offset    u64
//  56  weights_size      u64
//  64  reserved2         16
//  80  metadata_checksum u32 CRC-32 of the section bytes; 0 switches the check off
//  84  graph_checksum    u32
//  88  weights_checksum  u32
//  92  reserved3         4

#include <cstddef>
#include <cstdint>

#include "format/little_endian.hpp"

namespace vyn {

constexpr std::uint32_t kModelMagic = 0x004E5956;  // "VYN\0" read little-endian
constexpr std::size_t kHeaderSize = 96;

struct ModelFileHeader {
    std::uint8_t magic[4];
    std::uint32_t version;
    std::uint32_t feature_flags;
    std::uint8_t reserved1[4];
    std::uint64_t metadata_offset;
    std::uint64_t metadata_size;
    std::uint64_t graph_offset;
    std::uint64_t graph_size;
    std::uint64_t weights_offset;
    std::uint64_t weights_size;
    std::uint8_t reserved2[16];
    std::uint32_t metadata_checksum;
    std::uint32_t graph_checksum;
    std::uint32_t weights_checksum;
    std::uint8_t reserved3[4];
};

static_assert(sizeof(ModelFileHeader) == kHeaderSize, "header must be 96 bytes with no padding");
static_assert(offsetof(ModelFileHeader, version) == 4);
static_assert(offsetof(ModelFileHeader, feature_flags) == 8);
static_assert(offsetof(ModelFileHeader, metadata_offset) == 16);
static_assert(offsetof(ModelFileHeader, graph_offset) == 32);
static_assert(offsetof(ModelFileHeader, weights_offset) == 48);
static_assert(offsetof(ModelFileHeader, weights_size) == 56);
static_assert(offsetof(ModelFileHeader, reserved2) == 64);
static_assert(offsetof(ModelFileHeader, metadata_checksum) == 80);
static_assert(offsetof(ModelFileHeader, weights_checksum) == 88);
static_assert(offsetof(ModelFileHeader, reserved3) == 92);

enum class FeatureFlag : std::uint32_t {
    Compression = 0x01,
    Encryption = 0x02,
    Signing = 0x04,
    Quantization = 0x10,
};

inline bool has_flag(std::uint32_t flags, FeatureFlag flag) {
    return (flags & static_cast<std::uint32_t>(flag)) != 0;
}

// Whether the four bytes at `bytes` are the magic "VYN\0".
inline bool magic_matches(const std::uint8_t* bytes) {
    return load_le32(bytes) == kModelMagic;
}

inline bool version_supported(std::uint32_t version) {
    return version == 1 || version == 2;
}

}  // namespace vyn
