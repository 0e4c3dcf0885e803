target_sources(zeq_desktop PRIVATE
  windows_text.cpp
  windows_named_pipe_transport.cpp
  windows_registry.cpp
  windows_desktop_locator.cpp
  windows_desktop_platform.cpp
  windows_outbox_file.cpp)
target_link_libraries(zeq_desktop PUBLIC shell32 advapi32)
