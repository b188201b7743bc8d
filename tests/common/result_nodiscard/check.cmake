# A Result (or any ds::Expected) that a caller drops must fail the -Werror build. Compiles
# snippets.cpp with the compiler and warning flags of the build, -Werror and -fsyntax-only, once
# per case: case 0 must build, each other case must fail, and fail for the dropped result (the
# compiler's words name nodiscard), not for anything else. A co_await's value (case 5) is seen by
# clang, not by GCC 12, whose build may take it either way.
#   cmake -DCXX=... -DCXX_ID=GNU|Clang -DFLAGS="a|b|c" -DINCLUDE=<src> -DSOURCE=<snippets.cpp> -P check.cmake
string(REPLACE "|" ";" flags "${FLAGS}")
set(cases "0;1;2;3;4;5")
set(names "everything kept" "a free function's Result" "a member function's Result"
          "a Result through a std::function" "an Expected of another error type" "a co_await's Result")
set(failures "")
foreach(case IN LISTS cases)
  list(GET names ${case} name)
  execute_process(
    COMMAND ${CXX} -std=c++20 ${flags} -Werror -fsyntax-only -DCASE=${case} -I${INCLUDE} ${SOURCE}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX MATCH "nodiscard" names_nodiscard "${out}")
  if(case EQUAL 0)
    if(NOT status EQUAL 0)
      string(APPEND failures "case ${case} (${name}) does not build:\n${out}\n")
    endif()
  elseif(status EQUAL 0)
    if(case EQUAL 5 AND CXX_ID STREQUAL "GNU")
      message(STATUS "case ${case} (${name}): builds, as GCC does not see a co_await's value")
    else()
      string(APPEND failures "case ${case} (${name}) builds: the dropped result went unnoticed\n")
    endif()
  elseif(NOT names_nodiscard)
    string(APPEND failures "case ${case} (${name}) fails for another reason than the dropped result:\n${out}\n")
  else()
    message(STATUS "case ${case} (${name}): refused")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
