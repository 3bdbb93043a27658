# The bill of materials of a release wheel (CycloneDX JSON, in .dist-info/sboms/): the module, what
# is compiled and linked into it, and what it needs of the system. Each version is the one that this
# build uses: pybind11's as found, the C++ runtime's from the libc++ headers zig compiles against,
# the C library's from the target zig links against, the module's licence as pyproject.toml
# declares it. CMakeLists.txt includes this, after finding pybind11, when toolchain.cmake asks.

file(STRINGS "${PROJECT_SOURCE_DIR}/pyproject.toml" license_line REGEX "^license *=")
if(license_line MATCHES "^license *= *\"([^\"\\]+)\"")
    set(module_license "{ \"expression\": \"${CMAKE_MATCH_1}\" }")
elseif(license_line MATCHES "^license *= *{ *text *= *\"([^\"\\]+)\" *}")
    set(module_license "{ \"license\": { \"name\": \"${CMAKE_MATCH_1}\" } }")
else()
    message(FATAL_ERROR "pyproject.toml: no licence of the form license = \"...\" or { text = \"...\" }")
endif()

# libc++ states its version as major * 10000 + minor * 100 + patch; libc++abi and libunwind come
# from the same LLVM release in zig's tree.
set(probe "${CMAKE_CURRENT_BINARY_DIR}/libcxx-version.cpp")
file(WRITE "${probe}" "#include <version>\nlibcxx_version=_LIBCPP_VERSION\n")
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -E -P "${probe}" OUTPUT_VARIABLE probed COMMAND_ERROR_IS_FATAL ANY)
if(NOT probed MATCHES "libcxx_version=([0-9]+)([0-9][0-9])([0-9][0-9])")
    message(FATAL_ERROR "The wheel's compiler does not use libc++: ${probed}")
endif()
math(EXPR minor "${CMAKE_MATCH_2}")
math(EXPR patch "${CMAKE_MATCH_3}")
set(llvm_version "${CMAKE_MATCH_1}.${minor}.${patch}")

if(NOT VYN_ZIG_TARGET MATCHES "^([a-z0-9_]+)-linux-gnu\\.([0-9]+\\.[0-9]+)$")
    message(FATAL_ERROR "VYN_ZIG_TARGET '${VYN_ZIG_TARGET}' names no glibc version")
endif()
set(target_arch "${CMAKE_MATCH_1}")
set(glibc_version "${CMAKE_MATCH_2}")

execute_process(COMMAND "$ENV{VYN_ZIG}" version OUTPUT_VARIABLE zig_version
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

string(REPLACE "_" "-" module_name "${SKBUILD_PROJECT_NAME}")
set(module_version "${SKBUILD_PROJECT_VERSION}")
# CMake takes the time from SOURCE_DATE_EPOCH, as the compiler does; the serial number is the same
# for the same wheel, so that a rebuild gives the same document.
string(TIMESTAMP timestamp "%Y-%m-%dT%H:%M:%SZ" UTC)
string(UUID serial NAMESPACE 6ba7b811-9dad-11d1-80b4-00c04fd430c8
       NAME "${module_name} ${module_version} ${target_arch} ${timestamp}" TYPE SHA1)

set(sbom "${CMAKE_CURRENT_BINARY_DIR}/${module_name}.cdx.json")
configure_file("${CMAKE_CURRENT_LIST_DIR}/sbom.cdx.json.in" "${sbom}" @ONLY)
install(FILES "${sbom}" DESTINATION "${SKBUILD_METADATA_DIR}/sboms")
