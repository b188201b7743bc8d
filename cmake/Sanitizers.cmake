# DS_SANITIZE=address,undefined (or thread) builds everything with those sanitizers.
if(DS_SANITIZE)
  add_compile_options(-fsanitize=${DS_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${DS_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # With the sanitizers, GCC's tracking of variable locations for the debugger takes a third of the
    # compile time of the coroutine-heavy files. The code is the same without it, and reports keep
    # their file and line; only a debugger shows fewer local variables.
    add_compile_options(-fno-var-tracking)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND DS_SANITIZE MATCHES "thread")
    # GCC warns that ThreadSanitizer does not model atomic_thread_fence, which Asio's handler
    # completion uses. The handlers are still ordered by the scheduler's mutex, which it does see.
    add_compile_options(-Wno-tsan)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND DS_SANITIZE MATCHES "undefined")
    # clang 14's function sanitizer trips over coroutine frames.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
