# kdx_qt_program(<program> UI_LIBRARY <target> [UI_DIR <dir>] [LINK <target>...] [NO_INSTALL])
#
# One Qt program as every room builds it: the .cpp and .h files of UI_DIR
# (default src) except main.cpp become the static library UI_LIBRARY, with
# moc run on them and UI_DIR on its include path, so that tests, benchmarks
# and tools link the same windows as the program; main.cpp becomes the
# program, linked to that library and to the version header, and installed
# to bin/ unless NO_INSTALL.
include_guard(GLOBAL)

function(kdx_qt_program program)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_INSTALL" "UI_LIBRARY;UI_DIR" "LINK")
  if(NOT arg_UI_LIBRARY)
    message(FATAL_ERROR "kdx_qt_program(${program}): UI_LIBRARY is required")
  endif()
  if(NOT arg_UI_DIR)
    set(arg_UI_DIR src)
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${arg_UI_DIR})
  file(GLOB ui_sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  list(REMOVE_ITEM ui_sources ${dir}/main.cpp)

  add_library(${arg_UI_LIBRARY} STATIC ${ui_sources})
  set_target_properties(${arg_UI_LIBRARY} PROPERTIES AUTOMOC ON)
  target_include_directories(${arg_UI_LIBRARY} PUBLIC ${dir})
  target_link_libraries(${arg_UI_LIBRARY} PUBLIC ${arg_LINK} Qt6::Widgets)

  add_executable(${program} ${dir}/main.cpp)
  target_link_libraries(${program} PRIVATE ${arg_UI_LIBRARY} kdx_version)
  if(NOT arg_NO_INSTALL)
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()
