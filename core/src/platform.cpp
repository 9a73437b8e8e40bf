#include "platform.hpp"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

// The affinity calls of glibc and musl; Android's C library declares them from API level 36 on.
#if defined(__linux__) && !(defined(__ANDROID__) && __ANDROID_API__ < 36)
#define KESTRINE_THREAD_AFFINITY 1
#include <sched.h>
#endif

#if defined(KESTRINE_X86_64) || defined(__i386__)
#if defined(_WIN32)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#ifndef HWCAP_AES  // glibc defines it in <sys/auxv.h>; Android's C library leaves it to the kernel's header
#include <asm/hwcap.h>
#endif
#elif (defined(__arm__) || defined(__s390x__)) && defined(__linux__)
#include <sys/auxv.h>
#elif defined(__aarch64__) && defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace kestrine::platform {

long processors_online() noexcept {
#if defined(_WIN32)
    return static_cast<long>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
#elif defined(_SC_NPROCESSORS_ONLN)
    return sysconf(_SC_NPROCESSORS_ONLN);
#else
    return 0;
#endif
}

// Left to itself, the scheduler of a small virtual machine wakes sleeping workers onto one
// processor (sparing a halted one) and, with the submitter polling on another, finds nothing
// to balance, so their work runs one piece at a time.
void keep_threads_to_processors(std::span<std::thread> threads) noexcept {
#if defined(KESTRINE_THREAD_AFFINITY)
    if (threads.size() < 2) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) return;
    if (static_cast<std::size_t>(CPU_COUNT(&allowed)) != threads.size()) return;
    std::size_t thread = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && thread < threads.size(); ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t own;
        CPU_ZERO(&own);
        CPU_SET(cpu, &own);
        (void)pthread_setaffinity_np(threads[thread++].native_handle(), sizeof own, &own);
    }
#else
    (void)threads;
#endif
}

int at_fork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
#if defined(_WIN32)
    (void)prepare, (void)parent, (void)child;
    return 0;
#else
    return pthread_atfork(prepare, parent, child);
#endif
}

#if defined(KESTRINE_X86_64) || defined(__i386__)

CpuidRegisters x86_cpuid(std::uint32_t leaf, std::uint32_t subleaf) noexcept {
    CpuidRegisters r;
#if defined(_WIN32)
    int highest[4], values[4];
    __cpuid(highest, 0);
    if (static_cast<std::uint32_t>(highest[0]) < leaf) return r;
    __cpuidex(values, static_cast<int>(leaf), static_cast<int>(subleaf));
    r = {static_cast<std::uint32_t>(values[0]), static_cast<std::uint32_t>(values[1]),
         static_cast<std::uint32_t>(values[2]), static_cast<std::uint32_t>(values[3])};
#else
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(leaf, subleaf, &eax, &ebx, &ecx, &edx) != 0) r = {eax, ebx, ecx, edx};
#endif
    return r;
}

#endif

#if defined(KESTRINE_X86_64)

std::uint64_t x86_xcr0() noexcept {
    std::uint32_t eax = 0, edx = 0;
    __asm__ __volatile__("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0u));
    return (std::uint64_t{edx} << 32) | eax;
}

#endif

#if defined(__aarch64__)

bool arm_aes_reported() noexcept {
#if defined(__linux__)
    return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#elif defined(__APPLE__)
    int present = 0;
    std::size_t size = sizeof present;
    return apple_arm_aes(sysctlbyname("hw.optional.arm.FEAT_AES", &present, &size, nullptr, 0) == 0, present);
#elif defined(_WIN32)
    return IsProcessorFeaturePresent(PF_ARM_V8_CRYPTO_INSTRUCTIONS_AVAILABLE) != 0;
#else
    return false;
#endif
}

#endif

#if (defined(__arm__) || defined(__s390x__)) && defined(__linux__)

// The kernel's names for these bits: HWCAP_NEON (arch/arm) and HWCAP_S390_VXRS (arch/s390).
bool vector_unit_reported() noexcept {
#if defined(__arm__)
    constexpr unsigned long bit = 1ul << 12;
#else
    constexpr unsigned long bit = 1ul << 11;
#endif
    return (getauxval(AT_HWCAP) & bit) != 0;
}

#endif

}  // namespace kestrine::platform
