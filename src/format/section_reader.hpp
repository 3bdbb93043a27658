#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>

#include "base/checkpoint.hpp"
#include "format/model_file.hpp"

namespace vyn {

// Section readers. Each positions the stream itself with an absolute seek, so they may be
// called in any order; every failure is a LoaderException with a fixed message.
ModelFileHeader read_header(std::istream& stream);
// The metadata text, read whole and checked.
std::string read_metadata(std::istream& stream, const ModelFileHeader& header);

// Reads and checks the metadata, graph and weights in that order, keeping none of them: the first
// failure ends the check with the message read_metadata would give for it. Each section is read
// through one buffer of at most kSectionChunk bytes, its CRC-32 carried from one block to the
// next, so the memory a check takes does not grow with the file. The checkpoint runs between two
// blocks; whatever it throws ends the check.
void check_sections(std::istream& stream, const ModelFileHeader& header, const Checkpoint& checkpoint = {});

// A block of check_sections: small enough to stay in the processor's cache, where the checksum
// reads what the copy out of the page cache just wrote; large enough that the calls per block cost
// nothing.
constexpr std::size_t kSectionChunk = std::size_t{256} << 10;

// Length of the stream's file, or nothing when it cannot be determined. Leaves the stream at its end.
std::optional<std::uint64_t> stream_length(std::istream& stream);

}  // namespace vyn
