# One INTERFACE target carries the project's warning flags; every target of ours links it.
add_library(ds_warnings INTERFACE)
target_compile_options(ds_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wswitch-enum
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false positives on std::variant/optional moves and coroutine frames.
  target_compile_options(ds_warnings INTERFACE -Wno-maybe-uninitialized)
  if(DS_SANITIZE)
    # With ASan, GCC 12 takes Asio's coroutine frame allocator (its own operator new and delete)
    # for a mismatched pair.
    target_compile_options(ds_warnings INTERFACE -Wno-mismatched-new-delete)
  endif()
endif()
if(DS_WERROR)
  target_compile_options(ds_warnings INTERFACE -Werror)
endif()
