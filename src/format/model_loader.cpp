#include "format/model_loader.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "core/errors.hpp"
#include "format/little_endian.hpp"

namespace vyn {

namespace fs = std::filesystem;

namespace {

constexpr char kVynExtension[] = ".vyn";

bool magic_matches(const std::uint8_t* bytes) {
    return load_le32(bytes) == kModelMagic;
}

bool version_supported(std::uint32_t version) {
    return version == 1 || version == 2;
}

// How the two reports name each feature flag: get_file_info's key, set to "enabled" (none for
// quantization), and inspect_model's feature name.
struct FeatureName {
    FeatureFlag flag;
    const char* info_key;
    const char* feature;
};
constexpr FeatureName kFeatureNames[] = {
    {FeatureFlag::Compression, "compression", "Compression"},
    {FeatureFlag::Encryption, "encryption", "Encryption"},
    {FeatureFlag::Signing, "signing", "Digital Signing"},
    {FeatureFlag::Quantization, nullptr, "Quantization"},
};

// Existence, following links. A missing file or directory on the way, and a name the system
// cannot take (an embedded NUL would silently cut the path short), count as absent; any other
// failure of the query propagates.
bool path_exists(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return false;
    }
    try {
        return fs::exists(fs::path(path));
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::filename_too_long) {
            return false;
        }
        throw;
    }
}

bool is_directory_quiet(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::path(path), ec);
}

bool has_vyn_extension(const std::string& path) {
    const std::size_t n = sizeof(kVynExtension) - 1;
    return path.size() >= n && path.compare(path.size() - n, n, kVynExtension) == 0;
}

// Length of the stream's file, or false when it cannot be determined.
bool stream_length(std::istream& stream, std::uint64_t& length) {
    if (!stream.seekg(0, std::ios::end)) {
        return false;
    }
    const std::streamoff end = stream.tellg();
    if (end < 0) {
        return false;
    }
    length = static_cast<std::uint64_t>(end);
    return true;
}

struct SectionSpec {
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t checksum;
    const char* read_failure;
    const char* checksum_failure;
};

// Reads a non-empty section into a new Buffer (a byte container with data() and resize()). The
// size is compared with what the file holds before any allocation, without overflow, so a hostile
// header cannot make the reader reserve more memory than the file has bytes.
template <typename Buffer>
Buffer read_section(std::istream& stream, const SectionSpec& section) {
    std::uint64_t length = 0;
    if (!stream_length(stream, length) || section.offset > length || section.size > length - section.offset) {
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

}  // namespace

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
        return "{}";
    }
    return read_section<std::string>(stream, {header.metadata_offset, header.metadata_size, header.metadata_checksum,
                                              "Failed to read metadata", "Metadata checksum mismatch"});
}

SectionBytes read_graph(std::istream& stream, const ModelFileHeader& header) {
    if (header.graph_size == 0) {
        return {};
    }
    return read_section<SectionBytes>(
        stream, {header.graph_offset, header.graph_size, header.graph_checksum, "Failed to read graph",
                 "Graph checksum mismatch"});
}

SectionBytes read_weights(std::istream& stream, const ModelFileHeader& header) {
    if (header.weights_size == 0) {
        return {};
    }
    return read_section<SectionBytes>(
        stream, {header.weights_offset, header.weights_size, header.weights_checksum, "Failed to read weights",
                 "Weights checksum mismatch"});
}

void open_model_stream(std::ifstream& stream, const std::string& path) {
    // Regular files only (after links): opening a FIFO would block until a writer appears,
    // with the interpreter lock held, and a directory can never be a model.
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(path), ec)) {
        return;
    }
    stream.open(path, std::ios::in | std::ios::binary);
}

bool ModelLoader::validate_file(const std::string& path) {
    if (!path_exists(path)) {
        return false;
    }
    if (!has_vyn_extension(path)) {
        return false;
    }
    std::ifstream stream;
    open_model_stream(stream, path);
    if (!stream.is_open()) {
        return false;
    }
    std::uint64_t length = 0;
    if (!stream_length(stream, length) || length < kHeaderSize) {
        return false;
    }
    std::uint8_t prefix[8];
    stream.seekg(0, std::ios::beg);
    if (!stream.read(reinterpret_cast<char*>(prefix), sizeof(prefix))) {
        return false;
    }
    return magic_matches(prefix) && version_supported(load_le32(prefix + 4));
}

std::map<std::string, std::string> ModelLoader::get_file_info(const std::string& path) {
    std::map<std::string, std::string> info;
    if (!path_exists(path)) {
        info["error"] = "File not found";
        return info;
    }
    // A directory has no byte size of its own here; report 0 like the header read will fail.
    const std::uintmax_t size = is_directory_quiet(path) ? 0 : fs::file_size(fs::path(path));
    info["path"] = path;
    info["size_bytes"] = std::to_string(size);
    try {
        std::ifstream stream;
        open_model_stream(stream, path);
        const ModelFileHeader header = read_header(stream);
        info["format"] = "VYN";
        info["version"] = std::to_string(header.version);
        info["feature_flags"] = std::to_string(header.feature_flags);
        info["metadata_size"] = std::to_string(header.metadata_size);
        info["graph_size"] = std::to_string(header.graph_size);
        info["weights_size"] = std::to_string(header.weights_size);
        for (const FeatureName& f : kFeatureNames) {
            if (f.info_key != nullptr && has_flag(header.feature_flags, f.flag)) {
                info[f.info_key] = "enabled";
            }
        }
    } catch (const std::exception& e) {
        info["error"] = e.what();
    }
    return info;
}

std::map<std::string, std::string> ModelLoader::inspect_model(const std::string& path) {
    if (!validate_file(path)) {
        return {{"error", "Invalid VYN file"}};
    }
    std::map<std::string, std::string> info;
    try {
        std::ifstream stream;
        open_model_stream(stream, path);
        const ModelFileHeader header = read_header(stream);
        std::string metadata = read_metadata(stream, header);

        info["format_version"] = std::to_string(header.version);
        info["metadata"] = std::move(metadata);
        info["graph_size"] = std::to_string(header.graph_size);
        info["weights_size"] = std::to_string(header.weights_size);

        std::string features;
        for (const FeatureName& f : kFeatureNames) {
            if (has_flag(header.feature_flags, f.flag)) {
                features += (features.empty() ? "" : ", ") + std::string(f.feature);
            }
        }
        info["features"] = features.empty() ? "None" : features;
        info["operators"] = "Linear, ReLU, Softmax";
    } catch (const std::exception& e) {
        return {{"error", e.what()}};
    }
    return info;
}

}  // namespace vyn
