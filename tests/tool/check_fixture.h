// A configuration directory and an installation directory with a models
// file, for runs of "zq-locate -c".
#pragma once

#include <string>
#include <vector>

#include "process.h"

inline const char *labels_text();

class CheckFixture {
public:
	// conf: the text of zorap.conf; "@HOME@" in it becomes the installation
	// directory. models: the text of data/models/models.dat under it.
	CheckFixture(const std::string &models, const std::string &conf = "[dirs]\nhome=@HOME@\n")
	{
		home_ = dir_.path() + "/home";
		std::string text = conf;
		for (size_t p; (p = text.find("@HOME@")) != std::string::npos;)
			text.replace(p, 6, home_);
		// ETC's value, one backslash and the file name.
		etc_ = dir_.path() + "/etc";
		conf_path_ = dir_.write("etc\\zorap.conf", text);
		models_path_ = dir_.write("home/data/models/models.dat", models);
		dir_.write("home/data/models/labels.inc", labels_text());
	}

	std::vector<std::string> env(const std::string &model) const
	{
		return {"ETC=" + etc_, "zq_model=" + model};
	}
	const std::string &etc() const { return etc_; }
	const std::string &home() const { return home_; }
	const std::string &conf_path() const { return conf_path_; }
	const std::string &models_path() const { return models_path_; }
	const TempDir &dir() const { return dir_; }

private:
	TempDir dir_;
	std::string etc_, home_, conf_path_, models_path_;
};

// One model per row of the support matrix, and the edge values.
inline const char *kModels = R"(# models of the tests
%include labels.inc

[zq_printer]
support-type=2
plugin=0
fax-type=0

[zq_unsupported]
support-type=0
plugin=0
fax-type=0

[zq_plugin_required]
support-type=1
plugin=1
fax-type=0

[zq_plugin_optional]
support-type=1
plugin=2
fax-type=0

[zq_fax]
support-type=1
plugin=0
fax-type=1

[zq_fax_plugin_required]
support-type=1
plugin=1
fax-type=2

[zq_fax_plugin_optional]
support-type=1
plugin=2
fax-type=3

[zq_negative_support]
support-type=-1
plugin=3
fax-type=-1

[zq_trailing_text]
support-type=  2abc
plugin=2x
fax-type=1 fax

[zq_no_fax_key]
support-type=1
plugin=0

[zq_label_only]
support-type=1
plugin=0
%fax_block]

[pelorant_7731_mfp]
support-type=1
plugin=1
fax-type=1

[abcdefghijklmnopqrstuvwxyz012]
support-type=1
plugin=0
fax-type=1

[abcdefghijklmnopqrstuvwxyz0123]
support-type=1
plugin=0
fax-type=1

[_]
support-type=1
plugin=0
fax-type=4
)";

// The label file that models.dat includes: fax-type reaches zq_label_only
// only through it.
inline const char *labels_text()
{
	return "[fax_block]\nfax-type=1\n";
}
