/*
 * Checks how settings are parsed from JSON, combined from the home file, the environment and the
 * project file, and saved back, plus the version string and the service URLs. Most tests walk a
 * table of inputs and compare the results, including error texts down to line and column. Tests
 * that touch the disk share a fixture that points HOME and the current directory into a temporary
 * tree, because the loaders take no paths and find their files through those two. Environment
 * changes go through a guard object that undoes them, so one test's variables do not reach the
 * next.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "shared/config/config.hpp"
#include "shared/config/distribution.hpp"
#include "shared/config/local_config.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// Expected word for word when the address or user is absent or empty once the file and the
// environment have been combined. The tests pair it with ErrorSource::message, which sets it apart
// from JSON and system errors.
const char* const missing_configuration =
    "Missing required configuration: WRENLIFT_IP and WRENLIFT_USER must be set";

// Sets environment variables for one test and puts back what was there.
class ScopedEnv {
public:
    // Has to be spelled out: declaring the copy constructor below, even as deleted, stops the
    // compiler from supplying a default one.
    ScopedEnv() = default;
    // Copying is off because two guards holding the same saved values would both restore them, the
    // later one possibly undoing changes made in between.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    // Puts back the value found before the first change to each name. A name that did not exist is
    // removed again, not set to an empty string, since the settings code treats the two
    // differently.
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    // Saves before changing; the other way round, the test's own value would be recorded as the
    // original. The same name may be set repeatedly.
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Works for names that are not set as well: the absence is recorded, so a later set() of the
    // same name is undone by removing it.
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    // Records a name once only. SetUp, for example, sets HOME and a test may set it again; without
    // the early return the second call would save the temporary home as the value to restore.
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* old = std::getenv(name.c_str());
        // The text is copied at once because the pointer from getenv may become invalid when the
        // environment is next changed. A null pointer becomes nullopt, while an existing but empty
        // variable becomes an empty string.
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }

    // Original values by name; nullopt means the variable did not exist.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Replaces whatever the file held. The parent directory must already exist, or the open fails and
// the assertion reports the path. ASSERT_TRUE returns from this helper alone, so the calling test
// is marked failed but keeps running.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// Uses EXPECT_TRUE because the ASSERT macros can return only from void functions. A failed read
// therefore marks the test as failed and yields an empty string, which the caller goes on to
// compare.
std::string read_text(const fs::path& path) {
    auto content = platform::read_file(path);
    EXPECT_TRUE(content) << path;
    return content ? *content : std::string();
}

// Lets an assertion message take the result in either state, since error() is asked for only when
// there is no value.
std::string error_text(const Result<Config>& result) { return result ? "(loaded)" : result.error().text(); }

// ---- reading config.json ---------------------------------------------------

TEST(ConfigParse, MalformedFilesGiveTheProblemAndItsPosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The column is that of the last byte looked at. In {"ip": -12, ...} the number fills columns
    // 8 to 10, so its type error says 10, whereas an array or object is refused at its opening
    // bracket, column 8. A repeated key is reported at its closing quote, and a missing field at
    // the closing brace. A null first value still counts as the field having been seen. The NUL
    // case appends the byte to a std::string because a plain literal would be cut off there.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n", "EOF while parsing a value at line 2 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"ip": "a", "user": "b")"
         "\n",
         "EOF while parsing an object at line 2 column 0"},
        {R"({"ip": "a)", "EOF while parsing a string at line 1 column 9"},
        {R"({"ip": )", "EOF while parsing a value at line 1 column 7"},
        {R"({"ip": "a",)", "EOF while parsing an object at line 1 column 11"},
        {R"({"user": "b"})", "missing field `ip` at line 1 column 13"},
        {"{\n  \"ip\": \"a\"\n}", "missing field `user` at line 3 column 1"},
        {R"({"ip": "a", "ip": "c", "user": "b"})", "duplicate field `ip` at line 1 column 16"},
        {R"({"ssh_key_path": null, "ip": "a", "user": "b", "ssh_key_path": "k"})",
         "duplicate field `ssh_key_path` at line 1 column 61"},
        {R"({"ip": 5, "user": "b"})", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"ip": -12, "user": "b"})", "invalid type: integer `-12`, expected a string at line 1 column 10"},
        {R"({"ip": 1.5e3, "user": "b"})",
         "invalid type: floating point `1.5e3`, expected a string at line 1 column 12"},
        {"{\n  \"ip\": \"a\",\n  \"user\": true\n}",
         "invalid type: boolean `true`, expected a string at line 3 column 14"},
        {R"({"ip": null, "user": "b"})", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"ip": ["a"], "user": "b"})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"ip": "a", "user": "b", "ssh_key_path": {"x": 1}})",
         "invalid type: map, expected a string at line 1 column 42"},
        {R"({"ip": "a", "user": "b", "ssh_key_path": 3})",
         "invalid type: integer `3`, expected a string at line 1 column 42"},
        {R"(["a", "b"])", "invalid type: sequence, expected struct Config at line 1 column 1"},
        {"null", "invalid type: null, expected struct Config at line 1 column 4"},
        {R"("a\"b")", R"(invalid type: string "a\"b", expected struct Config at line 1 column 6)"},
        {R"({"ip": "a", "user": "b"} x)", "trailing characters at line 1 column 26"},
        {std::string(R"({"ip": "a", "user": "b"})") + '\0', "trailing characters at line 1 column 25"},
        {R"({"ip": "a", "user": "b",})", "trailing comma at line 1 column 25"},
        {R"({"x": ["a",]})", "trailing comma at line 1 column 12"},
        {R"({"ip" "a"})", "expected `:` at line 1 column 7"},
        {R"({"ip": "a" "user": "b"})", "expected `,` or `}` at line 1 column 12"},
        {R"({"x": [1 2]})", "expected `,` or `]` at line 1 column 10"},
        {R"({ip: "a"})", "key must be a string at line 1 column 2"},
        {R"({"ip": "a", 5: "b"})", "key must be a string at line 1 column 13"},
        {R"({"ip": })", "expected value at line 1 column 8"},
        {R"({"ip": tru})", "invalid literal at line 1 column 11"},
        {R"({"ip": -})", "invalid number at line 1 column 9"},
        {R"({"ip": "a\x"})", "invalid escape at line 1 column 11"},
        {"{\"ip\": \"a\nb\", \"user\": \"c\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{\"ip\": \"\xff\"}", "invalid UTF-8 in string at line 1 column 9"},
    };
    for (const auto& c : cases) {
        auto parsed = Config::parse(c.text);
        // A fatal check, because error() is read next and a successful parse has none. It ends the
        // whole test, so later rows do not run; the EXPECT lines below let the loop continue.
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().source(), ErrorSource::json) << c.text;
        EXPECT_EQ(parsed.error().text(), c.error) << c.text;
    }
}

TEST(ConfigParse, AcceptsAnyOrderNullPathAndUnknownKeysOfAnyShape) {
    // The expected record is written in the order ip, user, ssh_key_path, whatever order the keys
    // have in the text.
    struct Case {
        std::string text;
        Config expected;
    };
    const Case cases[] = {
        {R"({"user": "deploy", "ip": "10.0.0.1"})", {"10.0.0.1", "deploy", std::nullopt}},
        {R"({"ip": "a", "user": "b", "ssh_key_path": null})", {"a", "b", std::nullopt}},
        {"\n{\r\n\t\"ip\" : \"a\" ,\"user\":\"b\",\"ssh_key_path\":\"C:\\\\keys\\\\id \\\"x\\\"\"}\n",
         {"a", "b", "C:\\keys\\id \"x\""}},
        {R"({"ip": "caf\u00e9", "user": "\ud83d\ude80", "ssh_key_path": ""})",
         {"caf\xC3\xA9", "\xF0\x9F\x9A\x80", ""}},
        // Unknown keys may repeat, and known names below the top level are
        // not ours.
        {R"({"port": 22, "ip": "a", "extra": {"ip": 5, "ip": [1, {"user": null}]}, "user": "b",
            "port": "again", "list": [true, false, null, -1.5e-3, {}], "nested": [[[]]]})",
         {"a", "b", std::nullopt}},
        // Emptiness is for the load to judge, after the environment.
        {R"({"ip": "", "user": ""})", {"", "", std::nullopt}},
    };
    for (const auto& c : cases) {
        auto parsed = Config::parse(c.text);
        // The streamed part is evaluated only if the assertion fails, so error() is not called on
        // a successful parse.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// ---- wrenlift.json ---------------------------------------------------------

TEST(LocalConfigParse, ReadsAnySubsetOfTheSevenKeys) {
    struct Case {
        std::string text;
        LocalConfig expected;
    };
    // Filled in by name, since the JSON below lists the keys in a different order to show that
    // order does not matter.
    LocalConfig full;
    full.domain = "app.example.com";
    full.ip = "10.0.0.1";
    full.user = "deploy";
    full.ssh_key_path = "/home/me/.ssh/id_ed25519";
    full.project = "shop";
    full.container = "shop-web";
    full.container_port = 8080;
    // Zero is a value in its own right and must not compare equal to a record whose port was left
    // out. Together with 65535 it marks the two ends of the accepted range.
    LocalConfig port_zero;
    port_zero.container_port = 0;
    LocalConfig port_max;
    port_max.container_port = 65535;
    LocalConfig only_project;
    only_project.project = "p";
    const Case cases[] = {
        {"{}", LocalConfig{}},
        {R"({"container_port": 8080, "container": "shop-web", "project": "shop", "domain": "app.example.com",
             "ssh_key_path": "/home/me/.ssh/id_ed25519", "user": "deploy", "ip": "10.0.0.1"})",
         full},
        {R"({"container_port": 0})", port_zero},
        {R"({"container_port": 65535})", port_max},
        {R"({"domain": null, "ip": null, "user": null, "ssh_key_path": null, "project": null,
             "container": null, "container_port": null})",
         LocalConfig{}},
        // An unknown key may hold what would be an invalid value for a known one.
        {R"({"port": 70000, "project": "p", "other": {"ip": [1], "container_port": -1}})", only_project},
    };
    for (const auto& c : cases) {
        auto parsed = LocalConfig::parse(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(LocalConfigParse, PortMustBeAnIntegerThatFitsSixteenBits) {
    // Only the value varies; the loop wraps it in an object with the single key container_port.
    struct Case {
        std::string value;
        std::string error;
    };
    // The text before the value takes 19 columns, so the value starts at column 20 and 70000 ends
    // at 24. Whole numbers out of range are an invalid value, even one too long for 64 bits, and
    // are quoted digit for digit. Anything written with a fraction or exponent is an invalid type,
    // although 8080.0 and 1e3 equal whole numbers. Strings are not converted, and the message
    // shows them escaped again.
    const Case cases[] = {
        {"70000", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
        {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 24"},
        {"-1", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        {"99999999999999999999",
         "invalid value: integer `99999999999999999999`, expected u16 at line 1 column 39"},
        {"1.5", "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
        {"8080.0", "invalid type: floating point `8080.0`, expected u16 at line 1 column 25"},
        {"1e3", "invalid type: floating point `1e3`, expected u16 at line 1 column 22"},
        {R"("8080")", R"(invalid type: string "8080", expected u16 at line 1 column 25)"},
        {R"("8\"0\n")", R"(invalid type: string "8\"0\n", expected u16 at line 1 column 27)"},
        {"true", "invalid type: boolean `true`, expected u16 at line 1 column 23"},
        {"[80]", "invalid type: sequence, expected u16 at line 1 column 20"},
    };
    for (const auto& c : cases) {
        std::string text = R"({"container_port": )" + c.value + "}";
        auto parsed = LocalConfig::parse(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().source(), ErrorSource::json) << text;
        EXPECT_EQ(parsed.error().text(), c.error) << text;
    }
}

TEST(LocalConfigParse, StructuralErrorsNameTheRecord) {
    // These follow the same rules as config.json, but a wrong top level names LocalConfig. No
    // field is required here, so the table has no missing-field case.
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"5", "invalid type: integer `5`, expected struct LocalConfig at line 1 column 1"},
        {"[]", "invalid type: sequence, expected struct LocalConfig at line 1 column 1"},
        {R"({"user": "a", "user": "b"})", "duplicate field `user` at line 1 column 20"},
        {R"({"container_port": 1, "container_port": 2})",
         "duplicate field `container_port` at line 1 column 38"},
        {R"({"domain": 5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"project": "p")", "EOF while parsing an object at line 1 column 15"},
        {R"({"ip": {"nested": [1]}})", "invalid type: map, expected a string at line 1 column 8"},
    };
    for (const auto& c : cases) {
        auto parsed = LocalConfig::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().text(), c.error) << c.text;
    }
}

// The user name and address end up in ssh's command line and configuration.
TEST(LocalConfigParse, ServerValuesThatCouldChangeTheSshCommandAreRejected) {
    const std::string rejected[] = {
        "de ploy",   "a;b",       "$(x)",      "x\\n",      "-oProxyCommand=x",
        "user@host", "a\\tb",     "a|b",       "a&b",       "a<b",
        "a>b",       "`x`",       "a\\\\b",    "a\\\"b",    "a'b",
        "a*",        "a?",        "[x]",       "#x",        "~x",
        "a=b",       "%h",        "a!",        "{a,b}",     "-",
        "a\\u0000b", "a\\u007fb", "a\\u0085b", "a\\u00a0b", "a\\u2028b",
        "a\\u3000b",
    };
    // The names are made into std::string so that they can be joined to the literals when the text
    // and the expected message are built.
    for (const std::string field : {"user", "ip"}) {
        for (const auto& value : rejected) {
            std::string text = "{\"" + field + "\": \"" + value + "\"}";
            auto parsed = LocalConfig::parse(text);
            ASSERT_FALSE(parsed) << text;
            // rfind with start position 0 can match only at the very beginning, so this tests for
            // a prefix. The rest of the message is left open.
            EXPECT_EQ(parsed.error().text().rfind("invalid " + field + " in wrenlift.json: ", 0), 0u) << text;
        }
    }

    // json_value is what stands between the quotes in the file, value what the parser must give
    // back; they differ when the JSON uses an escape.
    struct Accepted {
        std::string field;
        std::string json_value;
        std::string value;
    };
    // The literals are split after the UTF-8 bytes because a hex escape takes in as many hex
    // digits as follow, and the c of "code" or "cher" would become part of it. An empty user
    // passes here, since an empty value has nothing to put on a command line.
    const Accepted accepted[] = {
        {"user", "deploy", "deploy"},
        {"user",
         "\xC3\xBCn\xC3\xAF"
         "code",
         "\xC3\xBCn\xC3\xAF"
         "code"},
        {"user", "web-admin_2.x", "web-admin_2.x"},
        {"user", "", ""},
        {"ip", "10.0.0.1", "10.0.0.1"},
        {"ip", "::1", "::1"},
        {"ip", "example.com", "example.com"},
        {"ip", "b\\u00fccher.example",
         "b\xC3\xBC"
         "cher.example"},
    };
    for (const auto& a : accepted) {
        std::string text = "{\"" + a.field + "\": \"" + a.json_value + "\"}";
        auto parsed = LocalConfig::parse(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
        // Both fields are members of the parsed record, so the reference stays valid for the
        // check. An unset field compares unequal even to an empty expected value, so the empty
        // user must really be present.
        const auto& got = a.field == "user" ? parsed->user : parsed->ip;
        EXPECT_EQ(got, a.value) << text;
    }
}

// ---- loading from disk and the environment ---------------------------------

// Each test gets a home and a current directory of its own, and no WRENLIFT_
// variables but those it sets.
class ConfigOnDisk : public ::testing::Test {
protected:
    // If creating the directory fails, the assertion leaves SetUp early. GoogleTest then skips the
    // test body but still calls TearDown, which has to cope with the half-finished state.
    void SetUp() override {
        auto dir = platform::PrivateTempDir::create();
        ASSERT_TRUE(dir);
        root_.emplace(std::move(*dir));
        home_ = root_->path() / "home";
        project_ = root_->path() / "work" / "project";
        fs::create_directories(home_);
        fs::create_directories(project_);
        // HOME and the variables are changed through env_, so a test that sets them again still
        // ends with the values from before SetUp.
        env_.set("HOME", home_.string());
        for (const char* name :
             {"WRENLIFT_IP", "WRENLIFT_USER", "WRENLIFT_SSH_KEY_PATH", "WRENLIFT_DEV", "WRENLIFT_DIST_URL"})
            env_.unset(name);
        // Remembered just before the change of directory, so a non-empty old_cwd_ means there is a
        // directory to go back to.
        old_cwd_ = fs::current_path();
        fs::current_path(project_);
    }

    // Runs before the members are destroyed, so the process has left the temporary tree by the
    // time root_ goes away. An empty path means SetUp did not get as far as moving.
    void TearDown() override {
        if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    }

    // Built from home_ and not from HOME, so it does not follow a test that points HOME elsewhere.
    fs::path config_file() const { return home_ / ".wrenlift" / "config.json"; }

    // Creates .wrenlift first because a test may write the file before a load has had the chance
    // to make the directory.
    void write_config(const std::string& text) {
        fs::create_directories(config_file().parent_path());
        write_text(config_file(), text);
    }

    // Lands in the current directory, where SetUp has put the process and where the project file
    // is looked up.
    void write_project(const std::string& text) { write_text(project_ / "wrenlift.json", text); }

    // Declared first and so destroyed last: root_ is gone before the variables are restored.
    ScopedEnv env_;
    std::optional<platform::PrivateTempDir> root_;
    fs::path home_;
    fs::path project_;
    fs::path old_cwd_;
};

TEST_F(ConfigOnDisk, PathIsInTheHomeDirectoryWhichGetsCreated) {
    // Neither "not" nor "yet" exists, so the missing parents have to be created along with
    // .wrenlift. The file itself must not appear, as asking for the path is not a save.
    auto nested_home = home_ / "not" / "yet";
    env_.set("HOME", nested_home.string());
    auto path = Config::config_path();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, nested_home / ".wrenlift" / "config.json");
    EXPECT_TRUE(fs::is_directory(nested_home / ".wrenlift"));
    EXPECT_FALSE(fs::exists(*path));
    EXPECT_TRUE(Config::config_path());  // an existing directory is fine
}

TEST_F(ConfigOnDisk, PathFailsWithTheSystemErrorWhenTheDirectoryCannotBeMade) {
    // A regular file with the directory's name makes the creation fail. The load has to pass that
    // error on: the required settings are missing too, but ErrorSource::os shows that the
    // directory step comes first.
    write_text(home_ / ".wrenlift", "a file in the way");
    auto path = Config::config_path();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().source(), ErrorSource::os);
    auto loaded = Config::load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().source(), ErrorSource::os);
}

TEST_F(ConfigOnDisk, EnvironmentAloneIsEnoughAndWritesNoFile) {
    env_.set("WRENLIFT_IP", "192.0.2.7");
    env_.set("WRENLIFT_USER", "deploy");
    auto loaded = Config::load();
    ASSERT_TRUE(loaded) << error_text(loaded);
    EXPECT_EQ(*loaded, (Config{"192.0.2.7", "deploy", std::nullopt}));
    EXPECT_TRUE(fs::is_directory(home_ / ".wrenlift"));
    EXPECT_FALSE(fs::exists(config_file()));

    // An empty key path from the environment is kept as a present, empty value, unlike an empty
    // address or user, which makes the load fail.
    env_.set("WRENLIFT_SSH_KEY_PATH", "");
    loaded = Config::load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->ssh_key_path, std::optional<std::string>(""));
}

TEST_F(ConfigOnDisk, IncompleteSettingsAreRefused) {
    // A nullopt file means config.json does not exist for that row; env lists the variables set on
    // top of it.
    struct Case {
        std::optional<std::string> file;
        std::map<std::string, std::string> env;
    };
    // An empty variable is not skipped in favour of the file: in the fourth row the file is
    // complete, yet the empty WRENLIFT_IP replaces its address and the load is refused.
    const Case cases[] = {
        {std::nullopt, {}},
        {std::nullopt, {{"WRENLIFT_IP", "a"}}},
        {std::nullopt, {{"WRENLIFT_IP", "a"}, {"WRENLIFT_USER", ""}}},
        {R"({"ip": "a", "user": "b"})", {{"WRENLIFT_IP", ""}}},
        {R"({"ip": "", "user": "b"})", {}},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so its destructor clears the row's variables before the next one
        // starts. The fixture's env_ would keep them until the end of the test.
        ScopedEnv scoped;
        std::error_code ec;
        // The error_code form does not throw, and a missing file, as in the first row, is not a
        // problem.
        fs::remove(config_file(), ec);
        if (c.file) write_config(*c.file);
        for (const auto& [name, value] : c.env) scoped.set(name, value);
        auto loaded = Config::load();
        ASSERT_FALSE(loaded) << c.file.value_or("(no file)");
        EXPECT_EQ(loaded.error().source(), ErrorSource::message);
        EXPECT_EQ(loaded.error().text(), missing_configuration) << c.file.value_or("(no file)");
    }
}

TEST_F(ConfigOnDisk, EnvironmentOverridesTheFileButCannotRepairIt) {
    write_config(R"({"ip": "file-ip", "user": "file-user", "ssh_key_path": "/file/key", "future": 1})");
    auto loaded = Config::load();
    ASSERT_TRUE(loaded) << error_text(loaded);
    EXPECT_EQ(*loaded, (Config{"file-ip", "file-user", "/file/key"}));

    // Variables set here stay in force for the rest of the test, and each load reads them afresh.
    // WRENLIFT_USER is still unset, so the user keeps coming from the file.
    env_.set("WRENLIFT_IP", "env-ip");
    env_.set("WRENLIFT_SSH_KEY_PATH", "/env/key");
    loaded = Config::load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, (Config{"env-ip", "file-user", "/env/key"}));

    // A value that is not UTF-8 does not count as set.
    env_.set("WRENLIFT_USER", "bad\xff");
    loaded = Config::load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->user, "file-user");

    env_.set("WRENLIFT_USER", "env-user");
    // By now the environment supplies both required values, but the file lacks user and is parsed
    // with its own requirements first. The error points at its closing brace, column 17.
    write_config(R"({"ip": "file-ip"})");
    loaded = Config::load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "missing field `user` at line 1 column 17");
}

TEST_F(ConfigOnDisk, UnreadableFilesAreSystemErrors) {
    // The lone byte E9 is not valid UTF-8. Parsing such text directly gives a JSON error, but the
    // load rejects it while reading, as a system error with EILSEQ.
    write_config("{\"ip\": \"caf\xe9\", \"user\": \"b\"}");
    auto loaded = Config::load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().source(), ErrorSource::os);
    EXPECT_EQ(loaded.error().code(), EILSEQ);

    fs::remove(config_file());
    // A directory in the file's place can be opened but not read as a file, hence EISDIR and not
    // the result for a missing file.
    fs::create_directories(config_file());
    loaded = Config::load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().source(), ErrorSource::os);
    EXPECT_EQ(loaded.error().code(), EISDIR);
}

TEST_F(ConfigOnDisk, SavedFileHasTheExactLayout) {
    struct Case {
        Config config;
        std::string file;
    };
    const Case cases[] = {
        {{"10.0.0.1", "deploy", std::nullopt},
         "{\n  \"ip\": \"10.0.0.1\",\n  \"user\": \"deploy\",\n  \"ssh_key_path\": null\n}"},
        {{"h", "say \"hi\"", "C:\\Users\\me\\.ssh\\id_ed25519"},
         "{\n  \"ip\": \"h\",\n  \"user\": \"say \\\"hi\\\"\",\n"
         "  \"ssh_key_path\": \"C:\\\\Users\\\\me\\\\.ssh\\\\id_ed25519\"\n}"},
        {{"tab\there", std::string("nl\ncr\r\b\f\x01\x1f", 10), "\xC3\xBCn\xC3\xAF\xF0\x9F\x9A\x80"},
         "{\n  \"ip\": \"tab\\there\",\n  \"user\": \"nl\\ncr\\r\\b\\f\\u0001\\u001f\",\n"
         "  \"ssh_key_path\": \"\xC3\xBCn\xC3\xAF\xF0\x9F\x9A\x80\"\n}"},
        {{"", "", ""}, "{\n  \"ip\": \"\",\n  \"user\": \"\",\n  \"ssh_key_path\": \"\"\n}"},
    };
    for (const auto& c : cases) {
        // The text is checked on its own and then again from disk, so a mistake in formatting can
        // be told from one in writing. The last row also writes a shorter file over a longer one.
        EXPECT_EQ(c.config.to_file_text(), c.file);
        auto saved = c.config.save();
        ASSERT_TRUE(saved) << saved.error().text();
        EXPECT_EQ(read_text(config_file()), c.file);
    }
}

TEST_F(ConfigOnDisk, SaveThenLoadGivesTheSameRecord) {
    // Address and user are non-empty in these records because the load refuses empty ones,
    // although save() writes them. The fixture has cleared the variables, so what is loaded comes
    // from the file alone.
    const Config configs[] = {
        {"10.0.0.1", "deploy", std::nullopt},
        {"::1", "quote\"back\\slash", "C:\\keys\\id \"rsa\""},
        {"h\xC3\xB6st", "\xC3\xBCser", "/home/\xC3\xBC/.ssh/id"},
    };
    for (const auto& config : configs) {
        ASSERT_TRUE(config.save());
        auto loaded = Config::load();
        ASSERT_TRUE(loaded) << error_text(loaded);
        EXPECT_EQ(*loaded, config);
    }
}

TEST_F(ConfigOnDisk, SaveReplacesTheWholeFileAndDropsUnknownKeys) {
    // The old text is longer than the new, so writing over it without truncating or replacing
    // would leave a tail that the comparison catches.
    write_config(R"({"ip": "old", "user": "old", "ssh_key_path": "/a/much/longer/path/than/this", "x": 1})");
    Config config{"new", "u", std::nullopt};
    ASSERT_TRUE(config.save());
    EXPECT_EQ(read_text(config_file()), config.to_file_text());
}

TEST_F(ConfigOnDisk, FailedSaveLeavesNoTemporaryFileBehind) {
    // A directory where the file should be makes the final rename fail,
    // after everything else has been done.
    fs::create_directories(config_file() / "occupied");
    Config config{"a", "b", std::nullopt};
    auto saved = config.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().source(), ErrorSource::os);
    EXPECT_TRUE(fs::is_directory(config_file() / "occupied"));
    std::size_t entries = 0;
    // Counts what is in .wrenlift after the failed save; a leftover temporary file there would
    // make it two.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(config_file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u) << "only config.json itself should be there";
}

// ---- merging with the project file -----------------------------------------

TEST_F(ConfigOnDisk, NoProjectFileGivesTheDefaultRecordAndTheGlobalSettings) {
    write_config(R"({"ip": "g", "user": "gu"})");
    auto local = LocalConfig::load();
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, LocalConfig{});
    auto merged = Config::load_merged();
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, (Config{"g", "gu", std::nullopt}));
}

TEST_F(ConfigOnDisk, ProjectFileWinsOverEnvironmentWhichWinsOverGlobalFile) {
    // The expected record is a Config, so project keys such as domain or container_port have no
    // place in it and must leave the other values unchanged.
    struct Case {
        std::string project;
        Config expected;
    };
    // The key path has no variable set, so it shows the global file through. A null project value
    // falls back to the next source, while an empty one wins: {"ip": ""} gives an empty address,
    // and the merged result is not checked again for missing settings. The faulty rows include a
    // valid ip or user to show that nothing is taken over from them.
    const Case cases[] = {
        {R"({"ip": "project-ip"})", {"project-ip", "env-user", "/global/key"}},
        {R"({"ip": null, "user": "pu", "ssh_key_path": "/project/key"})", {"env-ip", "pu", "/project/key"}},
        {R"({"ip": ""})", {"", "env-user", "/global/key"}},
        {R"({"domain": "d", "project": "p", "container": "c", "container_port": 1, "port": 2})",
         {"env-ip", "env-user", "/global/key"}},
        // A project file with any error is ignored as a whole.
        {R"({"user": "pu", "container_port": 70000})", {"env-ip", "env-user", "/global/key"}},
        {R"({"user": "pu", "container_port": "8080"})", {"env-ip", "env-user", "/global/key"}},
        {R"({"ip": "project-ip", "user": "-oProxyCommand=x"})", {"env-ip", "env-user", "/global/key"}},
        {R"({"ip": "project-ip", "ip": "again"})", {"env-ip", "env-user", "/global/key"}},
        {"{\"ip\": \"project-ip\", \"user\": \"\xff\"}", {"env-ip", "env-user", "/global/key"}},
        {R"({"ip": "project-ip")", {"env-ip", "env-user", "/global/key"}},
    };
    write_config(R"({"ip": "global-ip", "user": "global-user", "ssh_key_path": "/global/key"})");
    env_.set("WRENLIFT_IP", "env-ip");
    env_.set("WRENLIFT_USER", "env-user");
    for (const auto& c : cases) {
        write_project(c.project);
        auto merged = Config::load_merged();
        ASSERT_TRUE(merged) << c.project << ": " << error_text(merged);
        EXPECT_EQ(*merged, c.expected) << c.project;
    }
}

// The global settings have to load on their own before the project file is merged in, and their
// error is returned unchanged, even though the project file here would supply both values.
TEST_F(ConfigOnDisk, ProjectFileCannotStandInForMissingGlobalSettings) {
    write_project(R"({"ip": "p", "user": "pu"})");
    auto merged = Config::load_merged();
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().text(), missing_configuration);

    write_config(R"({"ip": "g"})");
    merged = Config::load_merged();
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().text(), "missing field `user` at line 1 column 11");
}

TEST_F(ConfigOnDisk, ProjectFileIsLookedUpOnlyInTheCurrentDirectory) {
    write_config(R"({"ip": "g", "user": "gu"})");
    // Placed one level above the current directory to show that parents are not searched, either
    // by LocalConfig::load or by the merge.
    write_text(project_.parent_path() / "wrenlift.json", R"({"ip": "parent", "project": "parent"})");
    auto local = LocalConfig::load();
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, LocalConfig{});
    auto merged = Config::load_merged();
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->ip, "g");

    write_project(R"({"project": "shop", "container_port": 3000})");
    local = LocalConfig::load();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->project, "shop");
    EXPECT_EQ(local->container_port, 3000);
}

TEST_F(ConfigOnDisk, UnreadableProjectFileIsAnError) {
    // Loading the project file directly reports what went wrong, whereas load_merged leaves a
    // faulty project file out and carries on.
    write_project("{\"project\": \"\xe9\"}");
    auto local = LocalConfig::load();
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().code(), EILSEQ);

    fs::remove(project_ / "wrenlift.json");
    fs::create_directory(project_ / "wrenlift.json");
    local = LocalConfig::load();
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().code(), EISDIR);
}

// ---- version and distribution service --------------------------------------

// The build's version, as CMake's project version states it, without a "v".
TEST(ConfigVersion, IsThePlainVersionNumber) {
    EXPECT_EQ(Config::get_version(), WRENLIFT_VERSION);
    // regex_match has to cover the whole string, so a "v" in front or a suffix after the third
    // number fails.
    EXPECT_TRUE(std::regex_match(Config::get_version(), std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)")));
}

TEST(DistributionBase, OnlyExactlyOneSelectsTheDevelopmentServer) {
    struct Case {
        std::optional<std::string> dev;
        std::string expected;
    };
    // The comparison is exact: "true" does not count, nor does a 1 with a space on either side.
    const Case cases[] = {
        {std::nullopt, WRENLIFT_PRODUCTION_ORIGIN},
        {"", WRENLIFT_PRODUCTION_ORIGIN},
        {"0", WRENLIFT_PRODUCTION_ORIGIN},
        {"true", WRENLIFT_PRODUCTION_ORIGIN},
        {"1 ", WRENLIFT_PRODUCTION_ORIGIN},
        {" 1", WRENLIFT_PRODUCTION_ORIGIN},
        {"1", "http://localhost:3000"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        // Cleared because a replacement origin inherited from the caller's environment would
        // change the expected production result. These tests do not use the fixture, so they have
        // to do this themselves.
        env.unset("WRENLIFT_DIST_URL");
        if (c.dev)
            env.set("WRENLIFT_DEV", *c.dev);
        else
            env.unset("WRENLIFT_DEV");
        // The answer changes from row to row within one process, so the variable has to be read on
        // each call; a value cached at first use would fail the last row.
        EXPECT_EQ(get_base_url(), c.expected) << c.dev.value_or("(unset)");
    }
    EXPECT_EQ(std::string(WRENLIFT_PRODUCTION_ORIGIN).rfind("https://", 0), 0u);
}

TEST(DistributionBase, ProductionOriginCanBeReplacedFromTheEnvironment) {
    struct Case {
        std::optional<std::string> url;
        std::string expected;
    };
    // An empty variable counts as unset. The slash at the end is dropped while the path before it
    // stays, so .../dist/ becomes .../dist.
    const Case cases[] = {
        {std::nullopt, WRENLIFT_PRODUCTION_ORIGIN},
        {"", WRENLIFT_PRODUCTION_ORIGIN},
        {"https://mirror.example", "https://mirror.example"},
        {"https://mirror.example/", "https://mirror.example"},
        {"http://127.0.0.1:8000/dist/", "http://127.0.0.1:8000/dist"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.unset("WRENLIFT_DEV");
        if (c.url)
            env.set("WRENLIFT_DIST_URL", *c.url);
        else
            env.unset("WRENLIFT_DIST_URL");
        // With the development switch off, the two functions must agree; the checks after it is
        // set show where they part.
        EXPECT_EQ(production_origin(), c.expected);
        EXPECT_EQ(get_base_url(), c.expected);
        // The development switch leaves the origin the agent is fetched from alone.
        env.set("WRENLIFT_DEV", "1");
        EXPECT_EQ(production_origin(), c.expected);
        EXPECT_EQ(get_base_url(), "http://localhost:3000");
    }
}

}  // namespace
}  // namespace wrenlift
