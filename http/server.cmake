# ---- server ----
add_library(mirefold_http_server STATIC
            ${CMAKE_CURRENT_SOURCE_DIR}/handler.cc ${CMAKE_CURRENT_SOURCE_DIR}/router.cc
            ${CMAKE_CURRENT_SOURCE_DIR}/watcher.cc ${CMAKE_CURRENT_SOURCE_DIR}/connection.cc
            ${CMAKE_CURRENT_SOURCE_DIR}/server.cc)
target_link_libraries(mirefold_http_server PUBLIC mirefold_base Boost::headers fmt::fmt Threads::Threads)
mirefold_test(http_server_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/server_test.cc
              DEPS mirefold_http_server CURL::libcurl)

if(MIREFOLD_FUZZ)
  # The fuzz target compiles the server's connection handling itself so that libFuzzer's
  # coverage reaches it.
  add_executable(server_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/server_fuzz.cc ${CMAKE_CURRENT_SOURCE_DIR}/handler.cc
                                  ${CMAKE_CURRENT_SOURCE_DIR}/watcher.cc ${CMAKE_CURRENT_SOURCE_DIR}/connection.cc)
  target_link_libraries(server_fuzz PRIVATE mirefold_base Boost::headers fmt::fmt Threads::Threads)
  target_compile_options(server_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                                                  -fno-omit-frame-pointer)
  target_link_options(server_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
