// The ini-style lookup, fed as a file: the section, the key and the value
// buffer's size come first in the input, the file is the rest.
#include "fuzz_support.h"
#include "utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::input in(data, size);
	std::string section = in.until('\n');
	std::string key = in.until('\n');
	int value_size = in.u8() % 80;
	std::vector<uint8_t> file = in.rest();
	std::string path = fuzz::write_file("lookup.ini", file);

	fuzz::c_text s(section), k(key);
	fuzz::out_buffer value(value_size);
	memset(value.get(), 'x', value.size());
	if (lookup_ini_value(path.c_str(), s.get(), k.get(), value.get(), value_size) ==
		    UTILS_LOOKUP_OK &&
	    value_size > 0 && strnlen(value.get(), value_size) >= (size_t)value_size)
		__builtin_trap();
	return 0;
}
