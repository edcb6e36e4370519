// The program's version line.
#pragma once

inline constexpr const char* kVersion = "1.2.2";

// Writes the bare line "ostrel version 1.2.2" to standard output.
void printVersion();
