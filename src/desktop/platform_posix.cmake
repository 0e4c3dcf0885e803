target_sources(zeq_desktop PRIVATE
  posix_socket_transport.cpp
  posix_detached_spawn.cpp
  posix_desktop_platform.cpp
  posix_outbox_file.cpp)
