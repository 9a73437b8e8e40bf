# zig's linker crashes on -bundle (the Mach-O kind CMake gives a module); a dylib loads the same.
set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared")
