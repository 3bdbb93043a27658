#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vyn {

// Allocator of section buffers. Sizing a vector with it leaves the new bytes as they are instead
// of zeroing them: the block read that follows overwrites every one of them, and a 256 MiB
// weights section would otherwise be written twice.
template <typename T>
struct SectionAllocator {
    using value_type = T;

    SectionAllocator() = default;
    template <typename U>
    SectionAllocator(const SectionAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }

    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const SectionAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const SectionAllocator<U>&) const noexcept {
        return false;
    }
};

// The bytes of a graph or weights section, exactly as stored.
using SectionBytes = std::vector<std::uint8_t, SectionAllocator<std::uint8_t>>;

}  // namespace vyn
