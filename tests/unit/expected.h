// SPDX-License-Identifier: MIT
// The expected texts of tests/expected, read at run time from the folder
// that the build names (SDRAMTUNE_EXPECTED_DIR); tests/expected/README
// tells what each holds.
#pragma once

#include <string>
#include <utility>
#include <vector>

using fills = std::vector<std::pair<std::string, std::string>>;

// Stops the run with "WHERE: WHY": test data that cannot be read.
[[noreturn]] void stop(const std::string &where, const std::string &why);

// tests/expected/NAME with each @KEY@ of `fill` replaced by its value. A
// missing file, a key it lacks or a placeholder left unfilled stops the run.
std::string expected(const std::string &name, const fills &fill = {});

// The --show line of tests/expected/show-REGISTERS, newline included, with
// the timings named in `values` ({"--trcd", "2"}) in their place and a
// --cpuclk among them appended.
std::string shown(const std::string &registers, const fills &values = {});
