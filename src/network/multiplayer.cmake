# The engine-independent multiplayer session: the connect worker over the
# hosted session and both transports, the room's peers and the peer packets.
find_package(Threads REQUIRED)
add_library(zeq_multiplayer STATIC
  multiplayer_connect_worker.cpp
  multiplayer_session.cpp
  slot_metadata_match.cpp)
target_include_directories(zeq_multiplayer PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zeq_multiplayer PUBLIC zeq_network zeq_hostbridge Threads::Threads)
zeq_strict_warnings(zeq_multiplayer)
