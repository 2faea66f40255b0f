set(fuzz_libs vask_covenant)
