#pragma once

// The whole tool, once: returns the exit status (1 when the register window
// cannot be mapped, else 0).
int run(int argc, char *const argv[]);
