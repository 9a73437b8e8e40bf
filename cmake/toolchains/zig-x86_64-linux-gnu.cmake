# The x86-64 manylinux_2_28 wheel's compiler (make wheel), and the core's tests built as it builds.
set(ZIG_TARGET x86_64-linux-gnu.2.28)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
