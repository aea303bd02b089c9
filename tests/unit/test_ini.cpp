// Ini-style key lookup and the configuration lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "log_capture.h"
#include "process.h"
#include "utils.h"

namespace {

// One lookup and its outcome: result is 0 when the key is found and 4 when it is refused. The name
// serves in failure messages and, with its punctuation replaced, as the test's name.
struct IniCase {
	const char *name;
	std::string file;
	std::string section;
	std::string key;
	int size;
	int result;
	std::string value; // when result is 0
};

class IniLookup : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniLookup, FindsOrRefuses)
{
	const auto &c = GetParam();
	TempDir dir;
	std::string path = dir.write("f.ini", c.file);
	LogCapture log;
	// The last four bytes lie beyond the size passed on, so an overrun shows as a changed '#'.
	std::string buf(c.size + 4, '#');
	int r = lookup_ini_value(path.c_str(), c.section.c_str(), c.key.c_str(), buf.data(), c.size);
	ASSERT_EQ(r, c.result) << c.name;
	if (r == 0) {
		EXPECT_EQ(std::string(buf.c_str()), c.value) << c.name;
		// The whole rest of the buffer must be zero, not just one terminator. In the case "cut to
		// size" the value has 7 characters and size is 8, so one byte is checked; for "/x" in 64
		// bytes it is 62.
		for (int i = (int)c.value.size(); i < c.size; i++)
			EXPECT_EQ(buf[i], 0) << c.name << ": not NUL-padded at " << i;
		EXPECT_EQ(buf.substr(c.size), "####") << c.name;
	} else {
		// A refused lookup must leave the buffer as it was, so that a caller's default survives.
		EXPECT_EQ(buf, std::string(c.size + 4, '#')) << c.name << ": buffer touched";
		EXPECT_TRUE(log.has(std::string("unable to find ") + c.section + " " + c.key +
				    " in " + path + "\n", LOG_ERR)) << c.name;
	}
}

const std::string s29(29, 's'), s30(30, 's');

// In "cut to size", 0123456789 with size 8 gives 0123456, the eighth byte being the terminator. In
// "tab kept" the key read is k with a tab, which differs from k because blanks alone are trimmed.
// The 29-character section is the longest that is found; the test below takes one of 30.
INSTANTIATE_TEST_SUITE_P(
	Cases, IniLookup,
	::testing::Values(
		IniCase{"caps", "[DIRS]\nHOME=/Opt/ZQ\n", "[dirs]", "home", 64, 0, "/Opt/ZQ"},
		IniCase{"spaces", "[dirs]\nhome   =   /a b   \n", "[dirs]", "home", 64, 0, "/a b"},
		IniCase{"empty value", "[dirs]\nhome=\n", "[dirs]", "home", 64, 0, ""},
		IniCase{"spaces value", "[dirs]\nhome=    \n", "[dirs]", "home", 64, 0, ""},
		IniCase{"leading space key", "[dirs]\n home=/x\n", "[dirs]", "home", 64, 4, ""},
		IniCase{"word alone", "[dirs]\nhome\n", "[dirs]", "home", 64, 4, ""},
		IniCase{"comment", "[dirs]\n#home=/x\n", "[dirs]", "home", 64, 4, ""},
		IniCase{"comment empty key", "[dirs]\n#home=/x\n", "[dirs]", "", 64, 0, ""},
		IniCase{"text after ]", "[dirs] trailing\nhome=/x\n", "[dirs]", "home", 64, 0, "/x"},
		IniCase{"no ]", "[dirs\nhome=/x\n", "[dirs]", "home", 64, 4, ""},
		IniCase{"29 chars", "[" + s29 + "]\nk=v\n", "[" + s29 + "]", "k", 64, 0, "v"},
		IniCase{"first wins", "[dirs]\nhome=/1\n[dirs]\nhome=/2\n", "[dirs]", "home", 64, 0, "/1"},
		IniCase{"no section", "home=/x\n[dirs]\n", "", "home", 64, 0, "/x"},
		IniCase{"before section", "home=/x\n[dirs]\n", "[dirs]", "home", 64, 4, ""},
		IniCase{"cut to size", "[a]\nk=0123456789\n", "[a]", "k", 8, 0, "0123456"},
		IniCase{"more =", "[a]\nk = x=y \n", "[a]", "k", 64, 0, "x=y"},
		IniCase{"tab kept", "[a]\nk\t=v\n", "[a]", "k", 64, 4, ""},
		IniCase{"no newline end", "[a]\nk=v", "[a]", "k", 64, 0, "v"},
		IniCase{"spaces key", "[a]\n   =v\n", "[a]", " ", 64, 0, "v"}),
	[](const auto &info) {
		// GoogleTest takes only letters, digits and underscores here, and the names must stay
		// distinct after the change.
		std::string n = info.param.name;
		for (auto &ch : n)
			if (!isalnum((unsigned char)ch))
				ch = '_';
		return n;
	});

TEST(IniLookup, ThirtyCharacterSectionNeverFound)
{
	TempDir dir;
	std::string sec = "[" + s30 + "]";
	std::string path = dir.write("f.ini", sec + "\nk=v\n");
	char buf[16];
	EXPECT_EQ(lookup_ini_value(path.c_str(), sec.c_str(), "k", buf, sizeof(buf)), 4);
}

TEST(IniLookup, TailOfLongCommentIsALine)
{
	// The 254-character piece ends inside the comment; what follows is a
	// key line of its own.
	TempDir dir;
	// The '#' and 253 letters fill the 254-character piece exactly, so the next piece starts at
	// "home". With one letter more it would start with "chome", with one fewer at "ome", and the
	// key would not match.
	std::string line = "#" + std::string(253, 'c') + "home=tail\n";
	std::string path = dir.write("f.ini", "[dirs]\n" + line);
	char buf[16];
	ASSERT_EQ(lookup_ini_value(path.c_str(), "[dirs]", "home", buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "tail");
}

TEST(IniLookup, MissingFile)
{
	LogCapture log;
	char buf[8] = "keep";
	EXPECT_EQ(lookup_ini_value("/nonexistent/zq.ini", "[a]", "k", buf, sizeof(buf)), 4);
	EXPECT_STREQ(buf, "keep");
	EXPECT_TRUE(log.has("unable to open /nonexistent/zq.ini: No such file or directory\n", LOG_ERR));
}

// Each test here changes ETC for the whole process, so the fixture puts the earlier state back.
// The flag keeps an unset variable apart from one set to an empty text, and the value is copied
// because setenv may invalidate the pointer from getenv.
class ConfLookup : public ::testing::Test {
protected:
	void SetUp() override
	{
		const char *e = getenv("ETC");
		had_etc_ = e != nullptr;
		if (e)
			old_etc_ = e;
	}
	void TearDown() override
	{
		if (had_etc_)
			setenv("ETC", old_etc_.c_str(), 1);
		else
			unsetenv("ETC");
	}
	bool had_etc_ = false;
	std::string old_etc_;
};

TEST_F(ConfLookup, BackslashPathAndEtcUnchanged)
{
	TempDir dir;
	// ETC's value, one backslash and the file name: a file of that name.
	std::string etc = dir.path() + "/etc";
	dir.write("etc\\zorap.conf", "[zorap]\nversion=3.1\n[dirs]\nhome=/opt/zq\n");
	setenv("ETC", etc.c_str(), 1);
	char v[32];
	ASSERT_EQ(lookup_conf_value("[dirs]", "home", v, sizeof(v)), 0);
	EXPECT_STREQ(v, "/opt/zq");
	ASSERT_EQ(lookup_conf_value("[zorap]", "version", v, sizeof(v)), 0);
	EXPECT_STREQ(v, "3.1");
	// Checked after two lookups, so a path built in place in the environment's own text would
	// show.
	EXPECT_STREQ(getenv("ETC"), etc.c_str());
}

TEST_F(ConfLookup, TrailingSlashGetsNoSeparator)
{
	TempDir dir;
	// The value ends in a slash, and the file in that directory has a name that itself begins with
	// the backslash.
	dir.write("etc/\\zorap.conf", "[dirs]\nhome=/x\n");
	setenv("ETC", (dir.path() + "/etc/").c_str(), 1);
	char v[32];
	EXPECT_EQ(lookup_conf_value("[dirs]", "home", v, sizeof(v)), 0);
}

TEST_F(ConfLookup, UnsetEtcFailsWithoutOpening)
{
	unsetenv("ETC");
	LogCapture log;
	char v[8] = "keep";
	EXPECT_EQ(lookup_conf_value("[dirs]", "home", v, sizeof(v)), 4);
	EXPECT_STREQ(v, "keep");
	// The variable's name stands unexpanded in the message, as there is no value to show.
	EXPECT_TRUE(log.has("unable to open $ETC\\zorap.conf: No such file or directory\n", LOG_ERR));
}

} // namespace
