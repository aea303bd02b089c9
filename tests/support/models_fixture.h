// An installation for the models database readers, in a temporary
// directory: a configuration directory for ETC holding the file that
// the readers open, "<etc>\zorap.conf" (the backslash is part of the
// name here, as the readers build it), whose "[dirs]" home names an
// installation directory with data/models/models.dat,
// data/models/unreleased/unreleased.dat and include files beside them.
//
//   ModelsFixture fx;
//   fx.models("[Alpha_9]\nsupport-type=2\n");
//   fx.include("labels.inc", "[common]\nio-mode=2\n");
//   ProcessOptions opt;
//   opt.set_env = {"ETC=" + fx.etc()};     // for a child process, or
//   EtcGuard etc(fx.etc());                // in-process
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "process.h"

class ModelsFixture {
public:
	// Writes "[dirs]\nhome=<home>\n" as the configuration file.
	ModelsFixture() { conf("[dirs]\nhome=" + home() + "\n"); }

	// Value for ETC: the configuration directory.
	std::string etc() const { return dir_.path() + "/etc"; }
	// The file the readers open: ETC, one backslash, "zorap.conf".
	std::string conf_path() const { return etc() + "\\zorap.conf"; }
	// The installation directory.
	std::string home() const { return dir_.path() + "/install"; }
	std::string models_dir() const { return home() + "/data/models"; }
	std::string models_path() const { return models_dir() + "/models.dat"; }
	std::string unreleased_dir() const { return models_dir() + "/unreleased"; }
	std::string unreleased_path() const { return unreleased_dir() + "/unreleased.dat"; }

	// Each writer replaces the file and returns its path.
	std::string conf(const std::string &content) const
	{
		return dir_.write("etc\\zorap.conf", content);
	}
	std::string models(const std::string &content) const
	{
		return dir_.write("install/data/models/models.dat", content);
	}
	std::string unreleased(const std::string &content) const
	{
		return dir_.write("install/data/models/unreleased/unreleased.dat", content);
	}
	// An include file named relative to models.dat's directory.
	std::string include(const std::string &name, const std::string &content) const
	{
		return dir_.write("install/data/models/" + name, content);
	}
	// An include file named relative to unreleased.dat's directory.
	std::string unreleased_include(const std::string &name, const std::string &content) const
	{
		return dir_.write("install/data/models/unreleased/" + name, content);
	}
	// Removes the configuration file (the readers cannot open it then).
	void remove_conf() const { std::filesystem::remove(conf_path()); }

	const TempDir &dir() const { return dir_; }

private:
	TempDir dir_;
};

// Sets ETC for a scope and restores what was there.
class EtcGuard {
public:
	explicit EtcGuard(const std::optional<std::string> &value)
	{
		if (const char *old = getenv("ETC"))
			old_ = old;
		if (value)
			setenv("ETC", value->c_str(), 1);
		else
			unsetenv("ETC");
	}
	~EtcGuard()
	{
		if (old_)
			setenv("ETC", old_->c_str(), 1);
		else
			unsetenv("ETC");
	}
	EtcGuard(const EtcGuard &) = delete;
	EtcGuard &operator=(const EtcGuard &) = delete;

private:
	std::optional<std::string> old_;
};
