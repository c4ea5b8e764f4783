# Sanitizers for every target, carried by one INTERFACE target:
#   address  AddressSanitizer and UndefinedBehaviorSanitizer
#   thread   ThreadSanitizer
#   fuzzer   address and undefined, with libFuzzer's coverage on every library
#            (clang only); the fuzz targets add libFuzzer itself at link time
set(ORVANE_SANITIZE "" CACHE STRING "Sanitizers for every target: address, thread or fuzzer")
set_property(CACHE ORVANE_SANITIZE PROPERTY STRINGS "" address thread fuzzer)

add_library(orvane_sanitizers INTERFACE)
set(address_undefined -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
if(ORVANE_SANITIZE STREQUAL "address")
  target_compile_options(orvane_sanitizers INTERFACE ${address_undefined})
  target_link_options(orvane_sanitizers INTERFACE -fsanitize=address,undefined)
elseif(ORVANE_SANITIZE STREQUAL "fuzzer")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVANE_SANITIZE=fuzzer needs clang (the fuzz preset uses clang++-14)")
  endif()
  # -fno-sanitize=function: clang 14 cannot assemble that check's prologue
  # data beside libFuzzer's coverage tables in some of our objects ("Cannot
  # represent a difference across sections"); it only guards calls through
  # function pointers of the wrong type.
  target_compile_options(orvane_sanitizers INTERFACE
    ${address_undefined} -fsanitize=fuzzer-no-link -fno-sanitize=function)
  target_link_options(orvane_sanitizers INTERFACE -fsanitize=address,undefined)
elseif(ORVANE_SANITIZE STREQUAL "thread")
  target_compile_options(orvane_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(orvane_sanitizers INTERFACE -fsanitize=thread)
elseif(ORVANE_SANITIZE)
  message(FATAL_ERROR "ORVANE_SANITIZE is address, thread, fuzzer or empty (OFF), not \"${ORVANE_SANITIZE}\"")
endif()
