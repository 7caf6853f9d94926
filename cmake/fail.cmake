# A test that stands for tests that could not be built: it fails, saying
# why (-DWHY=...), so that a run never passes on fewer tests than it has.
cmake_minimum_required(VERSION 3.25)
message(FATAL_ERROR "${WHY}")
