# DS_SANITIZE=address,undefined builds everything with those sanitizers.
if(DS_SANITIZE)
  add_compile_options(-fsanitize=${DS_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${DS_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND DS_SANITIZE MATCHES "undefined")
    # clang 14's function sanitizer trips over coroutine frames.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
