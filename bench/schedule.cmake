# Schedule delivery beside bare serialization, reply decoding beside a
# simdjson parse of the same bytes, and a standalone fetch of an unchanged
# schedule file beside reading the file alone.
add_executable(schedule_bench "${CMAKE_CURRENT_LIST_DIR}/schedule.cc")
target_link_libraries(schedule_bench PRIVATE ostrel::manager ostrel::session ostrel::transformer ostrel::service ostrel::standalone
                      ostrel::vorn simdjson::simdjson benchmark::benchmark fmt::fmt)
