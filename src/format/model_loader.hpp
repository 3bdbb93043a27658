#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "format/model_file.hpp"
#include "format/section_bytes.hpp"

namespace vyn {

// Section readers. Each positions the stream itself with an absolute seek, so they may be
// called in any order; every failure is a LoaderException with a fixed message.
ModelFileHeader read_header(std::istream& stream);
std::string read_metadata(std::istream& stream, const ModelFileHeader& header);
SectionBytes read_graph(std::istream& stream, const ModelFileHeader& header);
SectionBytes read_weights(std::istream& stream, const ModelFileHeader& header);

// Opens `path` for binary reading if it names a regular file; otherwise (a directory, a FIFO,
// a device) the stream stays closed and the first read reports the failure.
void open_model_stream(std::ifstream& stream, const std::string& path);

class ModelLoader {
public:
    static bool validate_file(const std::string& path);
    static std::map<std::string, std::string> get_file_info(const std::string& path);
    static std::map<std::string, std::string> inspect_model(const std::string& path);
};

}  // namespace vyn
