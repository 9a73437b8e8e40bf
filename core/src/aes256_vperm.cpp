// AES-256 in constant time without AES instructions: the vector-permute method (M. Hamburg,
// "Accelerating AES with Vector Permute Instructions", CHES 2009), for processors whose vector
// unit can shuffle bytes by a register of indices: x86 with SSSE3 (pshufb), ARM NEON (tbl,
// vtbl), POWER AltiVec (vperm) and the s390x vector facility (VPERM).
//
// SubBytes needs the inverse in GF(2^8). Seen as a field of degree two over its subfield
// GF(16), that inverse takes only inverses in GF(16) and additions; an element of GF(16) is a
// nibble, so each inverse is a lookup in a 16-entry table held in a register, done by the
// shuffle for all 16 bytes at once. No memory address and no branch depends on the key or the
// data. The field (derivation below, checked at compile time against FIPS-197):
//
//   x = i·β + k,  i and k in GF(16),  β² = a·β + a  for a fixed a in GF(16)
//   j  = i + k
//   io = j + 1/(1/i + a/k) = N / (k + a·i)          N = a·i² + a·ik + k², the norm of x
//   jo = i + 1/(1/j + a/k) = N / ((1 + a)·k + a·i)
//   1/x = (1/io)·(1 + (1/a + 1/a²)·β) + (1/jo)·(β/a²)
//
// A division by zero is carried as INFINITE, an index with the high bit set that every shuffle
// here turns into 0 (1/∞ = 0); an XOR with a nibble keeps it infinite. Two infinities cancel
// only for x = 0, where the result, 0, is right again.
//
// The other steps are shuffles by constant patterns (ShiftRows, the column rotations of
// MixColumns, byte order) and nibble tables for the linear maps (the change of basis, the
// affine map, doubling). Everything is written once over `lookup`, one shuffle per processor.
//
// Round keys are the schedule's own words, loaded where they are used, so no copy of them needs
// wiping. The ECB kernels keep four blocks in flight, and CTR and CBC decryption are the generic
// kernels over them; the serial chains are the generic kernels over the block functions.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "aes256_generic.hpp"
#include "platform.hpp"
#include "processor_features.hpp"

#if defined(KESTRINE_X86_64) || defined(__i386__)
#define KESTRINE_VPERM 1
#include <tmmintrin.h>
#define KESTRINE_VPERM_TARGET __attribute__((target("ssse3")))
#elif defined(__aarch64__)
#define KESTRINE_VPERM 1
#include <arm_neon.h>
#define KESTRINE_VPERM_TARGET
#elif defined(__arm__) && defined(__linux__)
#define KESTRINE_VPERM 1
#include <arm_neon.h>
#if defined(__ARM_NEON)
#define KESTRINE_VPERM_TARGET
#else
#define KESTRINE_VPERM_TARGET __attribute__((target("fpu=neon")))
#endif
#elif defined(__powerpc64__) && defined(__ALTIVEC__)
#define KESTRINE_VPERM 1
#include <altivec.h>
#undef vector
#undef pixel
#undef bool
#define KESTRINE_VPERM_TARGET
#elif defined(__s390x__) && defined(__linux__) && defined(__VX__)
// The build compiles this file alone for z13 (CMakeLists.txt): GCC cannot inline the wipe
// helpers into a function whose target architecture differs from theirs. Only find_vperm runs
// before the feature check, and it uses no vector register.
#define KESTRINE_VPERM 1
#define KESTRINE_VPERM_TARGET
#endif

#if defined(KESTRINE_VPERM)

namespace kestrine::vperm {
namespace {

// ---- The tables, derived at compile time ----------------------------------------------------

using Table = std::array<std::uint8_t, 16>;

// An index that every shuffle here maps to 0: the high bit for pshufb, 16 or more for tbl, bit 4
// for vperm and VPERM (which index 32 bytes, the second 16 of them zero here).
constexpr std::uint8_t INFINITE = 0x90;

namespace field {

// GF(2^8) of FIPS-197: x^8 + x^4 + x^3 + x + 1.
constexpr std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t product = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) product ^= a;
        a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    }
    return product;
}

// By squaring: clang's constant evaluator gives up on 254 multiplications for each of 256 bytes.
constexpr std::uint8_t power(std::uint8_t a, unsigned n) {
    std::uint8_t result = 1;
    for (; n != 0; n >>= 1, a = mul(a, a))
        if (n & 1) result = mul(result, a);
    return result;
}

constexpr std::uint8_t inverse(std::uint8_t a) { return power(a, 254); }  // 0 stays 0

constexpr std::uint8_t rotate_left(std::uint8_t b, int s) {
    return static_cast<std::uint8_t>((b << s) | (b >> (8 - s)));
}

// The affine map of the S-box without its constant 0x63, and its inverse.
constexpr std::uint8_t affine(std::uint8_t b) {
    return b ^ rotate_left(b, 1) ^ rotate_left(b, 2) ^ rotate_left(b, 3) ^ rotate_left(b, 4);
}

constexpr std::uint8_t affine_inverse(std::uint8_t b) {
    return rotate_left(b, 1) ^ rotate_left(b, 3) ^ rotate_left(b, 6);
}

// GF(16) is the subfield of the y with y^16 = y; g = 3^17 has order 15 there, and a nibble's
// bits weigh 1, g, g², g³, so that XOR of nibbles is addition.
constexpr std::uint8_t G = power(3, 17);

constexpr std::uint8_t from_nibble(std::uint8_t n) {
    std::uint8_t y = 0, weight = 1;
    for (int bit = 0; bit < 4; ++bit, weight = mul(weight, G))
        if (n & (1 << bit)) y ^= weight;
    return y;
}

constexpr std::uint8_t to_nibble(std::uint8_t y) {
    for (std::uint8_t n = 0; n < 16; ++n)
        if (from_nibble(n) == y) return n;
    throw "not in GF(16)";  // never thrown in a constant expression that compiles
}

constexpr bool in_subfield(std::uint8_t y) { return power(y, 16) == y; }

// The smallest nonzero a in GF(16) whose quadratic t² + a·t + a has no root in GF(16), and a
// root β of it in GF(2^8).
constexpr std::uint8_t first_a() {
    for (std::uint8_t n = 1; n < 16; ++n) {
        const std::uint8_t a = from_nibble(n);
        bool has_root_in_subfield = false;
        for (std::uint8_t m = 0; m < 16; ++m) {
            const std::uint8_t t = from_nibble(m);
            if ((mul(t, t) ^ mul(a, t) ^ a) == 0) has_root_in_subfield = true;
        }
        if (!has_root_in_subfield) return a;
    }
    throw "no a";
}

constexpr std::uint8_t A = first_a();

constexpr std::uint8_t root_beta() {
    for (int y = 0; y < 256; ++y) {
        const auto b = static_cast<std::uint8_t>(y);
        if (!in_subfield(b) && (mul(b, b) ^ mul(A, b) ^ A) == 0) return b;
    }
    throw "no root";
}

constexpr std::uint8_t BETA = root_beta();

// x as the nibbles (i, k) of x = i·β + k: i in the high nibble. A linear map over GF(2), so
// a byte's two nibbles can be mapped apart and XORed.
constexpr std::uint8_t to_pair(std::uint8_t x) {
    for (std::uint8_t i = 0; i < 16; ++i)
        for (std::uint8_t k = 0; k < 16; ++k)
            if ((mul(from_nibble(i), BETA) ^ from_nibble(k)) == x) return static_cast<std::uint8_t>(i << 4 | k);
    throw "not a pair";
}

// The inverse is io'·E_IO + jo'·E_JO with io' = 1/io, jo' = 1/jo.
constexpr std::uint8_t A_INV = inverse(A);
constexpr std::uint8_t E_IO = 1 ^ mul(A_INV ^ mul(A_INV, A_INV), BETA);
constexpr std::uint8_t E_JO = mul(BETA, mul(A_INV, A_INV));

template <class F>
constexpr Table table_of(F f) {
    Table t{};
    for (std::uint8_t n = 0; n < 16; ++n) t[n] = f(n);
    return t;
}

}  // namespace field

using namespace field;

// 1/n in GF(16), and a/n; 1/0 is INFINITE.
constexpr Table INV =
    table_of([](std::uint8_t n) -> std::uint8_t { return n == 0 ? INFINITE : to_nibble(inverse(from_nibble(n))); });
constexpr Table A_OVER = table_of(
    [](std::uint8_t n) -> std::uint8_t { return n == 0 ? INFINITE : to_nibble(mul(A, inverse(from_nibble(n)))); });

// The change of basis by low and high nibble: encryption maps x, decryption the input of the
// inverse S-box, affine_inverse(x ^ 0x63), whose constant goes into the low table.
constexpr Table ENC_IN_LO = table_of([](std::uint8_t n) { return to_pair(n); });
constexpr Table ENC_IN_HI = table_of([](std::uint8_t n) { return to_pair(static_cast<std::uint8_t>(n << 4)); });
constexpr Table DEC_IN_LO = table_of([](std::uint8_t n) { return to_pair(affine_inverse(n ^ 0x63)); });
constexpr Table DEC_IN_HI =
    table_of([](std::uint8_t n) { return to_pair(affine_inverse(static_cast<std::uint8_t>(n << 4))); });

// The same, with i and k in tables of their own.
constexpr Table high_nibbles(const Table& t) {
    return table_of([&t](std::uint8_t n) { return static_cast<std::uint8_t>(t[n] >> 4); });
}
constexpr Table low_nibbles(const Table& t) {
    return table_of([&t](std::uint8_t n) { return static_cast<std::uint8_t>(t[n] & 15); });
}
constexpr Table ENC_I_LO = high_nibbles(ENC_IN_LO), ENC_I_HI = high_nibbles(ENC_IN_HI);
constexpr Table ENC_K_LO = low_nibbles(ENC_IN_LO), ENC_K_HI = low_nibbles(ENC_IN_HI);
constexpr Table DEC_I_LO = high_nibbles(DEC_IN_LO), DEC_I_HI = high_nibbles(DEC_IN_HI);
constexpr Table DEC_K_LO = low_nibbles(DEC_IN_LO), DEC_K_HI = low_nibbles(DEC_IN_HI);

// Back from (io, jo) in the standard basis; `map` is applied after the inversion. An index
// of 0 never comes up (io and jo are never 0 but for INFINITE); 0 maps to 0 all the same.
template <class F>
constexpr Table out_table(std::uint8_t e, F map) {
    return table_of([e, map](std::uint8_t n) { return map(mul(inverse(from_nibble(n)), e)); });
}
constexpr auto AFFINE = [](std::uint8_t y) { return affine(y); };
constexpr auto AFFINE_TWICE = [](std::uint8_t y) { return mul(2, affine(y)); };
constexpr auto PLAIN = [](std::uint8_t y) { return y; };
template <std::uint8_t Factor>
constexpr auto TIMES = [](std::uint8_t y) { return mul(Factor, y); };

// S(x) without its constant 0x63, and twice that, for MixColumns.
constexpr Table ENC_OUT_IO = out_table(E_IO, AFFINE), ENC_OUT_JO = out_table(E_JO, AFFINE);
constexpr Table ENC_OUT2_IO = out_table(E_IO, AFFINE_TWICE), ENC_OUT2_JO = out_table(E_JO, AFFINE_TWICE);
// The inverse S-box, and four times it, for InvMixColumns.
constexpr Table DEC_OUT_IO = out_table(E_IO, PLAIN), DEC_OUT_JO = out_table(E_JO, PLAIN);
// Its multiples by the coefficients of InvMixColumns, which shorten a round's chain of
// dependent steps compared with InvMixColumns computed on the output.
constexpr Table DEC_OUT9_IO = out_table(E_IO, TIMES<9>), DEC_OUT9_JO = out_table(E_JO, TIMES<9>);
constexpr Table DEC_OUT11_IO = out_table(E_IO, TIMES<11>), DEC_OUT11_JO = out_table(E_JO, TIMES<11>);
constexpr Table DEC_OUT13_IO = out_table(E_IO, TIMES<13>), DEC_OUT13_JO = out_table(E_JO, TIMES<13>);
constexpr Table DEC_OUT14_IO = out_table(E_IO, TIMES<14>), DEC_OUT14_JO = out_table(E_JO, TIMES<14>);

// Doubling in GF(2^8), by nibble.
constexpr Table TWICE_LO = table_of([](std::uint8_t n) { return mul(2, n); });
constexpr Table TWICE_HI = table_of([](std::uint8_t n) { return mul(2, static_cast<std::uint8_t>(n << 4)); });

// The state and the round keys are held in word order: each 4-byte column in the order the
// schedule's words keep their bytes in memory, reversed on a little-endian processor. Round keys
// then load straight from the schedule, and only a block's load and store reorder it.
constexpr std::uint8_t word_order(std::uint8_t p) {
    return std::endian::native == std::endian::little ? static_cast<std::uint8_t>((p & ~3) | (3 - (p & 3))) : p;
}
constexpr Table WORD_ORDER = table_of(word_order);  // its own inverse

// Byte patterns, given in block order (output byte p takes input byte source(p); bytes 4c..4c+3
// are column c) and made for the state in word order.
constexpr Table pattern_of(std::uint8_t (*source)(std::uint8_t column, std::uint8_t row)) {
    return table_of([source](std::uint8_t p) {
        const std::uint8_t q = word_order(p), from = source(q / 4, q % 4);
        return from == INFINITE ? from : word_order(from);
    });
}
constexpr std::uint8_t cell(int column, int row) { return static_cast<std::uint8_t>(4 * (column & 3) + (row & 3)); }

constexpr Table SHIFT_ROWS = pattern_of([](std::uint8_t c, std::uint8_t r) { return cell(c + r, r); });
constexpr Table INV_SHIFT_ROWS = pattern_of([](std::uint8_t c, std::uint8_t r) { return cell(c - r, r); });
constexpr Table ROTATE_1 = pattern_of([](std::uint8_t c, std::uint8_t r) { return cell(c, r + 1); });
constexpr Table ROTATE_2 = pattern_of([](std::uint8_t c, std::uint8_t r) { return cell(c, r + 2); });
constexpr Table ROTATE_3 = pattern_of([](std::uint8_t c, std::uint8_t r) { return cell(c, r + 3); });
// ShiftRows, then the column rotated by 1, 2, 3; the same for InvShiftRows.
constexpr Table MIX_1 = pattern_of([](std::uint8_t c, std::uint8_t r) { return cell(c + r + 1, r + 1); });
constexpr Table MIX_2 = pattern_of([](std::uint8_t c, std::uint8_t r) { return cell(c + r + 2, r + 2); });
constexpr Table MIX_3 = pattern_of([](std::uint8_t c, std::uint8_t r) { return cell(c + r + 3, r + 3); });
constexpr Table INV_MIX_1 = pattern_of([](std::uint8_t c, std::uint8_t r) { return cell(c - r - 1, r + 1); });
constexpr Table INV_MIX_2 = pattern_of([](std::uint8_t c, std::uint8_t r) { return cell(c - r - 2, r + 2); });
constexpr Table INV_MIX_3 = pattern_of([](std::uint8_t c, std::uint8_t r) { return cell(c - r - 3, r + 3); });
// Key expansion: the last word in every word, rotated (RotWord) or not; the words moved up by
// one and by two places, zeros coming in.
constexpr Table LAST_WORD_ROTATED = pattern_of([](std::uint8_t, std::uint8_t r) { return cell(3, r + 1); });
constexpr Table LAST_WORD = pattern_of([](std::uint8_t, std::uint8_t r) { return cell(3, r); });
constexpr Table FIRST_BYTE_OF_WORDS =
    pattern_of([](std::uint8_t, std::uint8_t r) { return r == 0 ? std::uint8_t{0} : INFINITE; });
constexpr Table WORDS_UP_1 =
    pattern_of([](std::uint8_t c, std::uint8_t r) { return c < 1 ? INFINITE : cell(c - 1, r); });
constexpr Table WORDS_UP_2 =
    pattern_of([](std::uint8_t c, std::uint8_t r) { return c < 2 ? INFINITE : cell(c - 2, r); });

// The whole S-box and its inverse through the tables, as the vector code computes them.
constexpr std::uint8_t look(const Table& t, std::uint8_t index) { return (index & 0x80) ? 0 : t[index & 15]; }

struct Pair {
    std::uint8_t io, jo;
};

constexpr Pair invert(std::uint8_t pair) {
    const std::uint8_t i = pair >> 4, k = pair & 15, j = i ^ k;
    const std::uint8_t a_over_k = look(A_OVER, k);
    const std::uint8_t iak = look(INV, i) ^ a_over_k, jak = look(INV, j) ^ a_over_k;
    return {static_cast<std::uint8_t>(j ^ look(INV, iak)), static_cast<std::uint8_t>(i ^ look(INV, jak))};
}

constexpr bool tables_give_the_s_boxes() {
    for (int v = 0; v < 256; ++v) {
        const auto x = static_cast<std::uint8_t>(v);
        const std::uint8_t s = affine(inverse(x)) ^ 0x63;
        const Pair e = invert(look(ENC_IN_LO, x & 15) ^ look(ENC_IN_HI, x >> 4));
        if ((look(ENC_OUT_IO, e.io) ^ look(ENC_OUT_JO, e.jo) ^ 0x63) != s) return false;
        if ((look(ENC_OUT2_IO, e.io) ^ look(ENC_OUT2_JO, e.jo)) != mul(2, s ^ 0x63)) return false;
        const Pair d = invert(look(DEC_IN_LO, s & 15) ^ look(DEC_IN_HI, s >> 4));
        if ((look(DEC_OUT_IO, d.io) ^ look(DEC_OUT_JO, d.jo)) != x) return false;
        if ((look(DEC_OUT9_IO, d.io) ^ look(DEC_OUT9_JO, d.jo)) != mul(9, x)) return false;
        if ((look(DEC_OUT11_IO, d.io) ^ look(DEC_OUT11_JO, d.jo)) != mul(11, x)) return false;
        if ((look(DEC_OUT13_IO, d.io) ^ look(DEC_OUT13_JO, d.jo)) != mul(13, x)) return false;
        if ((look(DEC_OUT14_IO, d.io) ^ look(DEC_OUT14_JO, d.jo)) != mul(14, x)) return false;
    }
    return true;
}
static_assert(tables_give_the_s_boxes(), "the nibble tables compute the S-box of FIPS-197 and its inverse");

// ---- The shuffle, per processor ---------------------------------------------------------------

using Vec [[gnu::vector_size(16)]] = std::uint8_t;

#define KESTRINE_VPERM_INLINE KESTRINE_VPERM_TARGET __attribute__((always_inline)) inline

// table[index] in every byte, 0 where the index is INFINITE.
KESTRINE_VPERM_INLINE Vec lookup(Vec table, Vec index) {
#if defined(KESTRINE_X86_64) || defined(__i386__)
    return __builtin_bit_cast(Vec,
                              _mm_shuffle_epi8(__builtin_bit_cast(__m128i, table), __builtin_bit_cast(__m128i, index)));
#elif defined(__aarch64__)
    return __builtin_bit_cast(Vec,
                              vqtbl1q_u8(__builtin_bit_cast(uint8x16_t, table), __builtin_bit_cast(uint8x16_t, index)));
#elif defined(__arm__)
    // vtbl's two-register table is the q register's two halves. GCC 12 builds the uint8x8x2_t of
    // vtbl2_u8 on the stack, where the round keys and state that `permute` shuffles would stay.
    Vec result;
    __asm__("vtbl.8 %e0, {%e1, %f1}, %e2\n\tvtbl.8 %f0, {%e1, %f1}, %f2" : "=&w"(result) : "w"(table), "w"(index));
    return result;
#elif defined(__powerpc64__)
    using Altivec = __vector unsigned char;
    return __builtin_bit_cast(Vec, vec_perm(__builtin_bit_cast(Altivec, table), __builtin_bit_cast(Altivec, Vec{}),
                                            __builtin_bit_cast(Altivec, index)));
#elif defined(__s390x__)
    Vec result;
    __asm__("vperm %0, %1, %2, %3" : "=v"(result) : "v"(table), "v"(Vec{}), "v"(index));
    return result;
#endif
}

// Every function that held key material in vector registers clears them before it returns.
KESTRINE_VPERM_INLINE void clear_registers() {
#if defined(__i386__)
    clear_sse_registers();
#else
    clear_vector_registers();
#endif
}

// Register to memory and back through the compiler's builtin, never the C library's memcpy: under
// _FORTIFY_SOURCE that is the checked copy, for which clang puts the register in a stack slot
// (the last keystream block of CTR, say) and leaves it there.
KESTRINE_VPERM_INLINE Vec load(const void* p) {
    Vec v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// A table's register, from its constant in memory: no secret chooses the address.
KESTRINE_VPERM_INLINE Vec to_vec(const Table& t) {
#if defined(__s390x__)
    // VPERM takes its table from a register, and GCC keeps every table in one all through a
    // function, short of registers for the round keys, which it spills: a pointer it cannot
    // follow makes it load each table where it is used.
    return load(platform::opaque(t.data()));
#else
    return load(t.data());
#endif
}

KESTRINE_VPERM_INLINE void store(void* p, Vec v) { __builtin_memcpy(p, &v, sizeof v); }

KESTRINE_VPERM_INLINE Vec splat(std::uint8_t b) { return Vec{} + b; }

KESTRINE_VPERM_INLINE Vec round_key(const std::uint32_t* w, std::size_t round) {
#if defined(__arm__) || defined(__i386__)
    // With 16 or 8 vector registers, a round key held for the blocks in flight gets spilled:
    // each block loads it again.
    w = platform::opaque(w);
#endif
    return load(w + 4 * round);
}

KESTRINE_VPERM_INLINE void store_round_key(std::uint32_t* w, std::size_t round, Vec key) { store(w + 4 * round, key); }

// Data and key bytes come in block order.
KESTRINE_VPERM_INLINE Vec load_block(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) return lookup(load(p), to_vec(WORD_ORDER));
    return load(p);
}

KESTRINE_VPERM_INLINE void store_block(std::uint8_t* p, Vec v) {
    if constexpr (std::endian::native == std::endian::little) v = lookup(v, to_vec(WORD_ORDER));
    store(p, v);
}

// ---- The cipher over lookup ---------------------------------------------------------------

KESTRINE_VPERM_INLINE Vec by_nibbles(Vec x, const Table& lo, const Table& hi) {
    return lookup(to_vec(lo), x & 15) ^ lookup(to_vec(hi), x >> 4);
}

// The change of basis as four tables: i and k read straight off x's nibbles, two lookups more
// than splitting a pair (i, k) and two steps fewer on the way to the result.
struct Basis {
    const Table &i_lo, &i_hi, &k_lo, &k_hi;
};

constexpr Basis ENC_BASIS{ENC_I_LO, ENC_I_HI, ENC_K_LO, ENC_K_HI};
constexpr Basis DEC_BASIS{DEC_I_LO, DEC_I_HI, DEC_K_LO, DEC_K_HI};

// The inversion in every byte; io and jo come back for the output tables.
KESTRINE_VPERM_INLINE void invert(Vec x, const Basis& basis, Vec& io, Vec& jo) {
    const Vec lo = x & 15, hi = x >> 4, inv = to_vec(INV);
    const Vec i = lookup(to_vec(basis.i_lo), lo) ^ lookup(to_vec(basis.i_hi), hi);
    const Vec k = lookup(to_vec(basis.k_lo), lo) ^ lookup(to_vec(basis.k_hi), hi);
    const Vec j = i ^ k, a_over_k = lookup(to_vec(A_OVER), k);
    const Vec iak = lookup(inv, i) ^ a_over_k, jak = lookup(inv, j) ^ a_over_k;
    io = j ^ lookup(inv, iak);
    jo = i ^ lookup(inv, jak);
}

// The output tables applied to (io, jo).
KESTRINE_VPERM_INLINE Vec output(const Table& for_io, const Table& for_jo, Vec io, Vec jo) {
    return lookup(to_vec(for_io), io) ^ lookup(to_vec(for_jo), jo);
}

KESTRINE_VPERM_INLINE Vec permute(Vec x, const Table& pattern) { return lookup(x, to_vec(pattern)); }

// S-box outputs without the constant 0x63, which MixColumns passes through unchanged: the round
// keys of encryption carry it.
KESTRINE_VPERM_INLINE Vec sub_bytes_linear(Vec x) {
    Vec io, jo;
    invert(x, ENC_BASIS, io, jo);
    return output(ENC_OUT_IO, ENC_OUT_JO, io, jo);
}

// SubBytes, ShiftRows, and MixColumns when Mix. ShiftRows rides on MixColumns' rotations (the
// MIX patterns): no step waits for a shuffle of its own.
template <bool Mix>
KESTRINE_VPERM_INLINE Vec encrypt_round(Vec x) {
    Vec io, jo;
    invert(x, ENC_BASIS, io, jo);
    const Vec s = output(ENC_OUT_IO, ENC_OUT_JO, io, jo);
    if constexpr (!Mix) return permute(s, SHIFT_ROWS);
    const Vec d = output(ENC_OUT2_IO, ENC_OUT2_JO, io, jo);
    return (permute(d, SHIFT_ROWS) ^ permute(d ^ s, MIX_1)) ^ (permute(s, MIX_2) ^ permute(s, MIX_3));
}

// InvSubBytes, InvShiftRows, and InvMixColumns when Mix: each row takes 14, 11, 13 and 9 times
// the bytes of its column, rotated by 0 to 3.
template <bool Mix>
KESTRINE_VPERM_INLINE Vec decrypt_round(Vec x) {
    Vec io, jo;
    invert(x, DEC_BASIS, io, jo);
    if constexpr (!Mix) return permute(output(DEC_OUT_IO, DEC_OUT_JO, io, jo), INV_SHIFT_ROWS);
    return (permute(output(DEC_OUT14_IO, DEC_OUT14_JO, io, jo), INV_SHIFT_ROWS) ^
            permute(output(DEC_OUT11_IO, DEC_OUT11_JO, io, jo), INV_MIX_1)) ^
           (permute(output(DEC_OUT13_IO, DEC_OUT13_JO, io, jo), INV_MIX_2) ^
            permute(output(DEC_OUT9_IO, DEC_OUT9_JO, io, jo), INV_MIX_3));
}

KESTRINE_VPERM_INLINE Vec twice(Vec x) { return by_nibbles(x, TWICE_LO, TWICE_HI); }

// InvMixColumns of a round key: MixColumns of p = 5x + 4(x rotated by 2).
KESTRINE_VPERM_INLINE Vec inv_mix_columns(Vec x) {
    const Vec q = twice(twice(x));
    const Vec p = x ^ q ^ permute(q, ROTATE_2);
    const Vec d = twice(p);
    return d ^ permute(d ^ p, ROTATE_1) ^ permute(p, ROTATE_2) ^ permute(p, ROTATE_3);
}

// Round keys as the rounds here want them: in word order, and for encryption with the S-box's
// constant 0x63 folded into round keys 1 to 14. `Keys` gives round key r by key(r).
struct EncKeysFromSchedule {
    const std::uint32_t* w;
    KESTRINE_VPERM_INLINE Vec operator()(std::size_t r) const {
        return r == 0 ? round_key(w, 0) : round_key(w, r) ^ splat(0x63);
    }
};

struct DecKeysFromSchedule {
    const std::uint32_t* w;
    KESTRINE_VPERM_INLINE Vec operator()(std::size_t r) const { return round_key(w, r); }
};

template <bool Encrypt, bool Mix>
KESTRINE_VPERM_INLINE Vec round(Vec x) {
    if constexpr (Encrypt) return encrypt_round<Mix>(x);
    return decrypt_round<Mix>(x);
}

// All 14 rounds over N blocks; decryption is the equivalent inverse cipher, InvMixColumns
// between rounds, before the round key. Each round key is read where it is used, never held
// across the rounds: held, the compiler may spill it to the stack.
template <bool Encrypt, std::size_t N, class Keys>
KESTRINE_VPERM_INLINE void cipher_blocks(Vec (&x)[N], Keys key) {
    for (std::size_t j = 0; j < N; ++j) x[j] ^= key(0);
    for (std::size_t r = 1; r < 14; ++r)
        for (std::size_t j = 0; j < N; ++j) x[j] = round<Encrypt, true>(x[j]) ^ key(r);
    for (std::size_t j = 0; j < N; ++j) x[j] = round<Encrypt, false>(x[j]) ^ key(14);
}

// ---- Key expansion ------------------------------------------------------------------------

// Word j of the result is the XOR of words 0..j of v.
KESTRINE_VPERM_INLINE Vec prefix_xor(Vec v) {
    v ^= permute(v, WORDS_UP_1);
    return v ^ permute(v, WORDS_UP_2);
}

// FIPS-197 KeyExpansion for Nk = 8, two round keys per step, in word order; `put(r, v)` takes
// round key r.
template <class Put>
KESTRINE_VPERM_INLINE void expand(const std::uint8_t* key, Put put) {
    Vec even = load_block(key), odd = load_block(key + 16);
    put(0, even);
    put(1, odd);
    std::uint8_t rcon = 0x01;
    for (std::size_t r = 2; r < 15; r += 2, rcon = static_cast<std::uint8_t>(rcon << 1)) {
        // SubWord(RotWord(last word)) ^ Rcon into the first byte of every word.
        const Vec rcon_words = lookup(splat(rcon), to_vec(FIRST_BYTE_OF_WORDS));
        const Vec t = sub_bytes_linear(permute(odd, LAST_WORD_ROTATED)) ^ splat(0x63) ^ rcon_words;
        even = prefix_xor(even) ^ t;
        put(r, even);
        if (r == 14) break;
        odd = prefix_xor(odd) ^ sub_bytes_linear(permute(even, LAST_WORD)) ^ splat(0x63);
        put(r + 1, odd);
    }
}

struct PutEncKey {
    std::uint32_t* w;
    KESTRINE_VPERM_INLINE void operator()(std::size_t r, Vec v) const { store_round_key(w, r, v); }
};

// Reverse order, InvMixColumns on round keys 1 to 13, each stored as it comes.
struct PutDecKey {
    std::uint32_t* w;
    KESTRINE_VPERM_INLINE void operator()(std::size_t r, Vec v) const {
        if (r != 0 && r != 14) v = inv_mix_columns(v);
        store_round_key(w, 14 - r, v);
    }
};

// The work of every function here runs in a frame of its own, and the stack that frame used is
// zeroed after it returns (zero_the_stack_below): short of registers, compilers spill a round key
// of the four-block batches (zig's clang), the states of the blocks in flight before their last
// AddRoundKey (every compiler), or the round keys of the expansion (g++ for i386, with its eight
// xmm registers).
template <class Put>
__attribute__((noinline)) KESTRINE_VPERM_TARGET void expand_in_own_frame(const std::uint8_t* key, Put put) {
    expand(key, put);
    clear_registers();
}

template <class Put>
KESTRINE_VPERM_INLINE void expand_and_clear(const std::uint8_t* key, Put put) {
    expand_in_own_frame(key, put);
    zero_the_stack_below();
}

KESTRINE_VPERM_TARGET void expand_enc_key(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256EncKey& out) {
    expand_and_clear(key.data(), PutEncKey{out.w});
}

KESTRINE_VPERM_TARGET void expand_dec_key(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256DecKey& out) {
    expand_and_clear(key.data(), PutDecKey{out.w});
}

// ---- Blocks and kernels -------------------------------------------------------------------

// Not inlined into the generic kernels: there clang keeps a copy of CTR's last keystream block
// beside the buffer they wipe. The generic kernels scrub the stack below them when they are done,
// so a single block, their unit of work in the serial chains, is not scrubbed on its own.
__attribute__((noinline)) KESTRINE_VPERM_TARGET void encrypt_block(const std::uint8_t* input, std::uint8_t* output,
                                                                   const Aes256EncKey& key) {
    Vec x[1] = {load_block(input)};
    cipher_blocks<true>(x, EncKeysFromSchedule{key.w});
    store_block(output, x[0]);
    clear_registers();
}

__attribute__((noinline)) KESTRINE_VPERM_TARGET void decrypt_block(const std::uint8_t* input, std::uint8_t* output,
                                                                   const Aes256DecKey& key) {
    Vec x[1] = {load_block(input)};
    cipher_blocks<false>(x, DecKeysFromSchedule{key.w});
    store_block(output, x[0]);
    clear_registers();
}

// Blocks in flight in the many-block kernels: independent shuffles fill the pipeline while
// one block's chain of steps waits.
constexpr std::size_t IN_FLIGHT = 4;

template <std::size_t N, bool Encrypt>
KESTRINE_VPERM_INLINE void run(const std::uint8_t* input, std::uint8_t* output, const std::uint32_t* w) {
    Vec x[N];
    for (std::size_t j = 0; j < N; ++j) x[j] = load_block(input + 16 * j);
    if constexpr (Encrypt)
        cipher_blocks<true>(x, EncKeysFromSchedule{w});
    else
        cipher_blocks<false>(x, DecKeysFromSchedule{w});
    for (std::size_t j = 0; j < N; ++j) store_block(output + 16 * j, x[j]);
}

// Round keys come from the schedule as they are used: no copy of them to wipe. The schedule is
// read through an opaque pointer once per batch: else the compiler keeps round keys in
// registers across the loop and, short of registers, spills them to the stack.
template <bool Encrypt>
__attribute__((noinline)) KESTRINE_VPERM_TARGET void ecb_in_own_frame(const std::uint8_t* input, std::uint8_t* output,
                                                                      std::size_t blocks, const std::uint32_t* w) {
    std::size_t i = 0;
    for (; i + IN_FLIGHT <= blocks; i += IN_FLIGHT)
        run<IN_FLIGHT, Encrypt>(input + 16 * i, output + 16 * i, platform::opaque(w));
    for (; i < blocks; ++i) run<1, Encrypt>(input + 16 * i, output + 16 * i, platform::opaque(w));
    clear_registers();
}

// Not inlined into the generic kernels either, so that what they scrub covers these frames.
__attribute__((noinline)) KESTRINE_VPERM_TARGET void ecb_encrypt(const std::uint8_t* input, std::uint8_t* output,
                                                                 std::size_t blocks, const Aes256EncKey& key) {
    ecb_in_own_frame<true>(input, output, blocks, key.w);
    zero_the_stack_below();
}

__attribute__((noinline)) KESTRINE_VPERM_TARGET void ecb_decrypt(const std::uint8_t* input, std::uint8_t* output,
                                                                 std::size_t blocks, const Aes256DecKey& key) {
    ecb_in_own_frame<false>(input, output, blocks, key.w);
    zero_the_stack_below();
}

// CTR and CBC decryption are the generic kernels over these ECB kernels, four blocks a call.
constexpr Aes256Implementation VPERM{
    .name = "vperm",
    .hardware = false,
    .constant_time = true,
    .block = {expand_enc_key, expand_dec_key, encrypt_block, decrypt_block},
    .ecb = {.encrypt = ecb_encrypt, .decrypt = ecb_decrypt},
};

}  // namespace
}  // namespace kestrine::vperm

#endif  // KESTRINE_VPERM

namespace kestrine {

const Aes256Implementation* find_vperm(const ProcessorFeatures& features) {
#if defined(KESTRINE_VPERM)
    return features.vector_permute ? &with_generic_kernels<vperm::VPERM>() : nullptr;
#else
    (void)features;
    return nullptr;
#endif
}

}  // namespace kestrine
