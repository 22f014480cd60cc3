kiv_fuzz(worker_names SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/worker_names_fuzz.cpp DEPS kiv_workers)
