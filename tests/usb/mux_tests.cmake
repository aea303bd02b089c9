# The multiplexing layers: the packet layers over a scripted raw link.
zq_add_gtest(mux_packet_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mux_script.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/mux_dot4_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/mux_mlc_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/mux_log_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/mux_send_test.cpp
  LIBS zqmux_packets zq_fake_transport zqmux_core zqlog Threads::Threads)

# End to end through the API over fakeusb and the simulated peripheral.
zq_add_gtest(mux_e2e_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mux_e2e_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/mux_timeout_test.cpp
  LIBS zqmux_static fakeusb zq_fake_peripheral Threads::Threads
  PROPERTIES LABELS threads)

# One multiplexed device under load from three threads.
zq_add_gtest(mux_thread_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mux_threads_test.cpp
  LIBS zqmux_static fakeusb zq_fake_peripheral Threads::Threads
  PROPERTIES LABELS threads)
