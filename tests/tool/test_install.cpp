// "cmake --install" into a prefix of the test's own: the tool, the shared
// library with its soname, the header, the pkg-config file and the man
// page, each usable from where it lands.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;

// Runs script through the shell without the caller's LD_LIBRARY_PATH, LD_PRELOAD or
// PKG_CONFIG_PATH, so that a setting on the machine cannot decide which library is found. Callers
// that pass one of these names in env count on set_env winning over unset_env.
ProcessResult sh(const std::string &script, std::vector<std::string> env = {})
{
	ProcessOptions o;
	o.set_env = std::move(env);
	o.unset_env = {"LD_LIBRARY_PATH", "LD_PRELOAD", "PKG_CONFIG_PATH"};
	o.timeout_sec = 120;
	return run_process({"/bin/sh", "-c", script}, o);
}

// One install per run: the install writes its manifest into the build
// tree, so parallel installs of one tree would race.
// The run path of a binary, as readelf shows it; "-" when it has none.
std::string runpath(const std::string &binary)
{
	auto r = sh("readelf -d '" + binary + "'");
	auto at = r.out.find("Library runpath: [");
	if (at == std::string::npos)
		return "-";
	// Steps past the opening bracket: "Library runpath: [/a:/b]" gives "/a:/b". A run path that is
	// present but empty gives "", which stays distinct from "-".
	at += strlen("Library runpath: [");
	return r.out.substr(at, r.out.find(']', at) - at);
}

// No empty entry, which the loader would take for the current directory.
bool runpath_has_empty_entry(const std::string &rp)
{
	// An empty string is itself one empty entry. ":/a", "/a:" and "/a::/b" hold one at the front,
	// at the back and in the middle.
	return rp.empty() || rp.front() == ':' || rp.back() == ':' ||
	       rp.find("::") != std::string::npos;
}

TEST(RunPath, BuildTreeToolSearchesNoCurrentDirectory)
{
	std::string rp = runpath(kTool);
	EXPECT_TRUE(rp == "-" || !runpath_has_empty_entry(rp)) << rp;
}

// The constructor installs and the checks then look at the result under prefix_, so call them only
// when ok() is true.
class Install {
public:
	Install()
	{
		prefix_ = dir_.path() + "/prefix";
		auto r = run_process({ZQ_CMAKE, "--install", ZQ_BINARY_DIR, "--prefix", prefix_});
		ok_ = r.status == 0;
		// EXPECT, because an ASSERT returns from its function and does not compile in a
		// constructor; the test asks ok() instead.
		EXPECT_TRUE(ok_) << r.out << r.err;
	}
	bool ok() const { return ok_; }
	std::string at(const std::string &rel) const { return prefix_ + "/" + rel; }

	void files_where_expected();
	void tool_runs_from_the_prefix();
	void pkg_config_builds_a_program();
	void man_page_renders();

private:
	TempDir dir_;
	std::string prefix_;
	bool ok_ = false;
	const std::string lib_ = ZQ_LIBDIR;
	// For a build with the address sanitizer: its runtime need not come first among the loaded
	// libraries, and leaks do not change the exit status.
	const std::string asan_ = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";
};

void Install::files_where_expected()
{
	for (const std::string &rel : std::vector<std::string>{"bin/zq-locate", lib_ + "/libzqmux.so", lib_ + "/libzqmux.so.0",
				"include/zqmux/zqmux.h", lib_ + "/pkgconfig/zqmux.pc",
				std::string(ZQ_MANDIR) + "/man1/zq-locate.1"})
		EXPECT_TRUE(fs::exists(at(rel))) << rel;
	// Internal headers stay in the tree.
	EXPECT_FALSE(fs::exists(at("include/zqmux/zqmux_internal.h")));
	EXPECT_TRUE(fs::is_symlink(at(lib_ + "/libzqmux.so")));

	// readelf follows the symlink, so this reads the real library. The linker copies the soname
	// into a program as the name to load at run time.
	auto soname = sh("readelf -d '" + at(lib_ + "/libzqmux.so") + "'");
	ASSERT_EQ(soname.status, 0) << soname.err;
	EXPECT_NE(soname.out.find("Library soname: [libzqmux.so.0]"), std::string::npos)
		<< soname.out;
}

void Install::tool_runs_from_the_prefix()
{
	std::string rp = runpath(at("bin/zq-locate"));
	EXPECT_TRUE(rp == "-" || !runpath_has_empty_entry(rp)) << rp;
	auto needed = sh("readelf -d '" + at("bin/zq-locate") + "'");
	EXPECT_NE(needed.out.find("Shared library: [libzqmux.so.0]"), std::string::npos);
	EXPECT_EQ(needed.out.find(ZQ_BINARY_DIR), std::string::npos) << "build tree in RUNPATH";

	// Found through its own RUNPATH, not the build tree's library.
	auto ldd = sh("ldd '" + at("bin/zq-locate") + "'", {asan_});
	EXPECT_NE(ldd.out.find("libzqmux.so.0 => " + prefix_ + "/"), std::string::npos) << ldd.out;

	auto r = sh("'" + at("bin/zq-locate") + "' -h", {asan_});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, expected_usage());
}

void Install::pkg_config_builds_a_program()
{
	std::string pc = "PKG_CONFIG_PATH=" + at(lib_ + "/pkgconfig");
	auto version = sh("pkg-config --modversion zqmux", {pc});
	// A failing ASSERT leaves only this method; the test still goes on to the next check.
	ASSERT_EQ(version.status, 0) << version.err;
	EXPECT_EQ(version.out, std::string(ZQ_PROJECT_VERSION) + "\n");
	auto flags = sh("pkg-config --cflags --libs zqmux", {pc});
	ASSERT_EQ(flags.status, 0) << flags.err;
	EXPECT_NE(flags.out.find("-lzqmux"), std::string::npos) << flags.out;
	EXPECT_NE(flags.out.find("/include/zqmux"), std::string::npos) << flags.out;

	// C, not C++, and <zqmux.h> without a directory, so the flags must lead right into
	// include/zqmux. The program exits with 1 unless the call gives ZQMUX_ERR_INVALID_STATE.
	std::string src = dir_.write("prog.c", "#include <zqmux.h>\n#include <stdio.h>\n"
					       "int main(void) {\n"
					       "  zqmux_dstat_record ds;\n"
					       "  if (zqmux_dstat(0, &ds) != ZQMUX_ERR_INVALID_STATE) return 1;\n"
					       "  puts(\"linked\");\n  return 0;\n}\n");
	std::string prog = dir_.file("prog");
	auto cc = sh("cc -Wall -Werror -o '" + prog + "' '" + src +
			     "' $(pkg-config --cflags --libs zqmux)",
		     {pc});
	ASSERT_EQ(cc.status, 0) << cc.err;
	auto run = sh("'" + prog + "'", {"LD_LIBRARY_PATH=" + at(lib_), asan_});
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "linked\n");
}

void Install::man_page_renders()
{
	std::string page = at(std::string(ZQ_MANDIR) + "/man1/zq-locate.1");
	auto lint = sh("groff -man -Tutf8 -ww -z '" + page + "'");
	EXPECT_EQ(lint.status, 0);
	EXPECT_EQ(lint.err, "");
	auto text = sh("groff -man -Tascii -P-c -P-b -P-u '" + page + "'");
	ASSERT_EQ(text.status, 0) << text.err;
	for (const char *part : {"SYNOPSIS", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
				 "zq_model", "zorap.conf", "255", "libnotify.so.1", "SEE ALSO",
				 "direct URI"})
		EXPECT_NE(text.out.find(part), std::string::npos) << part;
}

TEST(Install, ToolLibraryHeaderPkgConfigManPage)
{
	Install inst;
	ASSERT_TRUE(inst.ok());
	{
		SCOPED_TRACE("files");
		inst.files_where_expected();
	}
	{
		SCOPED_TRACE("tool");
		inst.tool_runs_from_the_prefix();
	}
	{
		SCOPED_TRACE("pkg-config");
		inst.pkg_config_builds_a_program();
	}
	{
		SCOPED_TRACE("man page");
		inst.man_page_renders();
	}
}

// A user's build: tests and benchmarks off, and GoogleTest and Google
// Benchmark out of reach, as on a machine that has only the build
// dependencies. It configures, builds and installs the same files.
TEST(Install, WithoutTestToolsConfiguresBuildsAndInstalls)
{
	ProcessOptions slow;
	slow.timeout_sec = 300;
	TempDir dir;
	std::string build = dir.path() + "/build", prefix = dir.path() + "/prefix";
	auto configure = run_process({ZQ_CMAKE, "-S", ZQ_SOURCE_DIR, "-B", build, "-G", "Ninja",
				      "-DCMAKE_BUILD_TYPE=Release",
				      "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
				      "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON",
				      "-DCMAKE_INSTALL_PREFIX=" + prefix},
				     slow);
	ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
	EXPECT_EQ(configure.out.find("GTest"), std::string::npos) << configure.out;
	auto make = run_process({ZQ_CMAKE, "--build", build, "-j", "4"}, slow);
	ASSERT_EQ(make.status, 0) << make.out << make.err;
	EXPECT_FALSE(fs::exists(build + "/tests")) << "tests built without being asked for";
	auto install = run_process({ZQ_CMAKE, "--install", build}, slow);
	ASSERT_EQ(install.status, 0) << install.out << install.err;
	for (const std::string &rel : std::vector<std::string>{"bin/zq-locate", "include/zqmux/zqmux.h",
				std::string(ZQ_MANDIR) + "/man1/zq-locate.1"})
		EXPECT_TRUE(fs::exists(prefix + "/" + rel)) << rel;
	bool found_lib = false;
	for (auto &e : fs::recursive_directory_iterator(prefix))
		found_lib |= e.path().filename() == "libzqmux.so.0";
	EXPECT_TRUE(found_lib);
}

} // namespace
