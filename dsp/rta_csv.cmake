# The band table as CSV, shared by rer-analyze and the analyzer window's export.
target_sources(rer_dsp PRIVATE rta_csv.cpp)
