// What the benchmarks share: running a program as a child, and counting
// the instructions of one run with callgrind.
#pragma once

#include <string>
#include <vector>

// Runs args (the program found through PATH) with the variables env added
// to this process's environment, standard output going nowhere and
// standard error to the file err (or nowhere). Returns the exit status, or
// -1 when it could not be started or did not exit.
int spawn(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
    const char *err = nullptr);

// The instructions of one run of args as callgrind counts them, with the
// variables env added; -1 when the run did not exit with the status want.
long long instructions(const std::vector<std::string> &args,
    const std::vector<std::string> &env = {}, int want = 0);
