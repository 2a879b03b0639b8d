#pragma once

// One function per benchmark; main.cpp runs them in turn. Each prints its own figures.
void RunRunnerBench();
void RunPolicyBench();
void RunCallerBench();
void RunLoadBench();
