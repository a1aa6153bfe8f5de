#pragma once

#include <cstdio>

// A broken promise stops the fuzzer here, with the line that says which.
#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "broken: %s (line %d)\n", #condition, __LINE__);                                      \
            __builtin_trap();                                                                                          \
        }                                                                                                              \
    } while (0)
