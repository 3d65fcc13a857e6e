// The D-Bus type codes: one row per code with everything the readers and
// writers know about it. The plans, the engines, the specified step reader
// and writer and the module's `p_alignments` all read their facts here; what
// each of them does with a value (the reader and writer functions) stays in
// its own file, indexed by `primitive`.
//
// Everything is constexpr: a reader that asks for the width of 'u' gets the
// number 4 at compile time.
#pragma once

#include <cstdint>

namespace nolka {
namespace codes {

struct Row {
    char code;       // 0 for a byte that is no code of the grammar
    uint8_t align;   // alignment of a value: 1, 2, 4 or 8
    uint8_t width;   // fixed width of a value, 0 when it depends on the data
    uint8_t bit;     // 1 + the code's index in plan::Plan::codes, 0 for none
    bool basic;      // may be a dictionary key
    // Index among the nine fixed-size codes of the step reader and writer
    // ("ybnqiuxtd", the keys of `p_alignments` in this order), or -1.
    int8_t primitive;
    // Integers: the range of values that a signed 64-bit number holds ('t'
    // goes on to 2**64 - 1, which the unsigned conversion decides).
    bool integer;
    int64_t min, max;
};

// In the order of Plan::codes bits; the primitives first, in their order.
inline constexpr Row kRows[] = {
    {'y', 1, 1, 1, true, 0, true, 0, 0xff},
    {'b', 4, 4, 2, true, 1, false, 0, 1},
    {'n', 2, 2, 3, true, 2, true, INT16_MIN, INT16_MAX},
    {'q', 2, 2, 4, true, 3, true, 0, 0xffff},
    {'i', 4, 4, 5, true, 4, true, INT32_MIN, INT32_MAX},
    {'u', 4, 4, 6, true, 5, true, 0, 0xffffffffLL},
    {'x', 8, 8, 7, true, 6, true, INT64_MIN, INT64_MAX},
    {'t', 8, 8, 8, true, 7, true, 0, INT64_MAX},
    {'d', 8, 8, 9, true, 8, false, 0, 0},
    {'h', 4, 4, 10, true, -1, true, 0, 0xffffffffLL},
    {'s', 4, 0, 11, true, -1, false, 0, 0},
    {'o', 4, 0, 12, true, -1, false, 0, 0},
    {'g', 1, 0, 13, true, -1, false, 0, 0},
    {'v', 1, 0, 14, false, -1, false, 0, 0},
    {'a', 4, 0, 15, false, -1, false, 0, 0},
    {'(', 8, 0, 16, false, -1, false, 0, 0},
    {'{', 8, 0, 17, false, -1, false, 0, 0},
};
constexpr int kPrimitives = 9;

constexpr bool primitives_first() {
    for (int i = 0; i < kPrimitives; i++)
        if (kRows[i].primitive != i) return false;
    for (const Row& r : kRows)
        if (r.primitive >= kPrimitives) return false;
    return true;
}
static_assert(primitives_first(), "the primitives lead kRows, in their order");

struct Table {
    Row by_code[256];
};
constexpr Table make_table() {
    Table t{};
    for (const Row& r : kRows) t.by_code[static_cast<unsigned char>(r.code)] = r;
    return t;
}
inline constexpr Table kTable = make_table();

// The row of `code`; a row of zeros (code 0, primitive 0) for a byte that is
// no code of the grammar: test `code` before `primitive`.
constexpr const Row& row(unsigned char code) noexcept { return kTable.by_code[code]; }
constexpr const Row& row(char code) noexcept { return row(static_cast<unsigned char>(code)); }

// The row of the step reader's and writer's primitive `code`, or null.
constexpr const Row* primitive_row(int code) noexcept {
    return code >= 0 && code < 256 && kTable.by_code[code].code && kTable.by_code[code].primitive >= 0
               ? &kTable.by_code[code]
               : nullptr;
}

constexpr int align(char code) noexcept { return row(code).align; }
constexpr int width(char code) noexcept { return row(code).width; }

// The bit of a code in Plan::codes, 0 for a byte that is no code.
constexpr uint32_t bit(char code) noexcept {
    return row(code).bit ? UINT32_C(1) << (row(code).bit - 1) : 0;
}

}  // namespace codes
}  // namespace nolka
