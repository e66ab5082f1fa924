// Configure-time check of the finance server origin, built and run by CMake
// (try_run) from the parser the shell itself runs at start, so that a build
// the shell would refuse to open never gets configured. Reads the origin
// from the file "origin.txt" in the working directory (CMake cannot hand
// every possible text over as one argument) and prints why it is unusable.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "config/origin.hpp"

int main()
{
    std::ifstream file("origin.txt", std::ios::binary);
    if (!file) {
        std::cout << "origin.txt is missing";
        return 2;
    }
    std::string origin{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (auto problem = tavro::financeOriginProblem(origin)) {
        std::cout << *problem;
        return 1;
    }
    return 0;
}
