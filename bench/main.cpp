#include "benches.h"

int main() {
  RunRunnerBench();
  RunPolicyBench();
  return 0;
}
