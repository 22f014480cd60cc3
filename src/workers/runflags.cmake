# The option vocabulary of `run` and `update` and its screen; the client links it without the
# rest of supervision.
kiv_module(kiv_runflags
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runflags.cpp
  DEPS kiv_global kiv_text)
