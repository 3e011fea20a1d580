// SPDX-License-Identifier: MIT
#pragma once

// Runs the whole tool once and returns the exit status (the STATUS_ values
// of app/output.h). --help and --version print without opening the device;
// --show reads and scans as always but writes nothing.
int run(int argc, char *const argv[]);
