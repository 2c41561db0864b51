# One event logged by the standalone store into a log of 100,000 events,
# beside the same into a log of 1,000.
add_executable(event_bench "${CMAKE_CURRENT_LIST_DIR}/event.cc")
target_link_libraries(event_bench PRIVATE ostrel::standalone ostrel::domain benchmark::benchmark fmt::fmt)
