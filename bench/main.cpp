/*
 * Runs the benchmarks in sequence within one process.
 */
#include "benches.h"

int main() {
  RunRunnerBench();
  RunPolicyBench();
  RunCallerBench();
  RunLoadBench();
  // Reached even when benchmarks were skipped.
  return 0;
}
