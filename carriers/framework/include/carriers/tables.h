// Compile-time checks of a module's function tables, and the table record of an array.
#pragma once

#include <cstddef>

#include "carriers/abi.h"

namespace carriers {

// True when the codes rise strictly, as the framework's binary search needs.
template <size_t N>
constexpr bool sorted(const TSupSysFunction_ (&t)[N]) {
  for (size_t i = 1; i < N; ++i)
    if (t[i - 1].code >= t[i].code) return false;
  return true;
}

template <size_t N>
constexpr size_t count_of(const TSupSysFunction_ (&)[N]) {
  return N;
}

template <size_t N>
constexpr TSupSysFunctionTable_ table_of(const TSupSysFunction_ (&t)[N]) {
  return TSupSysFunctionTable_{N, t};
}

}  // namespace carriers
