# Hardened binaries, as Debian builds its packages (and hardening-check
# checks them): fortified C library calls, stack protection (and stack
# clash protection), control-flow protection where the compiler has it (see
# below), position independent executables, and a read-only relocation table
# resolved at load time (RELRO with BIND_NOW). Not for the sanitizer builds, whose
# run-time replaces the fortified calls and checks memory itself.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(OSTREL_SANITIZE STREQUAL "" OR OSTREL_SANITIZE STREQUAL "OFF")
  if(NOT OSTREL_FUZZ)
    # Fortification needs optimisation; RelWithDebInfo and Release have it.
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
endif()
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fcf-protection=full OSTREL_HAVE_CF_PROTECTION)
if(OSTREL_HAVE_CF_PROTECTION)
  # Indirect branch tracking and shadow stack: every function we compile
  # starts with ENDBR64 and every object is marked IBT and SHSTK. The linker
  # marks a program only when all of its objects are; Debian 12's C library
  # is built without CET (its start files crti.o and Scrt1.o carry no mark,
  # and crti.o's _init, which the loader calls indirectly, has no ENDBR64),
  # so the programs stay unmarked there. Forcing the mark (-z ibt -z shstk)
  # would claim what _init does not keep; the package test checks our own
  # code instead (README, Hardening).
  add_compile_options(-fcf-protection=full)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
