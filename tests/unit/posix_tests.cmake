# The POSIX desktop transport and platform, against real sockets, files and processes.
find_package(Threads REQUIRED)
zeq_unit_test(posix_desktop_test
  posix_socket_transport_test.cpp
  posix_desktop_platform_test.cpp)
target_link_libraries(posix_desktop_test PRIVATE zeq_desktop zeq_platform_server Threads::Threads)
