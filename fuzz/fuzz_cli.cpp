// The command line from an untrusted caller: the input is split at each newline into argument
// words (so a word may hold spaces, and two newlines in a row give an empty word), then both the
// boot parse and the full parse run over them, as at start-up. A usage rejection (exit code 2) or
// help (exit code 0) is an expected outcome; anything else that escapes is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cli.h"

namespace {

// Each result has either a value or an exit; an exit is 0 (help) or 2 (rejection) and says why.
template <class T>
void check(const ovr::ParseResult<T>& r) {
    if (r.value.has_value() == r.exit.has_value()) std::abort();
    if (r.exit) {
        if (r.exit->exit_code != 0 && r.exit->exit_code != 2) std::abort();
        if (r.exit->exit_code == 2 && r.exit->err.empty()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            args.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (!word.empty()) args.push_back(word);

    const auto boot = ovr::parse_boot_args(args);
    check(boot);
    const auto full = ovr::parse_command_line(args, boot.value ? boot.value->log : "");
    check(full);
    return 0;
}
