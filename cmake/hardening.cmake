# kestrine_hardening: the hardening flags of every build, as distributions build their packages. One
# INTERFACE target, linked by the core, its test, benchmark and check programs and the extension,
# so that the builds that are tested and the ones that are shipped get the same flags from the
# same compiler. A flag is kept only where the compiler takes it without a warning.
#   -fstack-protector-strong   a canary in every frame with an array or an address taken; given to
#                              the link as well, where MinGW's g++ adds its support library, libssp
#                              (static, as everything the toolchain file links);
#   -fstack-clash-protection   large frames and alloca touched page by page. Not on Windows, whose
#                              compilers probe every page of a large frame anyway (__chkstk), and
#                              where MinGW-w64 g++ 12 takes the flag but fails on it (an internal
#                              compiler error in seh_emit_stackalloc);
#   -fcf-protection=full       CET on x86-64 ELF: ENDBR64 at indirect branch targets (IBT) and the
#                              shadow stack's property note (SHSTK). Not on Windows, whose shadow
#                              stack needs no compiler support, nor on macOS: no CET property
#                              reaches a PE or Mach-O file;
#   _FORTIFY_SOURCE            the C library's checked string and stdio functions, in optimised
#                              builds only: the C library warns without optimisation, and the
#                              sanitizers (KESTRINE_SANITIZE) check the same accesses themselves.
#                              Level 3 (sizes known only at run time too) where glibc has it, from
#                              2.34 on, judged by the headers the target is built against: the
#                              manylinux wheel targets glibc 2.28 (zig says so in __GLIBC_MINOR__)
#                              and gets 2, as do MinGW-w64 (whose headers stop at 2) and any other C
#                              library. A value the compiler predefines is undefined first.
# MSVC-style compilers (clang-cl) protect the stack by default (/GS); their C library has no
# _FORTIFY_SOURCE.
include_guard(GLOBAL)
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CMakePushCheckState)

add_library(kestrine_hardening INTERFACE)

if(NOT KESTRINE_MSVC_FLAGS)
    cmake_push_check_state(RESET)
    set(CMAKE_REQUIRED_FLAGS -Werror)
    set(KESTRINE_HARDENING_FLAGS "")

    check_cxx_compiler_flag(-fstack-protector-strong KESTRINE_CXX_STACK_PROTECTOR)
    check_linker_flag(CXX -fstack-protector-strong KESTRINE_LINKER_STACK_PROTECTOR)
    if(KESTRINE_CXX_STACK_PROTECTOR AND KESTRINE_LINKER_STACK_PROTECTOR)
        list(APPEND KESTRINE_HARDENING_FLAGS -fstack-protector-strong)
        target_link_options(kestrine_hardening INTERFACE -fstack-protector-strong)
    endif()
    if(NOT WIN32)
        check_cxx_compiler_flag(-fstack-clash-protection KESTRINE_CXX_STACK_CLASH_PROTECTION)
        if(KESTRINE_CXX_STACK_CLASH_PROTECTION)
            list(APPEND KESTRINE_HARDENING_FLAGS -fstack-clash-protection)
        endif()
    endif()
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND NOT WIN32 AND NOT APPLE)
        check_cxx_compiler_flag(-fcf-protection=full KESTRINE_CXX_CF_PROTECTION)
        if(KESTRINE_CXX_CF_PROTECTION)
            list(APPEND KESTRINE_HARDENING_FLAGS -fcf-protection=full)
        endif()
    endif()

    check_cxx_source_compiles([[
        #include <cstdio>
        #if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34)
        #error "no _FORTIFY_SOURCE=3 in this C library"
        #endif
        int main() { return 0; }
    ]] KESTRINE_GLIBC_FORTIFY_3)
    cmake_pop_check_state()

    if(KESTRINE_GLIBC_FORTIFY_3)
        set(KESTRINE_FORTIFY_LEVEL 3)
    else()
        set(KESTRINE_FORTIFY_LEVEL 2)
    endif()
    target_compile_options(kestrine_hardening INTERFACE ${KESTRINE_HARDENING_FLAGS})
    if(KESTRINE_SANITIZE)
        set(fortify "no _FORTIFY_SOURCE with sanitizers")
    else()
        # As options, in this order: a compile definition would come before the -U.
        target_compile_options(kestrine_hardening INTERFACE
            "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${KESTRINE_FORTIFY_LEVEL}>")
        set(fortify "_FORTIFY_SOURCE=${KESTRINE_FORTIFY_LEVEL} in optimised builds")
    endif()
    list(JOIN KESTRINE_HARDENING_FLAGS " " flags)
    message(STATUS "Hardening: ${flags}; ${fortify}")
endif()
