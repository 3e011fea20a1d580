// SPDX-License-Identifier: MIT
#pragma once

// The whole tool, once: returns the exit status (1 when the register window
// cannot be mapped, else 0). --help and --version print without opening the
// device; --show reads and scans as always but writes nothing.
int run(int argc, char *const argv[]);
