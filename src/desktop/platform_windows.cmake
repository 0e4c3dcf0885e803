target_sources(zeq_desktop PRIVATE windows_random.cpp)
target_link_libraries(zeq_desktop PUBLIC bcrypt)
