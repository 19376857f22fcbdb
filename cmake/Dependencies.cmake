# Every dependency comes from Debian's packages; nothing is downloaded.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Freetype REQUIRED)
find_package(CLI11 REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
pkg_check_modules(UNIBREAK REQUIRED IMPORTED_TARGET libunibreak)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tp_asio INTERFACE)
target_include_directories(tp_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio frees coroutine frames with a path g++ 12 may pair with the plain
# operator delete; keeping every Asio allocation on operator new/delete makes
# the pairs match (AddressSanitizer reported the mismatch).
target_compile_definitions(tp_asio INTERFACE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(tp_asio INTERFACE Threads::Threads)
# g++ 12 at -O2 mistakes Asio's coroutine frame allocator for a mismatched
# new/delete pair, and reads the variant inside a closed channel's pending
# message as maybe uninitialised.
target_compile_options(tp_asio INTERFACE -Wno-mismatched-new-delete -Wno-maybe-uninitialized)

find_path(QRCODEGEN_INCLUDE_DIR qrcodegen.hpp PATH_SUFFIXES qrcodegen REQUIRED)
find_library(QRCODEGEN_LIBRARY NAMES qrcodegencpp REQUIRED)
add_library(tp_qrcodegen INTERFACE)
target_include_directories(tp_qrcodegen SYSTEM INTERFACE ${QRCODEGEN_INCLUDE_DIR})
target_link_libraries(tp_qrcodegen INTERFACE ${QRCODEGEN_LIBRARY})
