#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

#include "format/model_file.hpp"
#include "format/section_bytes.hpp"

namespace vyn {

// Section readers. Each positions the stream itself with an absolute seek, so they may be
// called in any order; every failure is a LoaderException with a fixed message.
ModelFileHeader read_header(std::istream& stream);
std::string read_metadata(std::istream& stream, const ModelFileHeader& header);
SectionBytes read_graph(std::istream& stream, const ModelFileHeader& header);
SectionBytes read_weights(std::istream& stream, const ModelFileHeader& header);

// Length of the stream's file, or nothing when it cannot be determined. Leaves the stream at its end.
std::optional<std::uint64_t> stream_length(std::istream& stream);

}  // namespace vyn
