# engine_load: the engine's load and fault runs (bench/load/run builds and runs them); included
# from bench/CMakeLists.txt. Not a CTest test: it is bounded, but it loads the whole machine.
add_executable(engine_load
  ${CMAKE_CURRENT_LIST_DIR}/main.cc
  ${CMAKE_CURRENT_LIST_DIR}/wire.cc
  ${CMAKE_CURRENT_LIST_DIR}/harness.cc
  ${CMAKE_CURRENT_LIST_DIR}/models.cc
  ${CMAKE_CURRENT_LIST_DIR}/streams.cc
  ${CMAKE_CURRENT_LIST_DIR}/faults.cc
  ${CMAKE_CURRENT_LIST_DIR}/burst.cc)
target_link_libraries(engine_load PRIVATE mirefold_engine mirefold_messages mirefold_fakes fmt::fmt Threads::Threads
                      mirefold_malloc)
