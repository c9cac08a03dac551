// Compiler hints shared by the vector and scalar hot loops: branch
// expectations and forced inlining. Where the compiler has no such builtins
// they expand to nothing, which changes speed only, never results.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#  define SORVANE_LIKELY(x) __builtin_expect(!!(x), 1)
#  define SORVANE_UNLIKELY(x) __builtin_expect(!!(x), 0)
#  define SORVANE_ALWAYS_INLINE __attribute__((always_inline))
#else
#  define SORVANE_LIKELY(x) (x)
#  define SORVANE_UNLIKELY(x) (x)
#  define SORVANE_ALWAYS_INLINE
#endif
