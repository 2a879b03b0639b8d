#include "benches.h"

int main() {
  RunRunnerBench();
  return 0;
}
