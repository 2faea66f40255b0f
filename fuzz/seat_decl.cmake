set(fuzz_libs vask_shell)
