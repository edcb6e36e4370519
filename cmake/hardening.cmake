# Hardened binaries, as Debian builds its packages (and hardening-check
# checks them): fortified C library calls, stack protection (and stack
# clash protection), control-flow protection where the compiler has it (the
# binary is marked only when every object linked is: Debian 12's C library
# start files are not), position independent executables, and a read-only relocation table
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
check_cxx_compiler_flag(-fcf-protection OSTREL_HAVE_CF_PROTECTION)
if(OSTREL_HAVE_CF_PROTECTION)
  add_compile_options(-fcf-protection)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
