// SPDX-License-Identifier: MIT
#include "expected.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

// Aborts instead of failing a test because expected() also runs in initializers of namespace-scope
// constants, before any test has started.
void stop(const std::string &where, const std::string &why)
{
    std::fprintf(stderr, "%s: %s\n", where.c_str(), why.c_str());
    std::abort();
}

std::string expected(const std::string &name, const fills &fill)
{
    const std::string path = std::string(SDRAMTUNE_EXPECTED_DIR) + "/" + name;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        stop(path, "cannot be read");
    }
    std::ostringstream raw;
    raw << file.rdbuf();
    std::string text = raw.str();
    for (const auto &[key, value] : fill) {
        const std::string placeholder = "@" + key + "@";
        std::size_t at = text.find(placeholder);
        if (at == std::string::npos) {
            stop(path, "has no placeholder " + placeholder);
        }
        // The search resumes behind the inserted value, so a value holding its own placeholder
        // cannot loop forever.
        for (; at != std::string::npos; at = text.find(placeholder, at + value.size())) {
            text.replace(at, placeholder.size(), value);
        }
    }
    std::smatch left;
    // Sees only keys made of capital letters; one with a digit or a small letter would pass
    // unnoticed.
    if (std::regex_search(text, left, std::regex("@[A-Z]+@"))) {
        stop(path, left.str() + " left unfilled");
    }
    return text;
}

std::string shown(const std::string &registers, const fills &values)
{
    std::string line = expected("show-" + registers);
    line.pop_back(); // the newline, put back at the end
    std::string clock;
    for (const auto &[option, value] : values) {
        // Kept aside so that it lands at the end wherever it stands in `values`; of two, the last
        // wins.
        if (option == "--cpuclk") {
            clock = " --cpuclk " + value;
            continue;
        }
        const std::size_t at = line.find(option + " ");
        if (at == std::string::npos) {
            stop("show-" + registers, "has no " + option);
        }
        const std::size_t start = at + option.size() + 1;
        // For "--trcd 3 " the value starts 7 characters after `at` and runs to the next space. For
        // the last option find gives npos, and replace stops at the end of the line.
        line.replace(start, line.find(' ', start) - start, value);
    }
    return line + clock + "\n";
}
