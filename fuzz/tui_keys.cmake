set(fuzz_libs vask_tui)
