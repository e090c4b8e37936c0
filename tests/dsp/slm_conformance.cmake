# The sound level meter's conformance table in README.md, computed from the meter. To write it
# afresh: RER_WRITE_CONFORMANCE=1 build-test/normal/tests/dsp/test_dsp_slm_conformance
rer_add_test(test_dsp_slm_conformance SOURCES slm_conformance_test.cpp LIBS rer_dsp COST 14)
