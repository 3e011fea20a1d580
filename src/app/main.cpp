// SPDX-License-Identifier: MIT
#include "app/flow.h"

int main(int argc, char *argv[])
{
    // The STATUS_ value from run becomes the process's exit status unchanged.
    return run(argc, argv);
}
