// Small numeric helpers shared by the two halves of the spectral pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace sorvane {

// Float to signed 32-bit, saturating: finite values inside the range convert
// exactly as a plain cast would; NaN gives 0 and out-of-range values the
// nearest limit, so that bin bounds and interpolation indices stay defined
// even for spectra that overflowed.
inline int32_t saturateToInt32(float x)
{
    if (!(x == x))
        return 0;
    if (x >= 2147483648.0f)
        return std::numeric_limits<int32_t>::max();
    if (x < -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

}  // namespace sorvane
