# The fake feed server as a standalone library (zlib, OpenSSL and threads only, not the client
# library), and the demo feed server program built from it, with its HTTPS token service. The
# tests compile the same sources through tests/support.
add_library(vorn_fake_feed STATIC
  ${PROJECT_SOURCE_DIR}/tests/support/fake_wire.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/fake_key_agreement.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/fake_feed_server.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/demo_feed.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/demo_client_dir.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/otp_services.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/http_server.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/peer_stream.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/test_pki.cpp)
# include/ only for declarations the support headers name; nothing of the client library links.
target_include_directories(vorn_fake_feed PUBLIC ${PROJECT_SOURCE_DIR}/tests
                           PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(vorn_fake_feed PRIVATE -Wall -Wextra -Wno-unused-parameter
                       ${VORN_THREAD_SAFETY_FLAGS})
target_link_libraries(vorn_fake_feed PUBLIC OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)

add_executable(vorn_demo_feed_server ${PROJECT_SOURCE_DIR}/tests/support/demo/demo_feed_server_main.cpp)
target_compile_options(vorn_demo_feed_server PRIVATE -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(vorn_demo_feed_server PRIVATE vorn_fake_feed)
if(VORN_INSTALL_DEMO)
  install(TARGETS vorn_demo_feed_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
