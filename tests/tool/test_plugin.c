/* A plug-in library for the loader tests. */
#define EXPORT __attribute__((visibility("default")))

EXPORT int zq_test_plugin_answer(void) { return 42; }
