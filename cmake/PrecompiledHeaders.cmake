# Precompiled third-party headers for clang builds (the fuzz preset). Asio, Boost.JSON, spdlog/fmt
# take longer to parse than most of our files take to compile, and every file includes some of them,
# so each group of targets gets them once from a precompiled header instead of once per file: a
# quarter off the fuzz build. GCC builds go without: its precompiled headers of these libraries are
# over 100 MB and loading one costs nearly as much as parsing the headers (a few per cent off the
# Release and asan builds at best), and with them GCC 12 reports -Warray-bounds inside std::string
# that it does not report otherwise.
# The GCC builds also keep every file honest about what it includes.
#
# ds_precompile_headers() runs after every target exists and picks the headers for each target from
# what it links (Asio only where ds_asio's definitions are in force, GoogleTest only in tests, ...).
# A compiler accepts a precompiled header only when the macros its headers look at are defined the
# same way, so targets that link the same third-party libraries share one header.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(ds_pch_default ON)
else()
  set(ds_pch_default OFF)
endif()
option(DS_PCH "Precompile the third-party headers shared by many files" ${ds_pch_default})

set(DS_PCH_STD_HEADERS
  <algorithm> <array> <chrono> <cstddef> <cstdint> <functional> <map> <memory> <optional> <span>
  <string> <string_view> <utility> <variant> <vector>)
set(DS_PCH_HEADERS_tl_expected <tl/expected.hpp>)
set(DS_PCH_HEADERS_fmt_fmt <fmt/format.h>)
set(DS_PCH_HEADERS_spdlog_spdlog <spdlog/common.h> <spdlog/logger.h>)
set(DS_PCH_HEADERS_Boost_json
  <boost/json/array.hpp> <boost/json/object.hpp> <boost/json/parse.hpp> <boost/json/serialize.hpp>
  <boost/json/value.hpp>)
set(DS_PCH_HEADERS_ds_asio
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>)
set(DS_PCH_HEADERS_GTest_gtest <gtest/gtest.h>)
set(DS_PCH_HEADERS_GTest_gmock <gmock/gmock.h>)
set(DS_PCH_HEADERS_benchmark_benchmark <benchmark/benchmark.h>)

# Every target defined in `dir` and the folders below it.
function(_ds_pch_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _ds_pch_targets_in(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The targets whose usage requirements reach `target`'s compilation: what it links, and what those
# pass on publicly. Generator expressions ($<LINK_ONLY:...>) carry no compile requirements.
function(_ds_pch_compile_deps target out)
  get_target_property(queue ${target} LINK_LIBRARIES)
  set(seen "")
  while(queue)
    list(POP_FRONT queue dep)
    if(NOT TARGET ${dep} OR dep IN_LIST seen)
      continue()
    endif()
    get_target_property(aliased ${dep} ALIASED_TARGET)
    if(aliased)
      list(APPEND seen ${dep})
      set(dep ${aliased})
    endif()
    list(APPEND seen ${dep})
    get_target_property(more ${dep} INTERFACE_LINK_LIBRARIES)
    if(more)
      list(APPEND queue ${more})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Appends to the list `out` the values of `target`'s properties named after it (unset ones add nothing).
function(_ds_pch_append_properties target out)
  set(collected ${${out}})
  foreach(property IN LISTS ARGN)
    get_target_property(values ${target} ${property})
    if(values)
      list(APPEND collected ${values})
    endif()
  endforeach()
  set(${out} ${collected} PARENT_SCOPE)
endfunction()

function(ds_precompile_headers)
  if(NOT DS_PCH)
    return()
  endif()
  _ds_pch_targets_in(${PROJECT_SOURCE_DIR} targets)
  set(keys "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    _ds_pch_compile_deps(${target} deps)
    set(headers ${DS_PCH_STD_HEADERS})
    # The macros and flags that third-party headers see: what the dependencies pass on, and the
    # target's own except ours (DS_*), which no third-party header looks at. Warning flags don't
    # change what a header means.
    set(flags "")
    foreach(dep IN LISTS deps)
      string(REPLACE "::" "_" dep_key ${dep})
      list(APPEND headers ${DS_PCH_HEADERS_${dep_key}})
      _ds_pch_append_properties(${dep} flags INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
    endforeach()
    _ds_pch_append_properties(${target} flags COMPILE_DEFINITIONS COMPILE_OPTIONS)
    list(FILTER flags EXCLUDE REGEX "^(DS_|-W)")
    foreach(list headers flags)
      list(REMOVE_DUPLICATES ${list})
      list(SORT ${list})
    endforeach()
    string(MD5 key "${headers}|${flags}")
    if(NOT DEFINED members_${key})
      list(APPEND keys ${key})
      set(headers_${key} ${headers})
      set(sources_${key} 0)
    endif()
    list(APPEND members_${key} ${target})
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    math(EXPR sources_${key} "${sources_${key}} + ${count}")
  endforeach()

  # Each shared header is built by a target of its own that compiles one empty file with the flags
  # of the group's first member: a member that built it would hold back the others until it was
  # linked.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/ds_pch/empty.cpp CONTENT "")
  set(index 0)
  foreach(key IN LISTS keys)
    # Precompiling costs about as much as parsing the headers once: worth it from two files on.
    if(sources_${key} LESS 2)
      continue()
    endif()
    math(EXPR index "${index} + 1")
    set(host ds_pch_${index})
    list(GET members_${key} 0 model)
    add_library(${host} OBJECT ${CMAKE_BINARY_DIR}/ds_pch/empty.cpp)
    get_target_property(libs ${model} LINK_LIBRARIES)
    target_link_libraries(${host} PRIVATE ${libs})
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS)
      get_target_property(values ${model} ${property})
      if(values)
        list(FILTER values EXCLUDE REGEX "^DS_")
        set_property(TARGET ${host} PROPERTY ${property} ${values})
      endif()
    endforeach()
    target_precompile_headers(${host} PRIVATE ${headers_${key}})
    foreach(target IN LISTS members_${key})
      target_precompile_headers(${target} REUSE_FROM ${host})
    endforeach()
  endforeach()
endfunction()
