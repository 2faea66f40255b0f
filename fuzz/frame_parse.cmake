set(fuzz_libs vask_frame)
