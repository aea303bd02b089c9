// The models database reader, fed as files: a models file and the labels
// file it may include, a model name to look for and the size of the
// section buffer, all from the input. Include names stay inside the
// scratch directory ('/' is read as '_'), so only these files are read.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::input in(data, size);
	std::string model = in.until(0);
	int out_size = in.u16() % 5000;
	std::vector<uint8_t> models = in.counted(true);
	std::vector<uint8_t> labels = in.rest();
	std::replace(models.begin(), models.end(), (uint8_t)'/', (uint8_t)'_');
	std::string path = fuzz::write_file("models.dat", models);
	fuzz::write_file("labels.dat", labels);

	fuzz::c_text name(model);
	fuzz::out_buffer out(out_size);
	int len = -1;
	if (model_scan_file(path.c_str(), name.get(), out.get(), out_size, &len)) {
		if (len < 0 || (out_size > 0 && len >= out_size))
			__builtin_trap();
		model_attributes a{};
		model_parse_attributes(out.get(), len, &a);
	}
	model_free_labels();

	// The key=value splitter over the file's bytes as they are (no NUL).
	if (!models.empty()) {
		std::unique_ptr<char[]> text(new char[models.size()]);
		memcpy(text.get(), models.data(), models.size());
		fuzz::out_buffer key(257), value(257);
		const char *tail = nullptr;
		int consumed = model_split_key_value(text.get(), (int)models.size(), key.get(),
						     value.get(), &tail);
		if (consumed <= 0 || consumed > (int)models.size() || tail != text.get() + consumed)
			__builtin_trap();
		model_attributes a{};
		model_parse_attributes(text.get(), (int)models.size(), &a);
	}
	return 0;
}
