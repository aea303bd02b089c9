# The USB transport over fakeusb. The suites start threads (a bulk write
# runs in one of its own), so they also run under ThreadSanitizer.
set(USB_TRANSPORT_LIBS zqmux_static fakeusb zqutils Threads::Threads)
zq_add_gtest(transport_device_tests
  SOURCES transport_device_test.cpp
  LIBS ${USB_TRANSPORT_LIBS}
  PROPERTIES LABELS threads)
zq_add_gtest(transport_io_tests
  SOURCES transport_io_test.cpp
  LIBS ${USB_TRANSPORT_LIBS}
  PROPERTIES LABELS threads)
zq_add_gtest(transport_fakeusb_tests
  SOURCES transport_fakeusb_test.cpp
  LIBS fakeusb Threads::Threads
  PROPERTIES LABELS threads)
zq_add_gtest(transport_close_tests
  SOURCES transport_close_test.cpp
  LIBS ${USB_TRANSPORT_LIBS}
  PROPERTIES LABELS threads)
