# The console's page files, embedded into wendaro_lib from web/ at build
# time. A file added to web/ is picked up at the next build (the glob
# re-runs the configuration).
file(GLOB console_web_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
set(console_pages_cpp ${CMAKE_BINARY_DIR}/generated/console_pages.cpp)
add_custom_command(
  OUTPUT ${console_pages_cpp}
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${CMAKE_SOURCE_DIR}/web -DOUT=${console_pages_cpp}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_pages.cmake
  DEPENDS ${console_web_files} ${CMAKE_SOURCE_DIR}/cmake/embed_pages.cmake
  COMMENT "Embedding the console's page files"
  VERBATIM)
target_sources(wendaro_lib PRIVATE ${console_pages_cpp})
