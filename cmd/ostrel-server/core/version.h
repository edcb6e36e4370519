// The program's version line.
#pragma once

// OSTREL_VERSION comes from the top-level VERSION file (cmake/version.cmake).
inline constexpr const char* kVersion = OSTREL_VERSION;

// Writes the bare line "ostrel version " and kVersion to standard output.
void printVersion();
