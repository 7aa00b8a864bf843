// kordavex-fit: fits a line, plane, circle, sphere, cylinder or cone to the
// points of a measurement file.
#include <iostream>

#include "fit_cli.h"
#include "kordavex_version.h"

int main(int argc, char **argv) {
    std::ios::sync_with_stdio(false);
    return kdx::fitcli::run(std::vector<std::string>(argv + 1, argv + argc), std::cin, std::cout, std::cerr,
                            KORDAVEX_VERSION_STRING);
}
