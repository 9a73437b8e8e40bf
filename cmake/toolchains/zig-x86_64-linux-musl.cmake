# The x86-64 musllinux_1_2 wheels' compiler (nox -s release): zig's clang for musl, libc++ linked
# in statically, the C library dynamically (zig names it libc.so; the release renames it to musl's
# loader's name before auditwheel tags the wheel).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZIG_TARGET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
