// The power-on check of the device open over a device ID from the input,
// held as the device record holds it (up to DEVICE_ID_SIZE bytes, with or
// without a terminating NUL inside the record).
#include <cstring>

#include "fuzz_support.h"
#include "musb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size <= (size_t)DEVICE_ID_SIZE) {
		// A shorter ID: the text and its NUL, nothing after.
		fuzz::c_text id(data, size);
		(void)device_id_says_off(id.get());
	} else {
		// A full record: DEVICE_ID_SIZE bytes, none of them need be NUL.
		std::unique_ptr<char[]> id(new char[DEVICE_ID_SIZE]);
		memcpy(id.get(), data, DEVICE_ID_SIZE);
		(void)device_id_says_off(id.get());
	}
	return 0;
}
