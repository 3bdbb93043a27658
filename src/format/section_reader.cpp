#include "format/section_reader.hpp"

#include <cstring>

#include "core/errors.hpp"
#include "format/crc32.hpp"

namespace vyn {

namespace {

// Where a section lies in the file, and what its two failures read.
struct SectionLocation {
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t checksum;
    const char* read_failure;
    const char* checksum_failure;
};

// Reads a section into a new Buffer (a byte container with data() and resize()); an absent one
// (size 0) is empty, whatever its offset and checksum say. The size is compared with what the file
// holds before any allocation, without overflow, so a hostile header cannot make the reader
// reserve more memory than the file has bytes.
template <typename Buffer>
Buffer read_section(std::istream& stream, const SectionLocation& section) {
    if (section.size == 0) {
        return Buffer();
    }
    const std::optional<std::uint64_t> length = stream_length(stream);
    if (!length || section.offset > *length || section.size > *length - section.offset) {
        throw LoaderException(section.read_failure);
    }
    if (!stream.seekg(static_cast<std::streamoff>(section.offset), std::ios::beg)) {
        throw LoaderException(section.read_failure);
    }
    Buffer buffer;
    buffer.resize(static_cast<std::size_t>(section.size));
    stream.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(section.size));
    if (!stream.good()) {
        throw LoaderException(section.read_failure);
    }
    if (section.checksum != 0 &&
        compute_crc32(reinterpret_cast<const std::uint8_t*>(buffer.data()), section.size) != section.checksum) {
        throw LoaderException(section.checksum_failure);
    }
    return buffer;
}

// Converts the integer fields from file order (little-endian) to host order; no-op on
// little-endian hosts.
void header_from_little_endian(ModelFileHeader& header) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    auto swap32 = [](std::uint32_t& v) { v = __builtin_bswap32(v); };
    auto swap64 = [](std::uint64_t& v) { v = __builtin_bswap64(v); };
    swap32(header.version);
    swap32(header.feature_flags);
    swap64(header.metadata_offset);
    swap64(header.metadata_size);
    swap64(header.graph_offset);
    swap64(header.graph_size);
    swap64(header.weights_offset);
    swap64(header.weights_size);
    swap32(header.metadata_checksum);
    swap32(header.graph_checksum);
    swap32(header.weights_checksum);
#else
    (void)header;
#endif
}

}  // namespace

ModelFileHeader read_header(std::istream& stream) {
    ModelFileHeader header;
    std::memset(&header, 0, sizeof(header));
    stream.seekg(0, std::ios::beg);
    stream.read(reinterpret_cast<char*>(&header), sizeof(header));
    if (!stream.good()) {
        throw LoaderException("Failed to read header");
    }
    header_from_little_endian(header);
    if (!magic_matches(header.magic)) {
        throw LoaderException("Invalid magic number");
    }
    if (!version_supported(header.version)) {
        throw LoaderException("Unsupported version: " + std::to_string(header.version));
    }
    return header;
}

std::string read_metadata(std::istream& stream, const ModelFileHeader& header) {
    if (header.metadata_size == 0) {
        return "{}";  // absent metadata reads as an empty JSON object
    }
    return read_section<std::string>(stream, {header.metadata_offset, header.metadata_size, header.metadata_checksum,
                                              "Failed to read metadata", "Metadata checksum mismatch"});
}

SectionBytes read_graph(std::istream& stream, const ModelFileHeader& header) {
    return read_section<SectionBytes>(
        stream, {header.graph_offset, header.graph_size, header.graph_checksum, "Failed to read graph",
                 "Graph checksum mismatch"});
}

SectionBytes read_weights(std::istream& stream, const ModelFileHeader& header) {
    return read_section<SectionBytes>(
        stream, {header.weights_offset, header.weights_size, header.weights_checksum, "Failed to read weights",
                 "Weights checksum mismatch"});
}

std::optional<std::uint64_t> stream_length(std::istream& stream) {
    if (!stream.seekg(0, std::ios::end)) {
        return std::nullopt;
    }
    const std::streamoff end = stream.tellg();
    if (end < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(end);
}

}  // namespace vyn
