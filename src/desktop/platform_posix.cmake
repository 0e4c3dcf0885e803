target_sources(zeq_desktop PRIVATE posix_random.cpp)
