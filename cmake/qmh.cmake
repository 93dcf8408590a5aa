# Helpers shared by the directories. Sources are collected per directory so that a new
# module is a new file, not an edit of a shared list.

# qmh_sources(<var> <dir>...): every .cpp in the dirs, leaving out main.cpp and the files
# of the other platform (*_win32.cpp on POSIX, *_posix.cpp on Windows).
function(qmh_sources var)
  if(WIN32)
    set(other "_posix\\.cpp$")
  else()
    set(other "_win32\\.cpp$")
  endif()
  set(out)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    foreach(f IN LISTS found)
      get_filename_component(name ${f} NAME)
      if(NOT name STREQUAL "main.cpp" AND NOT name MATCHES "${other}")
        list(APPEND out ${f})
      endif()
    endforeach()
  endforeach()
  list(SORT out)
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# qmh_unit_tests(<dir> <libs>...): one GoogleTest executable and CTest test per *_test.cpp,
# each listed in the global property QMH_UNIT_TESTS.
function(qmh_unit_tests dir)
  find_package(GTest REQUIRED)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(name ${t} NAME_WE)
    add_executable(${name} ${t})
    target_link_libraries(${name} PRIVATE ${ARGN} test_support GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    add_test(NAME ${name} COMMAND ${name})
    set_property(GLOBAL APPEND PROPERTY QMH_UNIT_TESTS ${name})
  endforeach()
endfunction()
