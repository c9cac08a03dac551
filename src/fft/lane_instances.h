// Compiles the kernel file SORVANE_KERNEL_FILE (a quoted include path) once
// per lane width, inside sorvane::simd::scalar, ::sse and ::avx (each in a
// file-local namespace), with SORVANE_KERNEL_TARGET defined as the
// attribute enabling that width's instruction set. The SSE2 form exists
// where SORVANE_SIMD_X86 is 1, the AVX form where SORVANE_SIMD_AVX is 1.
//
// Private to src/fft; included once per kernel file (no include guard).

#include "fft/simd_lanes.h"

#define SORVANE_KERNEL_TARGET
namespace sorvane::simd::scalar {
namespace {
#include SORVANE_KERNEL_FILE
}  // namespace
}  // namespace sorvane::simd::scalar
#if SORVANE_SIMD_X86
namespace sorvane::simd::sse {
namespace {
#  include SORVANE_KERNEL_FILE
}  // namespace
}  // namespace sorvane::simd::sse
#endif
#undef SORVANE_KERNEL_TARGET

#if SORVANE_SIMD_AVX
#  define SORVANE_KERNEL_TARGET SORVANE_SIMD_AVX_TARGET
namespace sorvane::simd::avx {
namespace {
#  include SORVANE_KERNEL_FILE
}  // namespace
}  // namespace sorvane::simd::avx
#  undef SORVANE_KERNEL_TARGET
#endif

#undef SORVANE_KERNEL_FILE
