#pragma once

#include <cstdint>
#include <functional>

namespace vyn {

// A hook that long loops call between blocks of their work, where stopping is safe: whatever it
// throws ends the call and unwinds it, releasing what the call holds. The core never knows what
// it checks; the Python binding passes one that runs the interpreter's signal handlers, so that
// Ctrl-C ends a long call.
using Checkpoint = std::function<void()>;

// body(begin, end) on consecutive blocks of at most `block` items that cover [0, count), in
// order, with the checkpoint between two blocks.
template <typename Body>
void for_each_block(std::uint64_t count, std::uint64_t block, const Checkpoint& checkpoint, Body&& body) {
    for (std::uint64_t begin = 0; begin < count; begin += block) {
        if (begin != 0 && checkpoint) {
            checkpoint();
        }
        body(begin, count - begin > block ? begin + block : count);
    }
}

}  // namespace vyn
