# The multiplexing layers: the packet layers over a scripted raw link.
add_library(zq_mux_packets OBJECT
    ${PROJECT_SOURCE_DIR}/io/zqmux/dot4.cpp
    ${PROJECT_SOURCE_DIR}/io/zqmux/mlc.cpp)
target_link_libraries(zq_mux_packets PUBLIC zqmux_core)

zq_add_gtest(mux_packet_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mux_script.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/mux_dot4_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/mux_mlc_test.cpp
  LIBS zq_mux_packets zq_fake_transport zqmux_core zqlog Threads::Threads)

# End to end through the API over fakeusb and the simulated peripheral.
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/fakeusb/peripheral/CMakeLists.txt AND
   EXISTS ${PROJECT_SOURCE_DIR}/tests/fakeusb/fakeusb_io.h)
  zq_add_gtest(mux_e2e_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mux_e2e_test.cpp
    LIBS zqmux_static fakeusb zq_fake_peripheral Threads::Threads
    PROPERTIES LABELS threads)
endif()
