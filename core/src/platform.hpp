// What differs between operating systems and compilers, in one place; the rest of the core is
// standard C++20.
//
// | function                   | Linux, Android      | macOS          | Windows                   | others     |
// |----------------------------|---------------------|----------------|---------------------------|------------|
// | processors_online          | sysconf             | sysconf        | GetActiveProcessorCount   | sysconf    |
// | keep_threads_to_processors | thread affinity     | nothing        | nothing                   | nothing    |
// | at_fork                    | pthread_atfork      | pthread_atfork | nothing: there is no fork | POSIX      |
// | x86_cpuid, x86_xcr0        | cpuid, xgetbv       | cpuid, xgetbv  | __cpuidex, xgetbv         | as Linux   |
// | arm_aes_reported           | getauxval(AT_HWCAP) | sysctlbyname¹  | IsProcessorFeaturePresent | false      |
// | vector_unit_reported       | getauxval(AT_HWCAP) | -              | -                         | -          |
//
// ¹ a missing name counts as present (apple_arm_aes).
// Other systems: POSIX calls where they have them; a processor count of 0 (unknown) where not.
// The x86 queries exist on x86 builds (x86_xcr0 on x86-64 only), arm_aes_reported on aarch64
// builds, vector_unit_reported on 32-bit ARM and s390x Linux.
#pragma once

#include <cstdint>
#include <span>
#include <thread>

// An x86-64 target, as each compiler says so: GCC and clang define __x86_64__; clang-cl defines it
// beside MSVC's _M_X64 and _M_AMD64, and a file guarded by __x86_64__ alone would rest on that.
#if defined(__x86_64__) || defined(_M_X64) || defined(_M_AMD64)
#define KESTRINE_X86_64 1
#endif

// printf-style checking of a function's format string. MinGW's GCC takes plain `printf` for
// Microsoft's runtime, which lacks %zu; its C++ library formats with the C99 functions, whose
// archetype is gnu_printf. clang for MinGW refuses gnu_printf and checks `printf` as C99's.
#if defined(__MINGW32__) && !defined(__clang__)
#define KESTRINE_PRINTF_FORMAT(format_index, first_argument) [[gnu::format(gnu_printf, format_index, first_argument)]]
#elif defined(__GNUC__)
#define KESTRINE_PRINTF_FORMAT(format_index, first_argument) [[gnu::format(printf, format_index, first_argument)]]
#else
#define KESTRINE_PRINTF_FORMAT(format_index, first_argument)
#endif

namespace kestrine::platform {

// The number of processors online, or 0 when the system does not say.
long processors_online() noexcept;

// Where the system lets a thread be kept to processors (Linux): when there are as many threads
// as processors the calling thread may run on, keeps each thread to its own one. Otherwise, and
// on other systems, does nothing. A thread that cannot be kept stays as it is.
void keep_threads_to_processors(std::span<std::thread> threads) noexcept;

// Registers handlers that fork() runs: `prepare` before it, `parent` and `child` after it in
// each process. Returns 0, or the error number. Windows has no fork: nothing to register, 0.
int at_fork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

// A pause inside a spin-wait loop: the processor's hint where it has one.
inline void cpu_relax() noexcept {
#if defined(KESTRINE_X86_64) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// The same pointer, which the compiler can no longer prove to be: loads through it are neither
// moved out of the loop that takes it nor merged with loads through another call's result, so
// round keys are loaded where they are used instead of being kept (and spilled) across a loop.
template <class T>
__attribute__((always_inline)) inline const T* opaque(const T* p) noexcept {
    __asm__ __volatile__("" : "+r"(p));
    return p;
}

#if defined(KESTRINE_X86_64) || defined(__i386__)

struct CpuidRegisters {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// CPUID of `leaf` and `subleaf`; all zero when the leaf is above the processor's highest.
CpuidRegisters x86_cpuid(std::uint32_t leaf, std::uint32_t subleaf) noexcept;

#endif

#if defined(KESTRINE_X86_64)

// XCR0, the register state the operating system saves; only when CPUID reports OSXSAVE.
std::uint64_t x86_xcr0() noexcept;

#endif

// Apple's answer to sysctlbyname("hw.optional.arm.FEAT_AES") on arm64, as the ARMv8 AES
// instructions: `found` whether the name exists, `value` its value. macOS 11 lacks the name, and
// every Apple arm64 processor has the instructions, so a missing name counts as present. Defined
// on every system, for the tests.
constexpr bool apple_arm_aes(bool found, int value) noexcept { return !found || value != 0; }

#if defined(__aarch64__)

// Whether the operating system reports the ARMv8 AES instructions (AESE, AESD, AESMC, AESIMC)
// as usable; false where it has no way to say.
bool arm_aes_reported() noexcept;

#endif

#if (defined(__arm__) || defined(__s390x__)) && defined(__linux__)

// Whether the kernel reports the vector unit: NEON on 32-bit ARM, the vector facility on s390x.
bool vector_unit_reported() noexcept;

#endif

}  // namespace kestrine::platform
