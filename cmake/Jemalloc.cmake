# valskarn_use_jemalloc(target): links the program with jemalloc when it is installed.
# Threads that allocate on one connection's thread and free on another's make glibc's
# allocator the bottleneck of the server and of the bots under load (docs/performance.md).
# Without the library a program keeps the system allocator; sanitizer builds keep the
# sanitizer's own.
option(VALSKARN_JEMALLOC "Link the server and the bots with jemalloc when it is installed" ON)
if(VALSKARN_JEMALLOC AND NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-fsanitize")
  find_library(VALSKARN_JEMALLOC_LIBRARY NAMES jemalloc)
  if(NOT VALSKARN_JEMALLOC_LIBRARY)
    message(STATUS "jemalloc not found: the server and the bots use the system allocator")
  endif()
endif()

function(valskarn_use_jemalloc target)
  if(VALSKARN_JEMALLOC_LIBRARY)
    target_link_libraries(${target} PRIVATE ${VALSKARN_JEMALLOC_LIBRARY})
  endif()
endfunction()
