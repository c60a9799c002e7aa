# ---- server ----
add_library(mirefold_http_server STATIC
            ${CMAKE_CURRENT_SOURCE_DIR}/handler.cc ${CMAKE_CURRENT_SOURCE_DIR}/router.cc
            ${CMAKE_CURRENT_SOURCE_DIR}/watcher.cc ${CMAKE_CURRENT_SOURCE_DIR}/connection.cc
            ${CMAKE_CURRENT_SOURCE_DIR}/server.cc)
target_link_libraries(mirefold_http_server PUBLIC mirefold_base Boost::headers fmt::fmt Threads::Threads)
mirefold_test(http_server_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/server_test.cc
              DEPS mirefold_http_server CURL::libcurl)
