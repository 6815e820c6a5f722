// Volume benchmarks: placeholder until implemented.
