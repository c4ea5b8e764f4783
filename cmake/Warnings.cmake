# Warnings carried by one INTERFACE target that every target of ours links.
add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough -Wnull-dereference
  $<$<BOOL:${ORVANE_WERROR}>:-Werror>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(orvane_warnings INTERFACE
    # Only g++ has these two.
    -Wlogical-op -Wduplicated-cond
    # g++ 12 pairs a coroutine frame's class-specific delete with the global new.
    -Wno-mismatched-new-delete
    # Sanitizer instrumentation makes g++ 12 see uninitialised reads in library
    # headers that are not there.
    $<$<BOOL:${ORVANE_SANITIZE}>:-Wno-maybe-uninitialized>
    # Asio's handler calls are fenced with std::atomic_thread_fence, which
    # ThreadSanitizer does not model; the ordering it checks comes from the
    # scheduler's own locks and atomics.
    $<$<STREQUAL:${ORVANE_SANITIZE},thread>:-Wno-tsan>)
endif()
