/*
 * fakeusb_preload: loads the scenario named by FAKEUSB_SCENARIO before
 * the program's main runs. A scenario that cannot be read ends the
 * program at once, so a test never runs against an empty bus by mistake.
 * Without FAKEUSB_SCENARIO the bus is empty.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakeusb.h"

namespace {

__attribute__((constructor)) void fakeusb_load_scenario()
{
	const char *path = getenv("FAKEUSB_SCENARIO");
	if (!path || !*path)
		return;
	std::string error;
	if (!fakeusb::load_scenario_file(path, &error)) {
		fprintf(stderr, "fakeusb: %s\n", error.c_str());
		_Exit(70);
	}
}

} // namespace
