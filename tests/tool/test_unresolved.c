/* A library with an undefined symbol: immediate binding refuses it. */
#define EXPORT __attribute__((visibility("default")))

int zq_missing_function(void);

EXPORT int zq_test_unresolved_answer(void) { return zq_missing_function(); }
