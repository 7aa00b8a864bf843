# kdx_qt_program(<program> UI_LIBRARY <target> [UI_DIRS <dir>...] [LINK <target>...] [NO_INSTALL])
#
# One Qt program as every room builds it: the .cpp and .h files of UI_DIRS
# (default src) except main.cpp become the static library UI_LIBRARY, with
# moc run on them and UI_DIRS on its include path, so that tests, benchmarks
# and tools link the same windows as the program; the first folder's
# main.cpp becomes the
# program, linked to that library and to the version header, and installed
# to bin/ unless NO_INSTALL.
include_guard(GLOBAL)

function(kdx_qt_program program)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_INSTALL" "UI_LIBRARY" "UI_DIRS;LINK")
  if(NOT arg_UI_LIBRARY)
    message(FATAL_ERROR "kdx_qt_program(${program}): UI_LIBRARY is required")
  endif()
  if(NOT arg_UI_DIRS)
    set(arg_UI_DIRS src)
  endif()
  set(ui_sources)
  set(dirs)
  foreach(d IN LISTS arg_UI_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.h)
    list(APPEND ui_sources ${s})
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  list(GET dirs 0 dir)
  list(REMOVE_ITEM ui_sources ${dir}/main.cpp)

  add_library(${arg_UI_LIBRARY} STATIC ${ui_sources})
  set_target_properties(${arg_UI_LIBRARY} PROPERTIES AUTOMOC ON)
  target_include_directories(${arg_UI_LIBRARY} PUBLIC ${dirs})
  target_link_libraries(${arg_UI_LIBRARY} PUBLIC ${arg_LINK} Qt6::Widgets)

  add_executable(${program} ${dir}/main.cpp)
  target_link_libraries(${program} PRIVATE ${arg_UI_LIBRARY} kdx_version)
  if(NOT arg_NO_INSTALL)
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()
