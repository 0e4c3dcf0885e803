target_sources(zeq_network PRIVATE posix_socket.cpp)
