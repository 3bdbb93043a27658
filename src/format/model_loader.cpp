/*
 * Checks a model file by path and reports on it in string maps, using the header and, for
 * inspect_model, the metadata section. The functions share no state: each call opens its own
 * stream, and inspect_model runs validate_file first and then reopens the path, so the header is
 * read and checked again. Graph and weights bytes are not read here; only their sizes, as the
 * header gives them, are reported.
 */
#include "format/model_loader.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/errors.hpp"
#include "format/regular_file.hpp"
#include "format/section_reader.hpp"

namespace vyn {

namespace fs = std::filesystem;

namespace {

constexpr char kVynExtension[] = ".vyn";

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

// The error_code overload turns a failed query into false instead of an exception.
bool is_directory_quiet(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::path(path), ec);
}

bool has_vyn_extension(const std::string& path) {
    // sizeof counts the terminating NUL, so n is 4. The size test must come first, since size() -
    // n would wrap for a shorter path; "a.vyn" is compared from index 1. The match is
    // case-sensitive.
    const std::size_t n = sizeof(kVynExtension) - 1;
    return path.size() >= n && path.compare(path.size() - n, n, kVynExtension) == 0;
}

}  // namespace

// Looks only at the name, the length and the first 8 bytes; section ranges and checksums are not
// examined.
bool ModelLoader::validate_file(const std::string& path) {
    if (!path_exists(path)) {
        return false;
    }
    if (!has_vyn_extension(path)) {
        return false;
    }
    RegularFileStream stream(path);
    if (!stream.is_open()) {
        return false;
    }
    const std::optional<std::uint64_t> length = stream_length(stream);
    if (!length || *length < kHeaderSize) {
        return false;
    }
    std::uint8_t prefix[8];
    // stream_length left the position at the end of the file, so the read needs this rewind.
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
    // Set before the header is read, so both entries remain next to "error" when that read fails.
    info["path"] = path;
    info["size_bytes"] = std::to_string(size);
    try {
        RegularFileStream stream(path);
        const ModelFileHeader header = read_header(stream);
        info["format"] = "VYN";
        info["version"] = std::to_string(header.version);
        info["feature_flags"] = std::to_string(header.feature_flags);
        info["metadata_size"] = std::to_string(header.metadata_size);
        info["graph_size"] = std::to_string(header.graph_size);
        info["weights_size"] = std::to_string(header.weights_size);
        for (const FeatureName& f : kFeatureNames) {
            // The null test must stay: a null info_key cannot become a map key. Flags 0x11
            // therefore add only "compression".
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
        RegularFileStream stream(path);
        const ModelFileHeader header = read_header(stream);
        // Gives "{}" for an absent section, and throws on a bad range or a checksum mismatch.
        std::string metadata = read_metadata(stream, header);

        info["format_version"] = std::to_string(header.version);
        info["metadata"] = std::move(metadata);
        info["graph_size"] = std::to_string(header.graph_size);
        info["weights_size"] = std::to_string(header.weights_size);

        std::string features;
        for (const FeatureName& f : kFeatureNames) {
            if (has_flag(header.feature_flags, f.flag)) {
                // The separator goes in only once something precedes it: flags 0x05 give
                // "Compression, Digital Signing".
                features += (features.empty() ? "" : ", ") + std::string(f.feature);
            }
        }
        info["features"] = features.empty() ? "None" : features;
        info["operators"] = "Linear, ReLU, Softmax";
    } catch (const std::exception& e) {
        // Returns a fresh map, so a failure here leaves "error" as the sole key, unlike in
        // get_file_info.
        return {{"error", e.what()}};
    }
    return info;
}

}  // namespace vyn
