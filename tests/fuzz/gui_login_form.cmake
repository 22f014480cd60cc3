kiv_fuzz(gui_login_form SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gui_login_form_fuzz.cpp DEPS kiv_gui)
