// The configuration file readers, fed as $ETC\zorap.conf: the utilities'
// lookup and the models reader's search for the installation directory.
// That search is file-local to the models reader, so its file is compiled
// in here.
#include "model.cpp"

#include "fuzz_support.h"
#include "utils.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	setenv("ETC", (fuzz::scratch_dir() + "/etc").c_str(), 1);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::input in(data, size);
	std::string section = in.until('\n');
	std::string key = in.until('\n');
	int value_size = in.u8() % 80;
	fuzz::write_file("etc\\zorap.conf", in.rest());

	fuzz::c_text s(section), k(key);
	fuzz::out_buffer value(value_size);
	memset(value.get(), 'x', value.size());
	if (lookup_conf_value(s.get(), k.get(), value.get(), value_size) == UTILS_LOOKUP_OK &&
	    value_size > 0 && strnlen(value.get(), value_size) >= (size_t)value_size)
		__builtin_trap();

	model_home_dir[0] = 0;
	read_home_dir();
	if (strnlen(model_home_dir, sizeof(model_home_dir)) >= sizeof(model_home_dir))
		__builtin_trap();
	return 0;
}
