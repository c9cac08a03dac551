// The floating-point modes the library runs in, set and undone by scope.
//
// HostModesKept wraps a whole entry point: inside, every floating-point
// exception is masked, so that a host which unmasks traps (debug builds do)
// never takes one in library code, whatever the input (NaNs, infinities,
// huge or subnormal values); on leaving, exceptions included, the thread's
// modes and its raised exception flags are exactly what they were on entry.
// EngineModes, nested inside, adds what the spectral engine runs in.
//
// A dialect provides the hooks by defining SORVANE_SIMD_FLOAT_MODES and, in
// namespace sorvane::simd::modes: a type Word holding the thread's control
// bits and raised flags, read() and write(Word) of that state, and
// withExceptionsMasked(Word) and withSubnormalsFlushed(Word), which return
// the word with that change alone. A target without hooks keeps its modes
// through <cfenv> (feholdexcept masks every exception and fesetenv restores
// the saved environment, flags included) and runs the engine without
// flushing subnormals.
#pragma once

#include "simd/lanes.h"

#if !SORVANE_SIMD_FLOAT_MODES
#  include <cfenv>
#endif

namespace sorvane {
namespace simd {

class HostModesKept {
public:
#if SORVANE_SIMD_FLOAT_MODES
    HostModesKept() : saved_(modes::read()) { modes::write(modes::withExceptionsMasked(saved_)); }
    ~HostModesKept() { modes::write(saved_); }
#else
    HostModesKept() { feholdexcept(&saved_); }
    ~HostModesKept() { fesetenv(&saved_); }
#endif
    HostModesKept(const HostModesKept&) = delete;
    HostModesKept& operator=(const HostModesKept&) = delete;

private:
#if SORVANE_SIMD_FLOAT_MODES
    modes::Word saved_;
#else
    std::fenv_t saved_;
#endif
};

// Subnormal results flushed to zero and subnormal operands read as zero,
// where the dialect can (x86-64, AArch64); the modes in force before are
// back on leaving the scope. The spectral pass multiplies small magnitudes
// together, so even loud signals produce subnormal intermediates, which take
// a slow path on x86 (bench/quiet_signals.cpp measures it). Their share of
// an output sample lies below its last bit, but for a faint signal it can
// still decide how the sample rounds, so the dialects flush them alike and
// x86-64 and AArch64 give the same bits (the "faint start" hash scenario).
// Scalar and vector code run under the same modes, so every vector width
// still gives the same bits.
class EngineModes {
public:
#if SORVANE_SIMD_FLOAT_MODES
    EngineModes() : saved_(modes::read()) { modes::write(modes::withSubnormalsFlushed(saved_)); }
    ~EngineModes() { modes::write(saved_); }
#else
    // User-provided, so that a guard held only for its scope is not flagged
    // as an unused variable.
    EngineModes() {}
    ~EngineModes() {}
#endif
    EngineModes(const EngineModes&) = delete;
    EngineModes& operator=(const EngineModes&) = delete;

#if SORVANE_SIMD_FLOAT_MODES
private:
    modes::Word saved_;
#endif
};

}  // namespace simd
}  // namespace sorvane
