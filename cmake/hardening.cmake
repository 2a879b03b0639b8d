# Hardening of the Windows programs (MinGW-w64): a stack canary in every function with a local
# array or an address taken, checked string and memory calls where the size is known at compile
# time, and the PE flags that let Windows place the image at a random address (with 64-bit
# entropy) and refuse to run data as code. tests/resources/check_pe_hardening.sh reads them back
# from the shipped binaries. (Recent binutils set the three PE flags already; saying so keeps
# them set whatever the linker's defaults.)
if(WIN32)
  add_compile_options(-fstack-protector-strong)
  # At link time too: the driver then links the canary's check (libssp, statically with -static).
  add_link_options(-fstack-protector-strong)
  # Only with optimisation: the checks need the compiler's object sizes.
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
endif()
