// SPDX-License-Identifier: MIT
// The rows of tests/runs.txt, the runs that the unit and the e2e tests both
// check, read at run time from where the build names it (SDRAMTUNE_RUNS);
// the file's head tells its format. A row the reader cannot take stops the
// run with its line.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct run_row {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::uint16_t reg0;
    std::uint16_t reg1;
    std::string out;
    std::string err;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> stores; // in order
    std::uint32_t polls;
    std::string device;
};

// The rows of one kind (usage, words, show, write, failure), in file order.
std::vector<run_row> runs_of(const std::string &kind);

// The row's program and arguments as run() takes them, pointing into the row.
std::vector<const char *> argv_of(const run_row &row);

// What a failing test prints of its row.
inline void PrintTo(const run_row &row, std::ostream *out)
{
    *out << row.name;
}
