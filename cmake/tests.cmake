vask_test(base vask_base)
# A format whose verbs and arguments disagree does not compile: each case of
# tests/base/misuse/format.cpp is compiled alone and must be refused with the checker's word
# for its fault; the case without a fault must compile.
foreach(misuse
    "fewer=aVerbHasNoArgument" "more=anArgumentHasNoVerb" "verb=unknownVerb"
    "kind=theVerbDoesNotFitItsArgument" "runtime=not a constant expression|is not a constant"
    "none=")
  string(REPLACE "=" ";" misuse "${misuse}")
  list(GET misuse 0 case)
  list(LENGTH misuse n)
  set(want "")
  if(n GREATER 1)
    list(GET misuse 1 want)
  endif()
  add_test(NAME format_misuse_${case}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++23 -fsyntax-only -I${CMAKE_CURRENT_SOURCE_DIR}/src
      -DVASK_MISUSE_${case} ${CMAKE_CURRENT_SOURCE_DIR}/tests/base/misuse/format.cpp)
  if(want)
    set_tests_properties(format_misuse_${case} PROPERTIES PASS_REGULAR_EXPRESSION "${want}")
  endif()
endforeach()
vask_test(crypto vask_crypto)
vask_test(frame vask_frame)
vask_test(canon vask_canon)
vask_test(content vask_content)
vask_test(size vask_size)
vask_test(event vask_event vask_oracle)
vask_test(oracle vask_oracle)
vask_test(ledger vask_ledger vask_oracle)
vask_test(carrier vask_carrier)
vask_test(working vask_working)
vask_test(tui vask_tui)
vask_test(shell vask_shell)
vask_test(e2e vask_base vask_carrier vask_event)
if(TARGET vask_e2e_test)
  add_dependencies(vask_e2e_test vask-shell)
endif()
vask_test(covenant vask_covenant)
vask_test(bundle vask_bundle)
vask_test(soak vask_shell)
if(TARGET vask_soak_test)
  add_dependencies(vask_soak_test vask-shell)
endif()
