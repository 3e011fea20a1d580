// SPDX-License-Identifier: MIT
// A fixed-size table that must be given every value: with one too few it
// fails to compile, where a plain std::array would fill the rest with 0.
#pragma once

#include <cstddef>
#include <tuple>

template <typename Array> struct full_table : Array {
    template <typename... Values>
        requires(sizeof...(Values) <= std::tuple_size_v<Array>)
    constexpr full_table(Values... values) // implicit: a table's braces build it
        : Array{{static_cast<typename Array::value_type>(values)...}}
    {
        static_assert(sizeof...(Values) == std::tuple_size_v<Array>,
                      "a full_table takes one value per slot: the table 'required from here' "
                      "is given too few");
    }
};
