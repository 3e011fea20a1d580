// SPDX-License-Identifier: MIT
#include "runs.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "expected.h"

namespace {

// Splits at whitespace, so runs of blanks collapse and an empty text gives an empty list. A word
// taken from the runs file can therefore never be empty or hold a space.
std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> found;
    for (std::string word; in >> word;) {
        found.push_back(word);
    }
    return found;
}

// A field's terms joined by " + ", each a text of tests/expected.
std::string text(const std::string &terms, const std::string &program, const std::string &where)
{
    std::string result;
    std::vector<std::string> term;
    // The added "+" closes the last term, so the loop below needs no second copy of its flush
    // code. Empty terms leave just that "+", and the result is an empty string.
    const std::vector<std::string> all = words(terms + " +");
    for (const std::string &word : all) {
        if (word != "+") {
            term.push_back(word);
            continue;
        }
        if (term.empty()) {
            continue;
        }
        // A reference into term, so it is good only until term.clear() at the end of this round.
        const std::string &name = term[0];
        fills fill;
        // The words after a show- name go in pairs: "show-x A 1 B 2" calls shown("x", {{A, 1}, {B,
        // 2}}). The loop bound keeps term[i + 1] inside the term.
        if (name.rfind("show-", 0) == 0) {
            for (std::size_t i = 1; i + 1 < term.size(); i += 2) {
                fill.emplace_back(term[i], term[i + 1]);
            }
            result += shown(name.substr(5), fill);
        } else {
            for (std::size_t i = 1; i < term.size(); ++i) {
                // Splits at the first "=", so the value may hold more of them: "A=b=c" gives A and
                // "b=c".
                const std::size_t eq = term[i].find('=');
                if (eq == std::string::npos) {
                    stop(where, "'" + term[i] + "' is not KEY=VALUE");
                }
                fill.emplace_back(term[i].substr(0, eq), term[i].substr(eq + 1));
            }
            // The row's own program fills the usage text, so a row does not repeat it.
            if (name == "usage") {
                fill.emplace_back("PROGRAM", program);
            }
            if (name == "version") {
                fill.emplace_back("VERSION", SDRAMTUNE_VERSION);
            }
            result += expected(name, fill);
        }
        term.clear();
    }
    return result;
}

std::uint16_t number16(const std::string &digits, int base, const std::string &where)
{
    char *end = nullptr;
    const unsigned long value = std::strtoul(digits.c_str(), &end, base);
    // Empty digits need their own check, as strtoul would give 0 with end at the terminator. A
    // number too big for unsigned long comes back as ULONG_MAX and fails the range check before
    // the cast could cut it down.
    if (digits.empty() || *end != '\0' || value > 0xFFFF) {
        stop(where, "'" + digits + "' is not a 16-bit number in base " + std::to_string(base));
    }
    return static_cast<std::uint16_t>(value);
}

// The blanks at both ends matter: a key is looked up as " key ", so "arg" does not match inside
// "args" and an empty key matches nothing.
const std::string FIELDS = " program args seed out err stores polls device ";

struct raw_row {
    std::string kind;
    std::string name;
    // Path and line of the row's head, kept because runs_of parses the fields long after the line
    // was read.
    std::string where;
    std::map<std::string, std::string> fields;
};

std::vector<raw_row> read_rows()
{
    std::ifstream file(SDRAMTUNE_RUNS);
    if (!file) {
        stop(SDRAMTUNE_RUNS, "cannot be read");
    }
    std::vector<raw_row> rows;
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        const std::string where = std::string(SDRAMTUNE_RUNS) + ":" + std::to_string(++number);
        // The first test also catches an empty line, which makes line[0] meaningful in the tests
        // after it. A "#" counts as a comment in the first column only.
        if (line.find_first_not_of(' ') == std::string::npos || line[0] == '#') {
            continue;
        }
        if (line[0] != ' ') {
            const std::vector<std::string> head = words(line);
            if (head.size() != 2) {
                stop(where, "a row starts with KIND NAME");
            }
            rows.push_back({head[0], head[1], where, {}});
            continue;
        }
        const std::size_t start = line.find_first_not_of(' ');
        // The first ": " ends the key, so a value may hold others. Without one the key stays empty
        // and the line is refused below.
        const std::size_t colon = line.find(": ", start);
        const std::string key = colon == std::string::npos ? "" : line.substr(start, colon - start);
        // The order of these tests matters: rows.back() needs a row, and colon + 2 is a real
        // position only once the key is known to be a field. emplace reports false for a key the
        // row already has, so a repeated field stops too.
        if (rows.empty() || FIELDS.find(" " + key + " ") == std::string::npos ||
            !rows.back().fields.emplace(key, line.substr(colon + 2)).second) {
            stop(where, "'" + key + "' is not a field of this row");
        }
    }
    return rows;
}

} // namespace

std::vector<run_row> runs_of(const std::string &kind)
{
    // Read on the first call and shared by later ones, whatever their kind.
    static const std::vector<raw_row> all = read_rows();
    std::vector<run_row> rows;
    for (const raw_row &raw : all) {
        if (raw.kind != kind) {
            continue;
        }
        auto field = [&raw](const std::string &key, const std::string &otherwise) {
            const auto found = raw.fields.find(key);
            return found == raw.fields.end() ? otherwise : found->second;
        };
        run_row row;
        row.name = raw.name;
        // Set before out and err, which pass it on to text().
        row.program = field("program", "sdramtune");
        row.args = words(field("args", ""));
        const std::vector<std::string> seed = words(field("seed", "1234 7567"));
        if (seed.size() != 2) {
            stop(raw.where, "a seed is two registers");
        }
        row.reg0 = number16(seed[0], 16, raw.where);
        row.reg1 = number16(seed[1], 16, raw.where);
        row.out = text(field("out", ""), row.program, raw.where);
        row.err = text(field("err", ""), row.program, raw.where);
        // Both sides are hexadecimal: "3802=1234" becomes {0x3802, 0x1234}. The file's order is
        // kept.
        for (const std::string &store : words(field("stores", ""))) {
            const std::size_t eq = store.find('=');
            if (eq == std::string::npos) {
                stop(raw.where, "'" + store + "' is not OFFSET=VALUE");
            }
            row.stores.emplace_back(number16(store.substr(0, eq), 16, raw.where),
                                    number16(store.substr(eq + 1), 16, raw.where));
        }
        // Decimal, unlike the seed and the stores.
        row.polls = number16(field("polls", "1"), 10, raw.where);
        row.device = field("device", "");
        rows.push_back(std::move(row));
    }
    // An empty list could let a test over these rows pass without checking anything.
    if (rows.empty()) {
        stop(SDRAMTUNE_RUNS, "has no row of the kind " + kind);
    }
    return rows;
}

// The pointers stay good only while the row lives and its strings are unchanged, so don't pass a
// temporary row and keep the result. The list has no closing null; its size is the argument count.
std::vector<const char *> argv_of(const run_row &row)
{
    std::vector<const char *> argv{row.program.c_str()};
    for (const std::string &arg : row.args) {
        argv.push_back(arg.c_str());
    }
    return argv;
}
