// tarnwheel-tail: subscribes to a tarnwheel-server stream and prints every event as one line
// of JSON, decompressing compressed messages with the dictionary built into the program.
#include "tools/tail/command_line.hpp"
#include "tools/tail/tail_client.hpp"

#include <cstdio>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    using namespace tarnwheel::tail;

    auto parsed = parse_command_line(argc, argv, std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    try {
        return run_tail(std::get<TailOptions>(parsed));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwheel-tail: %s\n", e.what());
        return exit_failure;
    }
}
