# The wheels' compiler: zig's clang with its own libc++, linked against the glibc of
# VYN_ZIG_TARGET (e.g. aarch64-linux-gnu.2.17), so that the module needs nothing newer from the
# system. VYN_ZIG names the zig program. An aarch64 build on another machine runs its programs
# (FindPython's interpreter queries among them) through ./run-aarch64, that is qemu.
set(VYN_ZIG_TARGET "$ENV{VYN_ZIG_TARGET}")
if(NOT VYN_ZIG_TARGET MATCHES "^(x86_64|aarch64)-linux-gnu")
    message(FATAL_ERROR "VYN_ZIG_TARGET is '${VYN_ZIG_TARGET}': set it to x86_64-linux-gnu.2.17 or aarch64-linux-gnu.2.17")
endif()
set(arch "${CMAKE_MATCH_1}")
# A release is rebuilt bit for bit from its commit: make-wheels sets the commit's time, which the
# compilers use for __DATE__ and __TIME__ and the wrappers put on each compile's command line.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is '$ENV{SOURCE_DATE_EPOCH}': make-wheels sets it to the commit's time")
endif()

set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-cc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
set(CMAKE_AR "${CMAKE_CURRENT_LIST_DIR}/zig-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${CMAKE_CURRENT_LIST_DIR}/zig-ranlib" CACHE FILEPATH "")
# zig's linker leaves out the debug information and the symbol table, the runtime's included: they
# hold the paths that zig's runtime was built in, and another strip would make the bytes depend on
# the machine's version of it.
set(CMAKE_STRIP "${CMAKE_CURRENT_LIST_DIR}/zig-strip" CACHE FILEPATH "")
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-s")
endforeach()
# Nor does a folder of this machine get in through __FILE__ or debug information of our own: the
# sources and the build tree are named from their tops.
foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_INIT "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=")
endforeach()

cmake_host_system_information(RESULT host_arch QUERY OS_PLATFORM)
if(NOT host_arch STREQUAL arch)
    set(CMAKE_SYSTEM_NAME Linux)
    set(CMAKE_SYSTEM_PROCESSOR "${arch}")
    set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/run-${arch}")
endif()

# The wheel lists the C++ runtime linked into it and the C library it needs (sbom.cmake).
set(VYN_WHEEL_SBOM "${CMAKE_CURRENT_LIST_DIR}/sbom.cmake")
