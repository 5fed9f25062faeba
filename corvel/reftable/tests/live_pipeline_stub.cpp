// The live pipeline's counters and event statistics, which corvel_verbose
// prints, for the unit tests only: libcorvel.so has the real ones (event
// intake and accounting).
#include "corvel/counters.h"
#include "corvel/thresholds.h"

corvel_counter __cb_malloc_success{12};
corvel_counter __cb_malloc_mr_reuse{3};
corvel_counter __cb_malloc_failure{1};
corvel_counter __cb_malloc_failure2{0};
corvel_counter __cb_malloc_failure3{0};
corvel_counter __cb_malloc_largesz{2};
corvel_counter __memref_consume{24};
corvel_counter __memspace_consume{12};
corvel_counter __stackref_consume{36};
corvel_counter __cb_free_failure{0};

std::ostringstream& malloc_verbose(std::ostringstream& os) {
  os << "  alive counts: 9\n";
  return os;
}
