add_executable(schedule_bench "${CMAKE_CURRENT_LIST_DIR}/schedule.cc")
target_link_libraries(schedule_bench PRIVATE ostrel::manager ostrel::session ostrel::transformer benchmark::benchmark)
