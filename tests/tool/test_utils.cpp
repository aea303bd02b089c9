// The shared utilities' loader wrappers, plug-in version check and
// plug-in loading, and temporary files.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "netns.h"
#include "process.h"
#include "utils.h"

namespace {

namespace fs = std::filesystem;

// rfind with position 0 can match only at the very start, so this is a prefix test that does not
// scan the rest of the string.
bool starts_with(const std::string &s, const std::string &head) { return s.rfind(head, 0) == 0; }

// ---- loader wrappers ----

TEST(OpenLibrary, RefusesNullAndEmptyNames)
{
	LogCapture log;
	EXPECT_EQ(open_library(nullptr), nullptr);
	EXPECT_EQ(open_library(""), nullptr);
	EXPECT_EQ(log.count("Invalid Library name\n", LOG_ERR), 2);
	for (auto &l : log.lines())
		EXPECT_EQ(l.source, "common/utils");
}

TEST(OpenLibrary, LoaderRefusalNamesTheLoadersText)
{
	LogCapture log;
	EXPECT_EQ(open_library("/nonexistent/libzq.so"), nullptr);
	// The path appears twice because the wrapper names the library and then appends the loader's
	// own text, which itself opens with the path.
	EXPECT_TRUE(log.has("unable to load library /nonexistent/libzq.so: /nonexistent/libzq.so: "
			    "cannot open shared object file: No such file or directory\n",
			    LOG_ERR))
		<< testing::PrintToString(log.messages());
}

// Immediate binding: a library with an unresolved symbol is refused at
// load, not at its first call.
TEST(OpenLibrary, BindsEverySymbolAtLoad)
{
	LogCapture log;
	EXPECT_EQ(open_library(ZQ_TEST_UNRESOLVED), nullptr);
	auto msgs = log.messages();
	// An ASSERT rather than an EXPECT, since indexing msgs[0] on an empty log would be undefined.
	// The same guard stands before the other indexed log checks.
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_TRUE(starts_with(msgs[0], std::string("unable to load library ") +
						 ZQ_TEST_UNRESOLVED + ": "))
		<< msgs[0];
	EXPECT_NE(msgs[0].find("undefined symbol: zq_missing_function"), std::string::npos)
		<< msgs[0];
}

TEST(OpenLibrary, LoadsFindsAndCloses)
{
	LogCapture log;
	void *h = open_library(ZQ_TEST_PLUGIN);
	ASSERT_NE(h, nullptr);
	auto answer = reinterpret_cast<int (*)()>(find_library_symbol(h, "zq_test_plugin_answer"));
	ASSERT_NE(answer, nullptr);
	// The function's code lives in the loaded library, so the call has to come before
	// close_library.
	EXPECT_EQ(answer(), 42);
	// Its symbols are there for libraries loaded later.
	EXPECT_NE(dlsym(RTLD_DEFAULT, "zq_test_plugin_answer"), nullptr);
	EXPECT_TRUE(log.messages().empty());
	EXPECT_EQ(close_library(h), 0);
	EXPECT_TRUE(log.messages().empty());
}

TEST(OpenLibrary, BareNameSearchesTheLibraryPath)
{
	void *h = open_library("libm.so.6");
	ASSERT_NE(h, nullptr);
	EXPECT_NE(find_library_symbol(h, "cos"), nullptr);
	EXPECT_EQ(close_library(h), 0);
}

TEST(FindLibrarySymbol, Refusals)
{
	void *h = open_library(ZQ_TEST_PLUGIN);
	ASSERT_NE(h, nullptr);
	// Capture starts after the library is open, so the log holds only the four refusals below, in
	// call order.
	LogCapture log;
	EXPECT_EQ(find_library_symbol(nullptr, "zq_test_plugin_answer"), nullptr);
	EXPECT_EQ(find_library_symbol(h, ""), nullptr);
	EXPECT_EQ(find_library_symbol(h, nullptr), nullptr);
	EXPECT_EQ(find_library_symbol(h, "zq_no_such_symbol"), nullptr);
	auto msgs = log.messages();
	ASSERT_EQ(msgs.size(), 4u);
	EXPECT_EQ(msgs[0], "Invalid Library hanlder\n");
	EXPECT_EQ(msgs[1], "Invalid Library symbol\n");
	EXPECT_EQ(msgs[2], "Invalid Library symbol\n");
	EXPECT_TRUE(starts_with(msgs[3], "Can't find zq_no_such_symbol symbol in Library:"))
		<< msgs[3];
	EXPECT_NE(msgs[3].find("undefined symbol: zq_no_such_symbol"), std::string::npos) << msgs[3];
	close_library(h);
}

TEST(CloseLibrary, NullHandleIsLoggedAndRefused)
{
	LogCapture log;
	EXPECT_EQ(close_library(nullptr), -1);
	EXPECT_EQ(log.messages(),
		  std::vector<std::string>{"Invalid Library hanlder pLibHandler = NULL.\n"});
	// messages() carries text alone; this second check adds the priority.
	EXPECT_TRUE(log.has("Invalid Library hanlder pLibHandler = NULL.\n", LOG_ERR));
}

// ---- plug-ins: the state file lives at a fixed path, so these run in a
// child process with a private mount namespace and an overlay of /var ----

struct PluginWorld {
	std::string conf;  // zorap.conf; HOME stands for the installation directory
	std::string state; // /var/lib/zq/zorap.state; no file when "-"
};

// What the child saw: the call's outcome and the log, one message a line.
struct ChildReport {
	// Stays false when the namespace, the overlay or the state file could not be set up; result
	// and log are then empty. Tests assert it first, so that a failed setup is not taken for a
	// wrong answer.
	bool ran = false;
	std::string result;
	std::vector<std::string> log;
};

// Parent and child talk through a report file: a first line "ran", one line with fn's outcome,
// then the log messages. fn's text must therefore hold no newline, or its remainder would be read
// back as log lines.
class PluginTest : public ::testing::Test {
protected:
	// Runs fn in a child that sees world's files; fn returns its outcome
	// as text.
	ChildReport run(const PluginWorld &world, const std::function<std::string()> &fn)
	{
		std::string home = dir_.path() + "/home";
		std::string conf = world.conf;
		// Each pass searches from the beginning again and the loop ends when no HOME is left, so
		// the temporary directory's path must not itself contain that word.
		for (size_t p; (p = conf.find("HOME")) != std::string::npos;)
			conf.replace(p, 4, home);
		dir_.write("etc\\zorap.conf", conf);
		// An overlay needs its upper and work directories to exist on one file system. Both
		// outlive a single run: a second run() in the same test still sees the state file written
		// by the first, and replaces it unless its state is "-".
		fs::create_directories(dir_.file("upper"));
		fs::create_directories(dir_.file("work"));
		std::string report = dir_.file("report");

		// The mounts, environment changes and log capture happen in the child, so the test process
		// keeps its own view of /var and its own environment.
		pid_t pid = fork();
		if (pid == 0) {
			std::string out = child(world, fn);
			FILE *f = fopen(report.c_str(), "w");
			if (f) {
				fputs(out.c_str(), f);
				fclose(f);
			}
			// Leaves without returning into the test framework, which would otherwise go on
			// running tests in the child, and without flushing stdio buffers inherited from the
			// parent. The report is already closed by then.
			_exit(0);
		}
		int st = 0;
		// The report is complete only once the child has ended, so it is read after this wait.
		waitpid(pid, &st, 0);
		ChildReport r;
		std::ifstream in(report);
		std::string line;
		// A setup failure writes a reason such as "no overlay: ..." in place of the marker, and
		// the default report is returned.
		if (!std::getline(in, line) || line != "ran")
			return r;
		r.ran = true;
		std::getline(in, r.result);
		// getline drops the newline; putting it back lets the tests compare messages exactly as
		// they were logged.
		while (std::getline(in, line))
			r.log.push_back(line + "\n");
		return r;
	}

	std::string home() const { return dir_.path() + "/home"; }
	TempDir dir_;

private:
	// Problems come back as text because a failed expectation in the child would be recorded only
	// in the child's copy of the test framework.
	std::string child(const PluginWorld &world, const std::function<std::string()> &fn)
	{
		// A new mount namespace may still share mount events with the old one. Making the whole
		// tree private before mounting keeps the overlay on /var from spreading to the rest of the
		// machine.
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			return std::string("no namespace: ") + strerror(errno);
		// The real /var is the read-only lower layer; whatever is written below /var lands in the
		// test's upper directory.
		std::string opts = "lowerdir=/var,upperdir=" + dir_.file("upper") +
				   ",workdir=" + dir_.file("work");
		if (mount("overlay", "/var", "overlay", 0, opts.c_str()) != 0)
			return std::string("no overlay: ") + strerror(errno);
		if (world.state != "-") {
			fs::create_directories("/var/lib/zq");
			FILE *f = fopen(ZQ_PLUGIN_STATE_FILE, "w");
			if (!f)
				return "no state file";
			fputs(world.state.c_str(), f);
			fclose(f);
		}
		setenv("ETC", (dir_.path() + "/etc").c_str(), 1);
		// Created after the setup, so the report holds only what fn caused to be logged.
		LogCapture log;
		std::string result = fn();
		std::string out = "ran\n" + result + "\n";
		for (auto &m : log.messages())
			out += m; // each ends with its newline
		return out;
	}
};

// HOME is replaced by run() with the path that home() returns. The version here is the one the
// state files below either match or differ from.
const std::string kConf = "[zorap]\nversion=3.1.a\n[dirs]\nhome=HOME\n";

// The outcomes covered by this group are 0 for equal versions, 1 for versions that differ and 2
// when either version cannot be read.
TEST_F(PluginTest, VersionsEqual)
{
	// run() unshares the mount namespace and mounts an overlay, both of which need privilege.
	ZQ_NEED_ROOT();
	auto r = run({kConf, "[plugin]\nversion=3.1.a\n"},
		     [] { return std::to_string(validate_plugin_version()); });
	ASSERT_TRUE(r.ran);
	EXPECT_EQ(r.result, "0");
	EXPECT_TRUE(r.log.empty()) << testing::PrintToString(r.log);
	// Checked in the parent, which sees the real /var: the child's overlay went away with its
	// namespace.
	EXPECT_FALSE(fs::exists(ZQ_PLUGIN_STATE_FILE)) << "state file leaked onto the machine";
}

TEST_F(PluginTest, VersionsDifferingInCase)
{
	ZQ_NEED_ROOT();
	auto r = run({kConf, "[plugin]\nversion=3.1.A\n"},
		     [] { return std::to_string(validate_plugin_version()); });
	ASSERT_TRUE(r.ran);
	EXPECT_EQ(r.result, "1");
	EXPECT_EQ(r.log, std::vector<std::string>{"validate_plugin_version() Plugin version[3.1.A] "
						  "mismatch with ZORAP version[3.1.a]\n"});
}

TEST_F(PluginTest, StateFileWithoutPluginSection)
{
	ZQ_NEED_ROOT();
	auto r = run({kConf, "[other]\nversion=3.1.a\n"},
		     [] { return std::to_string(validate_plugin_version()); });
	ASSERT_TRUE(r.ran);
	EXPECT_EQ(r.result, "2");
	// Two messages in a fixed order: the lookup reports what it missed, then the version check
	// reports its own failure.
	EXPECT_EQ(r.log,
		  (std::vector<std::string>{
			  "unable to find [plugin] version in /var/lib/zq/zorap.state\n",
			  "validate_plugin_version() Failed to get Plugin version from "
			  "[/var/lib/zq/zorap.state]\n"}));
}

TEST_F(PluginTest, NoStateFile)
{
	ZQ_NEED_ROOT();
	auto r = run({kConf, "-"}, [] { return std::to_string(validate_plugin_version()); });
	ASSERT_TRUE(r.ran);
	EXPECT_EQ(r.result, "2");
	ASSERT_EQ(r.log.size(), 2u);
	EXPECT_EQ(r.log[0], "unable to open /var/lib/zq/zorap.state: No such file or directory\n");
}

TEST_F(PluginTest, ConfigurationWithoutProductVersion)
{
	ZQ_NEED_ROOT();
	auto r = run({"[dirs]\nhome=HOME\n", "[plugin]\nversion=3.1.a\n"},
		     [] { return std::to_string(validate_plugin_version()); });
	ASSERT_TRUE(r.ran);
	EXPECT_EQ(r.result, "2");
	// A missing product version gives one message, against two when the plug-in's version is
	// missing.
	ASSERT_EQ(r.log.size(), 1u) << testing::PrintToString(r.log);
	EXPECT_TRUE(starts_with(r.log[0], "unable to find [zorap] version in ")) << r.log[0];
}

// Runs inside the child and turns the whole load, call and close cycle into text, since a handle
// or function pointer would mean nothing to the parent. "NULL" is a refused load, "no symbol" a
// library without the function, and "42" the test plug-in's answer.
std::string open_plugin(int type, const char *name)
{
	void *h = open_plugin_library(type, name);
	if (!h)
		return "NULL";
	auto answer = reinterpret_cast<int (*)()>(find_library_symbol(h, "zq_test_plugin_answer"));
	std::string out = answer ? std::to_string(answer()) : "no symbol";
	close_library(h);
	return out;
}

TEST_F(PluginTest, LoadsFromEachTypesDirectory)
{
	ZQ_NEED_ROOT();
	// The parent puts the libraries under the directory that the configuration names as home, so
	// they are in place before any child is forked.
	for (const char *sub : {"prnt", "scan", "fax"}) {
		fs::create_directories(home() + "/" + sub + "/plugins");
		fs::copy_file(ZQ_TEST_PLUGIN, home() + "/" + sub + "/plugins/libzqp-" + sub + ".so");
	}
	// The last case asks for the scan library as a print plug-in. It is looked for in
	// prnt/plugins, where only libzqp-prnt.so was copied, so the load fails although the file
	// exists under scan/plugins.
	struct {
		int type;
		const char *name;
		const char *result;
	} cases[] = {
		{PLUGIN_TYPE_PRINT, "libzqp-prnt.so", "42"},
		{PLUGIN_TYPE_SCAN, "libzqp-scan.so", "42"},
		{PLUGIN_TYPE_FAX, "libzqp-fax.so", "42"},
		{PLUGIN_TYPE_PRINT, "libzqp-scan.so", "NULL"},
	};
	for (auto &c : cases) {
		auto r = run({kConf, "[plugin]\nversion=3.1.a\n"},
			     [&] { return open_plugin(c.type, c.name); });
		ASSERT_TRUE(r.ran);
		EXPECT_EQ(r.result, c.result) << c.name;
		if (std::string(c.result) == "NULL") {
			ASSERT_EQ(r.log.size(), 1u);
			EXPECT_TRUE(starts_with(r.log[0], "unable to load library " + home() +
								  "/prnt/plugins/libzqp-scan.so: "))
				<< r.log[0];
		} else {
			EXPECT_TRUE(r.log.empty()) << testing::PrintToString(r.log);
		}
	}
}

TEST_F(PluginTest, TypeIsCheckedAfterDirectoryAndVersion)
{
	ZQ_NEED_ROOT();
	// Home and version are both good here, so the type is the only thing left to refuse.
	auto r = run({kConf, "[plugin]\nversion=3.1.a\n"}, [] { return open_plugin(3, "libx.so"); });
	ASSERT_TRUE(r.ran);
	EXPECT_EQ(r.result, "NULL");
	EXPECT_EQ(r.log, std::vector<std::string>{"Invalid Library Type =3 \n"});

	// With a mismatching release, the version refusal comes first.
	r = run({kConf, "[plugin]\nversion=9\n"}, [] { return open_plugin(3, "libx.so"); });
	ASSERT_TRUE(r.ran);
	EXPECT_EQ(r.log, (std::vector<std::string>{
				 "validate_plugin_version() Plugin version[9] mismatch with ZORAP "
				 "version[3.1.a]\n",
				 "Plugin version is not matching \n"}));
}

TEST_F(PluginTest, EmptyNameReadsNothing)
{
	ZQ_NEED_ROOT();
	// No configuration at all: an empty name is refused before any read.
	auto r = run({"", "-"}, [] {
		unsetenv("ETC");
		std::string a = open_plugin(PLUGIN_TYPE_PRINT, "");
		std::string b = open_plugin(PLUGIN_TYPE_PRINT, nullptr);
		return a + b;
	});
	ASSERT_TRUE(r.ran);
	EXPECT_EQ(r.result, "NULLNULL");
	// Failed lookups log their own errors, as the tests above show, so exactly these two messages
	// mean that neither the configuration nor the state file was consulted.
	EXPECT_EQ(r.log, (std::vector<std::string>{"Invalid Library name\n", "Invalid Library name\n"}));
}

TEST_F(PluginTest, NoHomeDirectory)
{
	ZQ_NEED_ROOT();
	// The versions match, which leaves the missing [dirs] section as the only cause of failure.
	auto r = run({"[zorap]\nversion=3.1.a\n", "[plugin]\nversion=3.1.a\n"},
		     [] { return open_plugin(PLUGIN_TYPE_PRINT, "libx.so"); });
	ASSERT_TRUE(r.ran);
	EXPECT_EQ(r.result, "NULL");
	ASSERT_EQ(r.log.size(), 2u) << testing::PrintToString(r.log);
	EXPECT_TRUE(starts_with(r.log[0], "unable to find [dirs] home in "));
	EXPECT_EQ(r.log[1], "Failed to find the home directory from zorap.conf file\n");
}

// A path that does not fit its 256 bytes is never cut into another
// library's name.
TEST_F(PluginTest, OverlongPathIsNotLoaded)
{
	ZQ_NEED_ROOT();
	// 240 characters plus "/prnt/plugins/" (14) and "/home" (5) make 259, past 256 even before the
	// temporary directory's own path. The name alone stays under the file system's limit of 255
	// for one component, so the "File name too long" below comes from the length of the path.
	std::string name(240, 'n');
	auto r = run({kConf, "[plugin]\nversion=3.1.a\n"},
		     [&] { return open_plugin(PLUGIN_TYPE_PRINT, name.c_str()); });
	ASSERT_TRUE(r.ran);
	EXPECT_EQ(r.result, "NULL");
	ASSERT_EQ(r.log.size(), 1u) << testing::PrintToString(r.log);
	EXPECT_TRUE(starts_with(r.log[0], "unable to load library " + home() + "/prnt/plugins/nnn"));
	EXPECT_NE(r.log[0].find(": File name too long\n"), std::string::npos) << r.log[0];
}

// ---- the ini lookup over files larger than its read block ----

// Pieces of at most 254 characters, as fgets makes them, wherever a line
// falls against the 64 KiB blocks in which the file is read: the tail of
// a long comment line is a line of its own even when it straddles a
// block boundary, and a match past the first block is found.
TEST(IniLookupBlocks, PiecesAcrossBlockBoundaries)
{
	TempDir dir;
	// The shifts move start from 65022 to 65542. At -260 the tail line ends before the boundary,
	// at 0 it begins exactly on it, and at 260 the boundary falls inside the "[dirs]" line.
	for (int shift = -260; shift <= 260; shift += 13) {
		// The 254-character comment piece starts at start, so its end and
		// the tail's start move across the boundary at 65536.
		size_t start = 65536 - 254 + shift;
		std::string text = "[other]\nhome=/wrong\n";
		// Each filler line is 101 bytes and "[dirs]\n" takes 7, so the loop stops when another
		// filler would push the section header past its place.
		while (text.size() + 101 + 7 <= start)
			text += "k=" + std::string(98, 'v') + "\n";
		// Between 0 and 100 bytes remain. For shift 0, start is 65282 and the text is 65266 bytes
		// after 646 fillers, so rest is 9: eight '#' and a newline. Zero must be skipped, because
		// rest - 1 would wrap around.
		size_t rest = start - 7 - text.size();
		if (rest > 0)
			text += std::string(rest - 1, '#') + "\n";
		text += "[dirs]\n";
		ASSERT_EQ(text.size(), start);
		// The 254 '#' fill one piece exactly, so "home=/tail" is read as the next piece and
		// matches before "home=/real". A reader that took the physical line whole would answer
		// "/real".
		text += std::string(254, '#') + "home=/tail\nhome=/real\n";
		std::string path = dir.write("big.ini", text);
		char v[32];
		ASSERT_EQ(lookup_ini_value(path.c_str(), "[dirs]", "home", v, sizeof(v)), 0) << shift;
		EXPECT_STREQ(v, "/tail") << shift;
		ASSERT_EQ(lookup_ini_value(path.c_str(), "[other]", "home", v, sizeof(v)), 0) << shift;
		EXPECT_STREQ(v, "/wrong") << shift;
	}
}

TEST(IniLookupBlocks, LastSectionOfALargeFile)
{
	TempDir dir;
	std::string text;
	// The 5000 sections come to 188,890 bytes, so the last ones lie in the third 64 KiB block.
	for (int i = 0; i < 5000; i++)
		text += "[model_" + std::to_string(i) + "]\nsupport-type=" + std::to_string(i % 3) +
			"\nplugin=0\n\n";
	// The 300 x's are read as a piece of 254 and one of 46 with the newline; neither may match the
	// key or end the section.
	text += "[model_last]\n" + std::string(300, 'x') + "\nsupport-type=7";
	std::string path = dir.write("models.dat", text);
	char v[8];
	ASSERT_EQ(lookup_ini_value(path.c_str(), "[model_last]", "support-type", v, sizeof(v)), 0);
	EXPECT_STREQ(v, "7"); // the last line has no newline
	ASSERT_EQ(lookup_ini_value(path.c_str(), "[model_4999]", "support-type", v, sizeof(v)), 0);
	// 4999 % 3 is 1.
	EXPECT_STREQ(v, "1");
	LogCapture log;
	// Every numbered section has a plugin key but the last does not, so 4 also shows that a value
	// from an earlier section is not carried over.
	EXPECT_EQ(lookup_ini_value(path.c_str(), "[model_last]", "plugin", v, sizeof(v)), 4);
	EXPECT_TRUE(log.has("unable to find [model_last] plugin in " + path + "\n", LOG_ERR));
}

// ---- temporary files ----

class TempFile : public ::testing::Test {
protected:
	// mkdtemp's 0700 lacks the others' search bit that templates need.
	void SetUp() override { ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0); }
	TempDir dir_;
};

// In these tests make_temp_file returns a descriptor above 0 on success, 0 when it refuses the
// request beforehand, and -1 when no file could be opened.
TEST_F(TempFile, InvalidArguments)
{
	LogCapture log;
	// A marker that is compared but never dereferenced: if stream still equals it afterwards, the
	// call did not write to it.
	FILE *keep = reinterpret_cast<FILE *>(0x1);
	FILE *stream = keep;
	char empty[16] = "";
	char name[32] = "/tmp/zq";
	EXPECT_EQ(make_temp_file(nullptr, &stream), 0);
	EXPECT_EQ(make_temp_file(empty, &stream), 0);
	EXPECT_EQ(make_temp_file(name, nullptr), 0);
	EXPECT_EQ(stream, keep);
	EXPECT_STREQ(name, "/tmp/zq");
	EXPECT_EQ(log.count("Invalid Filename/ pointer\n", LOG_ERR), 3);
}

TEST_F(TempFile, SuffixAddedAndFilledIn)
{
	LogCapture log;
	std::string base = dir_.path() + "/job";
	// The suffix is written into the caller's buffer, so the array needs 7 spare bytes for
	// "_XXXXXX" beyond the name.
	char tmpl[256];
	snprintf(tmpl, sizeof(tmpl), "%s", base.c_str());
	FILE *stream = nullptr;
	int fd = make_temp_file(tmpl, &stream);
	ASSERT_GT(fd, 0);
	ASSERT_NE(stream, nullptr);
	EXPECT_EQ(fileno(stream), fd);
	std::string made = tmpl;
	ASSERT_EQ(made.size(), base.size() + 7);
	EXPECT_EQ(made.substr(0, base.size() + 1), base + "_");
	EXPECT_EQ(made.find("XXXXXX"), std::string::npos);
	EXPECT_TRUE(fs::is_regular_file(made));
	// Open for reading and writing.
	fputs("data", stream);
	// A stream open for update must be repositioned between writing and reading.
	rewind(stream);
	char back[8] = "";
	ASSERT_NE(fgets(back, sizeof(back), stream), nullptr);
	EXPECT_STREQ(back, "data");
	// The stream owns the descriptor, so this closes both and fd must not be closed again.
	fclose(stream);
	EXPECT_TRUE(log.messages().empty());
}

TEST_F(TempFile, TemplateWithXsGetsNoSuffix)
{
	char tmpl[256];
	snprintf(tmpl, sizeof(tmpl), "%s/spoolXXXXXX", dir_.path().c_str());
	FILE *stream = nullptr;
	int fd = make_temp_file(tmpl, &stream);
	ASSERT_GT(fd, 0);
	// "/spool" and the six filled-in characters make 12; an added suffix would have made 19.
	EXPECT_EQ(std::string(tmpl).size(), dir_.path().size() + 12);
	fclose(stream);

	// X's not at the end: no suffix, and mkstemp cannot use them.
	snprintf(tmpl, sizeof(tmpl), "%s/XXXXXX.ps", dir_.path().c_str());
	std::string before = tmpl;
	stream = reinterpret_cast<FILE *>(0x1);
	EXPECT_EQ(make_temp_file(tmpl, &stream), -1);
	// Once creation has been tried and failed, the stream is set to null, whereas a refused
	// argument leaves it alone.
	EXPECT_EQ(stream, nullptr);
	EXPECT_EQ(std::string(tmpl), before);
}

TEST_F(TempFile, ClosedStandardInputIsNeverTheAnswer)
{
	// With descriptor 0 free, mkstemp hands it out; 0 is this function's
	// failure, so the caller would leave the file behind.
	int saved = dup(0);
	ASSERT_GE(saved, 0);
	ASSERT_EQ(close(0), 0);
	char tmpl[256];
	snprintf(tmpl, sizeof(tmpl), "%s/stdin", dir_.path().c_str());
	FILE *stream = nullptr;
	int fd = make_temp_file(tmpl, &stream);
	// Sampled before dup2 puts standard input back, since afterwards descriptor 0 would be in use
	// whatever the function did.
	bool zero_free = fcntl(0, F_GETFD) == -1 && errno == EBADF;
	ASSERT_EQ(dup2(saved, 0), 0);
	close(saved);
	EXPECT_GT(fd, 2);
	EXPECT_TRUE(zero_free) << "descriptor 0 still held";
	ASSERT_NE(stream, nullptr);
	EXPECT_EQ(fileno(stream), fd);
	fputs("kept", stream);
	fflush(stream);
	// The size is read through the name in tmpl and the data went through the stream, so 4 bytes
	// show that both refer to the same file.
	EXPECT_EQ(fs::file_size(tmpl), 4u);
	fclose(stream);

	// No descriptor above 2 to be had: no file, and none left behind.
	std::string sub = dir_.path() + "/nofd";
	fs::create_directories(sub);
	ASSERT_EQ(chmod(sub.c_str(), 0711), 0);
	snprintf(tmpl, sizeof(tmpl), "%s/job", sub.c_str());
	rlimit lim{};
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
	rlimit low = lim;
	// New descriptors must be numbered below the soft limit, which leaves only 0 to 2. Descriptor
	// 0 is free, so a file can be opened there but not moved above 2.
	low.rlim_cur = 3;
	// Taken while the limit is still high; lowering the limit does not close descriptors that are
	// already open.
	saved = dup(0);
	ASSERT_EQ(close(0), 0);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	stream = reinterpret_cast<FILE *>(0x1);
	fd = make_temp_file(tmpl, &stream);
	// Raised again before any check on the outcome, as listing the directory below needs a
	// descriptor of its own.
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
	zero_free = fcntl(0, F_GETFD) == -1 && errno == EBADF;
	ASSERT_EQ(dup2(saved, 0), 0);
	close(saved);
	EXPECT_EQ(fd, -1);
	EXPECT_EQ(stream, nullptr);
	EXPECT_TRUE(zero_free);
	EXPECT_TRUE(fs::is_empty(sub)) << "a file was left behind";
}

TEST_F(TempFile, NoSlashNoDirectoryTest)
{
	std::string cwd = fs::current_path();
	ASSERT_EQ(chdir(dir_.path().c_str()), 0);
	LogCapture log;
	char tmpl[32] = "plain";
	FILE *stream = nullptr;
	int fd = make_temp_file(tmpl, &stream);
	// The old working directory comes back before the result is checked, so a failure here does
	// not leave later tests running in this one's directory.
	ASSERT_EQ(chdir(cwd.c_str()), 0);
	ASSERT_GT(fd, 0);
	fclose(stream);
	EXPECT_TRUE(starts_with(tmpl, "plain_"));
	EXPECT_TRUE(fs::exists(dir_.file(tmpl)));
	EXPECT_TRUE(log.messages().empty());
}

TEST_F(TempFile, DirectoryWithoutSearchForOthers)
{
	std::string d = dir_.path() + "/private";
	fs::create_directories(d);
	// The owner could still create files here, so the refusal comes from reading the mode bits and
	// not from a failed attempt.
	ASSERT_EQ(chmod(d.c_str(), 0770), 0);
	LogCapture log;
	char tmpl[256];
	snprintf(tmpl, sizeof(tmpl), "%s/job", d.c_str());
	FILE *keep = reinterpret_cast<FILE *>(0x1);
	FILE *stream = keep;
	EXPECT_EQ(make_temp_file(tmpl, &stream), 0);
	EXPECT_EQ(stream, keep);
	// The suffix is added before the directory is examined, so a refused call still changes the
	// template. That is why it is written afresh before the next call.
	EXPECT_EQ(std::string(tmpl), d + "/job_XXXXXX");
	EXPECT_EQ(log.messages(),
		  std::vector<std::string>{"Insufficient directory [" + d + "] permissions\n"});
	EXPECT_TRUE(fs::is_empty(d));

	// Only the others' search bit counts, not write permission.
	ASSERT_EQ(chmod(d.c_str(), 0701), 0);
	snprintf(tmpl, sizeof(tmpl), "%s/job", d.c_str());
	int fd = make_temp_file(tmpl, &stream);
	EXPECT_GT(fd, 0);
	if (fd > 0)
		fclose(stream);
}

TEST_F(TempFile, DirectoryThatCannotBeExamined)
{
	LogCapture log;
	char tmpl[256];
	snprintf(tmpl, sizeof(tmpl), "%s/missing/job", dir_.path().c_str());
	FILE *stream = nullptr;
	EXPECT_EQ(make_temp_file(tmpl, &stream), 0);
	// errno 2 is ENOENT.
	EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to check directory [" + dir_.path() +
							   "/missing] errno[2]\n"});

	// A '/' first: the directory part is empty.
	log.clear();
	char root[32] = "/zqjob";
	EXPECT_EQ(make_temp_file(root, &stream), 0);
	EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to check directory [] errno[2]\n"});
	EXPECT_STREQ(root, "/zqjob_XXXXXX");
}

// The directory part has 63 characters of room; a longer one is refused
// rather than cut into another directory's name.
TEST_F(TempFile, DirectoryPartLimit)
{
	std::string d63 = dir_.path() + "/";
	// Pads the path to exactly 63 characters: a temporary path of 14 gives 15 with its slash, then
	// 48 d's. The temporary path must be shorter than 63, or the subtraction would wrap.
	d63 += std::string(63 - d63.size(), 'd');
	ASSERT_EQ(d63.size(), 63u);
	fs::create_directories(d63);
	char tmpl[256];
	snprintf(tmpl, sizeof(tmpl), "%s/job", d63.c_str());
	FILE *stream = nullptr;
	int fd = make_temp_file(tmpl, &stream);
	ASSERT_GT(fd, 0);
	fclose(stream);

	std::string d64 = d63 + "e";
	// The longer directory really exists, so its length is the only ground for refusal.
	fs::create_directories(d64);
	snprintf(tmpl, sizeof(tmpl), "%s/job", d64.c_str());
	LogCapture log;
	stream = nullptr;
	EXPECT_EQ(make_temp_file(tmpl, &stream), 0);
	EXPECT_EQ(stream, nullptr);
	// errno 36 is ENAMETOOLONG on Linux. The message shows just the first 63 characters, which
	// spell the directory accepted above; checking that shortened path would have passed.
	EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to check directory [" + d63 +
							   "] errno[36]\n"});
	EXPECT_TRUE(fs::is_empty(d64));
}

} // namespace
