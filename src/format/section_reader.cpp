#include "format/section_reader.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/errors.hpp"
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

SectionLocation metadata_section(const ModelFileHeader& header) {
    return {header.metadata_offset, header.metadata_size, header.metadata_checksum, "Failed to read metadata",
            "Metadata checksum mismatch"};
}

SectionLocation graph_section(const ModelFileHeader& header) {
    return {header.graph_offset, header.graph_size, header.graph_checksum, "Failed to read graph",
            "Graph checksum mismatch"};
}

SectionLocation weights_section(const ModelFileHeader& header) {
    return {header.weights_offset, header.weights_size, header.weights_checksum, "Failed to read weights",
            "Weights checksum mismatch"};
}

// Moves the stream to the section's first byte. The offset and size are compared with what the
// file holds first, without overflow, so that a hostile header is refused before anything is
// allocated or read for it.
void seek_to(std::istream& stream, const SectionLocation& section) {
    const std::optional<std::uint64_t> length = stream_length(stream);
    if (!length || section.offset > *length || section.size > *length - section.offset) {
        throw LoaderException(section.read_failure);
    }
    if (!stream.seekg(static_cast<std::streamoff>(section.offset), std::ios::beg)) {
        throw LoaderException(section.read_failure);
    }
}

// Reads the section on from where seek_to left the stream, `capacity` bytes at a time into
// `buffer`, and compares its CRC-32 with the stored one (a stored 0 switches the comparison off).
// A file that shrank since its length was taken fails the read; one that grew is read as far as
// the section goes.
void read_and_check(std::istream& stream, const SectionLocation& section, std::uint8_t* buffer, std::size_t capacity,
                    const Checkpoint& checkpoint) {
    std::uint32_t crc = 0;
    for_each_block(section.size, capacity, checkpoint, [&](std::uint64_t begin, std::uint64_t end) {
        const auto count = static_cast<std::size_t>(end - begin);
        stream.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(count));
        if (!stream.good()) {
            throw LoaderException(section.read_failure);
        }
        if (section.checksum != 0) {
            crc = compute_crc32(buffer, count, crc);
        }
    });
    if (section.checksum != 0 && crc != section.checksum) {
        throw LoaderException(section.checksum_failure);
    }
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
    const SectionLocation section = metadata_section(header);
    seek_to(stream, section);
    std::string text(static_cast<std::size_t>(section.size), '\0');
    read_and_check(stream, section, reinterpret_cast<std::uint8_t*>(text.data()), text.size(), {});
    return text;
}

void check_sections(std::istream& stream, const ModelFileHeader& header, const Checkpoint& checkpoint) {
    const SectionLocation sections[] = {metadata_section(header), graph_section(header), weights_section(header)};
    std::uint64_t largest = 0;
    for (const SectionLocation& section : sections) {
        largest = std::max(largest, section.size);
    }
    // One buffer for the whole check, no larger than the largest section: a load of small sections
    // allocates little, and one of empty sections nothing.
    const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(largest, kSectionChunk));
    const std::unique_ptr<std::uint8_t[]> buffer(capacity == 0 ? nullptr : new std::uint8_t[capacity]);
    for (const SectionLocation& section : sections) {
        if (section.size != 0) {  // absent: its offset and checksum are not looked at
            seek_to(stream, section);
            read_and_check(stream, section, buffer.get(), capacity, checkpoint);
        }
    }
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
