set(fuzz_libs vask_size)
