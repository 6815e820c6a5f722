// Adapter benchmarks: placeholder until implemented.
