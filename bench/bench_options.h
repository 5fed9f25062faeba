// The benchmarks' command line: "--name N" options with positive numbers,
// and --help. A bad option or value prints the usage and exits with 2.
#ifndef TERNIX_BENCH_BENCH_OPTIONS_H
#define TERNIX_BENCH_BENCH_OPTIONS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

struct BenchOption {
  const char* name;  // "--pairs"
  long* value;       // keeps its default unless given
  const char* help;  // "malloc+free pairs per thread"
};

inline void print_bench_usage(FILE* out, const char* program, const char* what,
                              std::initializer_list<BenchOption> options) {
  fprintf(out, "%s\nusage: %s", what, program);
  for (const BenchOption& o : options) fprintf(out, " [%s N]", o.name);
  fprintf(out, "\n");
  for (const BenchOption& o : options) fprintf(out, "  %-10s N  %s (default %ld)\n", o.name, o.help, *o.value);
}

inline void parse_bench_options(int argc, char** argv, const char* what, std::initializer_list<BenchOption> options) {
  for (int i = 1; i < argc; i += 2) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      print_bench_usage(stdout, argv[0], what, options);
      exit(0);
    }
    const BenchOption* option = nullptr;
    for (const BenchOption& o : options) {
      if (strcmp(argv[i], o.name) == 0) option = &o;
    }
    char* end = nullptr;
    long value = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : 0;
    if (option == nullptr || i + 1 >= argc || *argv[i + 1] == '\0' || *end != '\0' || value <= 0) {
      fprintf(stderr, "%s: %s needs a positive number or is not an option\n", argv[0], argv[i]);
      print_bench_usage(stderr, argv[0], what, options);
      exit(2);
    }
    *option->value = value;
  }
}

#endif  // TERNIX_BENCH_BENCH_OPTIONS_H
