target_sources(zeq_network PRIVATE posix_socket.cpp posix_large_buffer.cpp)
