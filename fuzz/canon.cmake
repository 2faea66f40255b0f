set(fuzz_libs vask_canon)
