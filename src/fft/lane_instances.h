// Compiles the kernel file SORVANE_KERNEL_FILE (a quoted include path) once
// per lane width, inside sorvane::simd::scalar, ::v4 and ::v8 (each in a
// file-local namespace), with SORVANE_KERNEL_TARGET defined as the
// attribute enabling that width's instruction set. The v4 form exists
// where SORVANE_SIMD_V4 is 1, the v8 form where SORVANE_SIMD_V8 is 1.
//
// Private to src/fft; included once per kernel file (no include guard).

#include "simd/lanes.h"

#define SORVANE_KERNEL_TARGET
namespace sorvane::simd::scalar {
namespace {
#include SORVANE_KERNEL_FILE
}  // namespace
}  // namespace sorvane::simd::scalar
#if SORVANE_SIMD_V4
namespace sorvane::simd::v4 {
namespace {
#  include SORVANE_KERNEL_FILE
}  // namespace
}  // namespace sorvane::simd::v4
#endif
#undef SORVANE_KERNEL_TARGET

#if SORVANE_SIMD_V8
#  define SORVANE_KERNEL_TARGET SORVANE_SIMD_V8_TARGET
namespace sorvane::simd::v8 {
namespace {
#  include SORVANE_KERNEL_FILE
}  // namespace
}  // namespace sorvane::simd::v8
#  undef SORVANE_KERNEL_TARGET
#endif

#undef SORVANE_KERNEL_FILE
