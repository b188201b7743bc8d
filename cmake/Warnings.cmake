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
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_UNITY_BUILD)
  # A unity build includes each source file into a generated one, so GCC takes every source for a
  # header and warns that our coroutine frames, which hold types of an anonymous namespace, would
  # break the one-definition rule if that header were included elsewhere. Nothing includes it.
  target_compile_options(ds_warnings INTERFACE -Wno-subobject-linkage)
endif()
if(DS_WERROR)
  target_compile_options(ds_warnings INTERFACE -Werror)
endif()
