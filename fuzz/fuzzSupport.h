#pragma once
// A check that stops the fuzz run with the condition that failed, so the input is kept as a finding.
#include <cstdio>
#include <cstdlib>


#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);    \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)
