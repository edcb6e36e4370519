# Sanitizer and fuzzing builds. Included before any target is defined, so the
# flags reach every object of the tree.
#
#   OSTREL_SANITIZE=address  ASan with UBSan (every UB finding is fatal)
#   OSTREL_SANITIZE=thread   TSan
#   OSTREL_FUZZ=ON           libFuzzer targets in tests/fuzz (clang only);
#                            implies address, adds fuzzer coverage to the tree
set(OSTREL_SANITIZE "" CACHE STRING "sanitizer build: address (ASan + UBSan), thread (TSan) or empty")
set_property(CACHE OSTREL_SANITIZE PROPERTY STRINGS "" address thread)
option(OSTREL_FUZZ "build the libFuzzer targets of tests/fuzz (clang)" OFF)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options("SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/clang_libstdcxx.h")
endif()

if(OSTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OSTREL_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  if(OSTREL_SANITIZE STREQUAL "")
    set(OSTREL_SANITIZE address)
  elseif(NOT OSTREL_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "OSTREL_FUZZ runs with the address sanitizer only")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# UBSan's vptr check is left out: to verify an object's memory before reading
# its vtable the run-time opens a pipe, and under descriptor exhaustion (which
# the e2e suite provokes on purpose) that fails and every virtual call on a
# new dynamic type is reported as "invalid vptr".
if(OSTREL_SANITIZE STREQUAL "address")
  set(OSTREL_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined)
elseif(OSTREL_SANITIZE STREQUAL "thread")
  set(OSTREL_SANITIZE_FLAGS -fsanitize=thread)
elseif(NOT OSTREL_SANITIZE STREQUAL "" AND NOT OSTREL_SANITIZE STREQUAL "OFF")
  message(FATAL_ERROR "OSTREL_SANITIZE: unknown sanitizer '${OSTREL_SANITIZE}' (address, thread or empty)")
endif()
if(OSTREL_SANITIZE_FLAGS)
  add_compile_options(${OSTREL_SANITIZE_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${OSTREL_SANITIZE_FLAGS})
endif()
