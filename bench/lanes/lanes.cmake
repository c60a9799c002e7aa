# lanes: the fake backend and load client of bench/lanes/run (mirefold beside nginx and a peer
# gateway); included from bench/CMakeLists.txt. Not a CTest test: it loads the whole machine.
add_executable(lanes
  ${CMAKE_CURRENT_LIST_DIR}/main.cc
  ${CMAKE_CURRENT_LIST_DIR}/wire.cc
  ${CMAKE_CURRENT_LIST_DIR}/fake.cc
  ${CMAKE_CURRENT_LIST_DIR}/client.cc
  ${CMAKE_CURRENT_LIST_DIR}/bodies.cc
  ${CMAKE_CURRENT_LIST_DIR}/bench.cc
  ${CMAKE_CURRENT_LIST_DIR}/automode.cc)
target_link_libraries(lanes PRIVATE fmt::fmt Threads::Threads)
