// The operations every lane namespace of simd/lanes.h offers, checked
// against their definitions there, lane by lane and bit by bit. Included
// once per namespace, inside it (tests/simd/lanes_test.cpp), with
// SORVANE_CHECK_TARGET defined as the namespace's function attribute; no
// include guard.

// Adds a fault to `faults` for every lane where an operation's result
// differs from its definition. p holds 4 * kWidth floats.
SORVANE_CHECK_TARGET inline void checkCommonOperations(const float* p, Faults& faults)
{
    constexpr size_t w = kWidth;
    const float* x = p;
    const float* y = p + w;
    float out[4 * w];
    const V a = load(x);
    const V b = load(y);

    store(out, add(a, b));
    for (size_t l = 0; l < w; ++l)
        faults.arithmetic("add", l, out[l], x[l] + y[l]);
    store(out, sub(a, b));
    for (size_t l = 0; l < w; ++l)
        faults.arithmetic("sub", l, out[l], x[l] - y[l]);
    store(out, mul(a, b));
    for (size_t l = 0; l < w; ++l)
        faults.arithmetic("mul", l, out[l], x[l] * y[l]);
    store(out, negate(a));
    for (size_t l = 0; l < w; ++l)
        faults.moved("negate", l, out[l], -x[l]);
    store(out, splat(y[0]));
    for (size_t l = 0; l < w; ++l)
        faults.moved("splat", l, out[l], y[0]);
    store(out, evens(a, b));
    for (size_t l = 0; l < w; ++l)
        faults.moved("evens", l, out[l], p[2 * l]);
    store(out, odds(a, b));
    for (size_t l = 0; l < w; ++l)
        faults.moved("odds", l, out[l], p[2 * l + 1]);
    store(out, reversed(a));
    for (size_t l = 0; l < w; ++l)
        faults.moved("reversed", l, out[l], x[w - 1 - l]);
    storeInterleaved(out, a, b);
    for (size_t l = 0; l < w; ++l) {
        faults.moved("storeInterleaved re", l, out[2 * l], x[l]);
        faults.moved("storeInterleaved im", l, out[2 * l + 1], y[l]);
    }
    V t[4];
    loadTransposed(p, t[0], t[1], t[2], t[3]);
    for (size_t q = 0; q < 4; ++q) {
        store(out, t[q]);
        for (size_t l = 0; l < w; ++l)
            faults.moved("loadTransposed", l, out[l], p[4 * l + q]);
    }
}
