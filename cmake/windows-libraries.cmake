# The libraries of the Windows build, from the prefix that scripts/windows-deps.sh cross-builds:
# everything links statically, so the program imports only system DLLs.
if(NOT QUILLPORT_WINDOWS_DEPS)
  message(FATAL_ERROR "QUILLPORT_WINDOWS_DEPS is not set: build with scripts/build-windows.sh")
endif()
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX)
# Asio picks its internal thread type (winpthreads or Win32) from whether <pthread.h> came before
# it in each source file; mixed files break its io_context at run time. Fix the choice for all.
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS)
# The program carries no path of the machine that built it: the file names that reach it
# (Boost's source locations, OpenSSL's error records) are written from their include root.
add_compile_options(-fmacro-prefix-map=${QUILLPORT_WINDOWS_DEPS}/boost-include/=
                    -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

# Boost: Asio, Beast and the rest header-only; Boost.JSON compiled from its one-file source.
add_library(quillport_boost_headers INTERFACE)
target_include_directories(quillport_boost_headers SYSTEM INTERFACE
                           ${QUILLPORT_WINDOWS_DEPS}/boost-include)
target_link_libraries(quillport_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS quillport_boost_headers)
add_library(quillport_boost_json STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_json.cpp)
target_link_libraries(quillport_boost_json PUBLIC quillport_boost_headers)
add_library(Boost::json ALIAS quillport_boost_json)

set(OPENSSL_ROOT_DIR ${QUILLPORT_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             ws2_32 crypt32 bcrypt advapi32 user32)

# curl's static library needs CURL_STATICLIB.
find_library(QUILLPORT_CURL_LIBRARY NAMES curl libcurl REQUIRED)
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${QUILLPORT_CURL_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${QUILLPORT_WINDOWS_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ws2_32;crypt32;bcrypt;advapi32")
