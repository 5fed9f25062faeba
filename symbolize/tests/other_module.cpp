// Another module: what replaces the first on disk in the tests.
extern "C" __attribute__((visibility("default"))) int symtest_other(int x) { return x * 3 + 1; }
