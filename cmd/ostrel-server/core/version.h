// The program's version line.
#pragma once

// From the top-level VERSION file (cmake/version.cmake), compiled into
// version.cpp alone: a version change rebuilds that one file.
extern const char* const kVersion;

// Writes the bare line "ostrel version " and kVersion to standard output.
void printVersion();
