rer_add_test(test_capture_hostile_names SOURCES hostile_names_test.cpp LIBS rer_app_model LABELS e2e slow
             PARTS first_server=HostileNamesTest/0.* rest=*-HostileNamesTest/0.* COST 30)
# A second program that holds a loopback of its own while the test's lists and clean-up run.
add_executable(loopback_holder loopback_holder.cpp)
target_link_libraries(loopback_holder PRIVATE rer_capture)
add_dependencies(test_capture_hostile_names loopback_holder)
add_dependencies(test_capture_hostile_names rer-record)
