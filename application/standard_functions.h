// standard_functions.h - the extensible standard functions, internal to the
// resource.
//
// Call form: EN, an ENO pointer or null, the number of inputs n, the first
// input, then the other inputs. With EN FALSE, FALSE goes through ENO, no
// input is examined and the result is zero; with EN TRUE, TRUE goes through
// ENO and the result is the function of the first n inputs.
//
// The variable argument list is a parameter pack rather than C varargs: the
// same call reads the same way, every input keeps its type, and no input can
// be read past the ones passed (n is bounded by the inputs given).
#pragma once

#include <algorithm>
#include <array>

#include "iec.h"

namespace iec::detail {

// The first n of the given inputs, at most as many as were passed.
template <class T, class... Rest>
constexpr std::array<T, 1 + sizeof...(Rest)> inputs(T first, Rest... rest) {
    return {first, static_cast<T>(rest)...};
}

template <class Array>
constexpr size_t count(UINT n, const Array &in) {
    return std::min<size_t>(n, in.size());
}

}  // namespace iec::detail

// Starts from the first input; a TRUE input ends the search.
template <class... Rest>
iec::BOOL OR__BOOL__BOOL(iec::BOOL EN, iec::BOOL *ENO, iec::UINT n, iec::BOOL in1, Rest... rest) {
    if (!iec::enter_function(EN, ENO)) return 0;
    const auto in = iec::detail::inputs<iec::BOOL>(in1, rest...);
    iec::BOOL result = in[0] ? 1 : 0;
    for (size_t i = 1; i < iec::detail::count(n, in) && !result; ++i) result = in[i] ? 1 : 0;
    return result;
}

// Starts from the first input; a FALSE input ends the search.
template <class... Rest>
iec::BOOL AND__BOOL__BOOL(iec::BOOL EN, iec::BOOL *ENO, iec::UINT n, iec::BOOL in1, Rest... rest) {
    if (!iec::enter_function(EN, ENO)) return 0;
    const auto in = iec::detail::inputs<iec::BOOL>(in1, rest...);
    iec::BOOL result = in[0] ? 1 : 0;
    for (size_t i = 1; i < iec::detail::count(n, in) && result; ++i) result = in[i] ? 1 : 0;
    return result;
}

// The sum in 32 bits; the UINT result wraps modulo 65536.
template <class... Rest>
iec::UINT ADD__UINT__UINT(iec::BOOL EN, iec::BOOL *ENO, iec::UINT n, iec::UINT in1, Rest... rest) {
    if (!iec::enter_function(EN, ENO)) return 0;
    const auto in = iec::detail::inputs<iec::UINT>(in1, rest...);
    uint32_t sum = in[0];
    for (size_t i = 1; i < iec::detail::count(n, in); ++i) sum += in[i];
    return static_cast<iec::UINT>(sum);
}

// TRUE when every further input equals the first as a 16-bit value.
template <class... Rest>
iec::BOOL EQ__BOOL__UINT(iec::BOOL EN, iec::BOOL *ENO, iec::UINT n, iec::UINT in1, Rest... rest) {
    if (!iec::enter_function(EN, ENO)) return 0;
    const auto in = iec::detail::inputs<iec::UINT>(in1, rest...);
    for (size_t i = 1; i < iec::detail::count(n, in); ++i)
        if (in[i] != in[0]) return 0;
    return 1;
}

// TRUE when each input is at most the next one, by the time comparison.
template <class... Rest>
iec::BOOL LE_TIME(iec::BOOL EN, iec::BOOL *ENO, iec::UINT n, iec::TIME in1, Rest... rest) {
    if (!iec::enter_function(EN, ENO)) return 0;
    const auto in = iec::detail::inputs<iec::TIME>(in1, rest...);
    for (size_t i = 1; i < iec::detail::count(n, in); ++i)
        if (!iec::time_le(in[i - 1], in[i])) return 0;
    return 1;
}
