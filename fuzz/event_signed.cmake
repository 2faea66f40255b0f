set(fuzz_libs vask_event)
