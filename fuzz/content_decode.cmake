set(fuzz_libs vask_content)
