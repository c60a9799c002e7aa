# ---- server ----
add_library(mirefold_http_server STATIC ${CMAKE_CURRENT_SOURCE_DIR}/server.cc ${CMAKE_CURRENT_SOURCE_DIR}/drive.cc)
target_link_libraries(mirefold_http_server PUBLIC mirefold_base Boost::headers fmt::fmt Threads::Threads)
mirefold_test(http_server_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/server_test.cc
              DEPS mirefold_http_server CURL::libcurl)
mirefold_test(http_drive_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/drive_test.cc
              DEPS mirefold_http_server mirefold_http_client mirefold_fakes)
