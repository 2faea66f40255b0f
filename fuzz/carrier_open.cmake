set(fuzz_libs vask_carrier)
