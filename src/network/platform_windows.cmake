target_sources(zeq_network PRIVATE windows_socket.cpp)
target_link_libraries(zeq_network PUBLIC ws2_32)
