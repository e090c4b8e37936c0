# The sound level meter's conformance table in README.md, computed from the meter. To write it
# afresh: RER_WRITE_CONFORMANCE=1 build-test/normal/tests/dsp/slm_conformance_test
rer_add_test(slm_conformance_test SOURCES slm_conformance_test.cpp LIBS rer_dsp)
