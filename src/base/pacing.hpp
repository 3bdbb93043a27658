#pragma once

// How much work a call does between two checkpoints, where Ctrl-C can end it. Each bound keeps the
// work between checkpoints to a few milliseconds, while a call of the hook, some tens of
// nanoseconds, stays nothing against it.

#include <cstdint>

namespace vyn {

// The batch reader's budget, in units: a value copied, a row, an element of an iterator used up
// and each value it holds. An item whose conversion may run Python code, or C code of any length,
// counts as all of it. About 24,000 rows of ten values.
constexpr std::uint64_t kUnitsPerSignalCheck = std::uint64_t{1} << 18;

// Rows a run computes between two checkpoints, at some 10 ns a row. A run of fewer rows calls
// none, and so cannot be stopped once it has begun.
constexpr std::uint64_t kChainCheckpointRows = std::uint64_t{1} << 19;

// Rows of a result turned into lists between two checkpoints, at about 0.3 us a row, the slowest
// row loop. Results of one block never call it.
constexpr std::uint64_t kResultListRows = std::uint64_t{1} << 15;

}  // namespace vyn
