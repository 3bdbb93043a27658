#pragma once

// A function the compiler must inline whatever its own estimate, for readers on the path of every
// row or value, where a call shows in the instruction counts. The module's own spelling: the
// binding library's has not been in every version the module builds with.
#if defined(_MSC_VER)
#define VYN_ALWAYS_INLINE __forceinline
#elif defined(__GNUC__)
#define VYN_ALWAYS_INLINE __attribute__((__always_inline__)) inline
#else
#define VYN_ALWAYS_INLINE inline
#endif
