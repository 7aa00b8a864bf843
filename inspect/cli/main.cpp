/*
 * Hands the arguments after the program's name to run() and returns its status.
 */
#include <iostream>

#include "inspect_cli.h"

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return kdx::inspect::cli::run(args, std::cout, std::cerr);
}
