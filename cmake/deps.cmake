# Third-party libraries, the same on both targets: Boost.Asio/Beast, nlohmann
# json and fmt as headers; OpenSSL, zlib and libjpeg-turbo linked statically on
# Windows and dynamically on Linux; on Linux also xcb, libpng and libdbus for
# the X11 desktop.
add_library(wendaro_deps INTERFACE)
find_package(Threads REQUIRED)

if(WIN32)
  # Header-only libraries are reached through a folder of symlinks so that
  # /usr/include itself never enters the cross build.
  set(hdr ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${hdr})
  foreach(entry boost nlohmann fmt)
    if(NOT EXISTS ${hdr}/${entry})
      file(CREATE_LINK /usr/include/${entry} ${hdr}/${entry} SYMBOLIC)
    endif()
  endforeach()
  if(NOT WENDARO_WINLIBS)
    if(DEFINED ENV{WENDARO_WINLIBS_CACHE})
      set(WENDARO_WINLIBS $ENV{WENDARO_WINLIBS_CACHE})
    elseif(DEFINED ENV{XDG_CACHE_HOME})
      set(WENDARO_WINLIBS $ENV{XDG_CACHE_HOME}/wendaro-winlibs)
    else()
      set(WENDARO_WINLIBS $ENV{HOME}/.cache/wendaro-winlibs)
    endif()
  endif()
  set(ossl ${WENDARO_WINLIBS}/openssl)
  set(jpeg ${WENDARO_WINLIBS}/libjpeg-turbo)
  if(NOT EXISTS ${ossl}/lib/libcrypto.a OR NOT EXISTS ${jpeg}/lib/libturbojpeg.a)
    message(FATAL_ERROR "Windows libraries missing in ${WENDARO_WINLIBS}: run scripts/deps")
  endif()
  target_include_directories(wendaro_deps SYSTEM INTERFACE ${hdr} ${ossl}/include ${jpeg}/include)
  target_compile_definitions(wendaro_deps INTERFACE FMT_HEADER_ONLY _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  target_link_libraries(wendaro_deps INTERFACE
    ${ossl}/lib/libssl.a ${ossl}/lib/libcrypto.a ${jpeg}/lib/libturbojpeg.a
    z ws2_32 mswsock crypt32 bcrypt iphlpapi userenv shell32 ole32 Threads::Threads)
  target_link_options(wendaro_deps INTERFACE -static -static-libgcc -static-libstdc++)
  target_compile_options(wendaro_deps INTERFACE -Wa,-mbig-obj)
else()
  find_package(OpenSSL 3 REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(Boost 1.74 REQUIRED)
  find_library(TURBOJPEG_LIB turbojpeg REQUIRED)
  # The X11 desktop: xcb with its extensions, libpng for image/png and
  # libdbus for the tray.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(X11_DESKTOP REQUIRED IMPORTED_TARGET xcb xcb-xfixes xcb-shm xcb-xtest xcb-randr libpng dbus-1)
  target_link_libraries(wendaro_deps INTERFACE OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB fmt::fmt
    nlohmann_json::nlohmann_json Boost::headers ${TURBOJPEG_LIB} PkgConfig::X11_DESKTOP Threads::Threads)
endif()
target_compile_definitions(wendaro_deps INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
