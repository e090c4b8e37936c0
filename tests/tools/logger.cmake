# Its long cases (a 50 s take, a wait for the next minute) run side by side.
rer_add_test(test_tools_logger SOURCES logger_test.cpp LIBS rer_app_model LABELS e2e slow
             PARTS split=*SplitTake* schedule=*Scheduled* rest=*-*SplitTake*:*Scheduled* COST 50)
add_dependencies(test_tools_logger rer-record)
rer_add_test(test_tools_logger_options SOURCES logger_options_test.cpp LIBS rer_app_model LABELS unit)
add_dependencies(test_tools_logger_options rer-record)
