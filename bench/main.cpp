#include "benches.h"

int main() {
  RunRunnerBench();
  RunPolicyBench();
  RunCallerBench();
  return 0;
}
