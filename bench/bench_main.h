// The common entry point of the Google Benchmark programs: strips our own
// --quick flag (a few iterations, for the CTest run) and runs what
// registerAll registered.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

inline int runBenchmarks(int argc, char** argv, bool& quick, void (*registerAll)())
{
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    registerAll();
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
