// The agent's own decisions: which names it accepts, which releases it keeps,
// how it reads its settings, what it asks of podman and of the proxy.
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/container/healthcheck.hpp"
#include "server/container/podman_args.hpp"
#include "server/deploy/bootstrap.hpp"
#include "server/deploy/names.hpp"
#include "server/deploy/releases.hpp"
#include "server/deploy/self_install.hpp"
#include "server/deploy/settings.hpp"
#include "server/main/error_text.hpp"
#include "server/main/privileges.hpp"
#include "server/main/secret_arguments.hpp"
#include "server/proxy/caddyfile.hpp"
#include "server/proxy/site_domain.hpp"

namespace wrenlift {
namespace {

// Three checks of differing strictness are compared here. What podman cannot tag fails the first
// yet passes the other two, so a rule tightened for new projects must not leak into the checks
// that name containers or permit removal.
TEST(Names, ProjectAndContainerNames) {
    for (const char* good : {"hello", "my-app_2", "A.b", "x", "0day", "a__b", "a---b", "HaP"})
        EXPECT_TRUE(check_project_name(good)) << good;
    // The vector holds std::string rather than const char* because one entry is built at run time:
    // 64 letters, one past the longest accepted name. Others begin with a dash, which a command
    // line could take for an option, or with a dot, or hold a slash, a space or shell syntax.
    const std::vector<std::string> bad_names{"",     "-lead", ".hidden",           "a/b", "a b", "a;b",
                                             "$(x)", "..",    std::string(64, 'a')};
    for (const std::string& bad : bad_names) EXPECT_FALSE(check_project_name(bad)) << bad;
    // The upper edge from the accepting side: 63 characters pass and 64 fail.
    EXPECT_TRUE(check_project_name(std::string(63, 'a')));
    // What podman cannot tag: a separator at an end, two in a row, three
    // underscores. They still name a container, and an earlier agent's
    // project of such a name can still be removed.
    for (const char* untaggable : {"x-", "x.", "x_", "a..b", "x___y", "a._b", "a-.b", "a_-b"}) {
        EXPECT_FALSE(check_project_name(untaggable)) << untaggable;
        EXPECT_TRUE(check_container_name(untaggable)) << untaggable;
        EXPECT_TRUE(check_removable_project_name(untaggable)) << untaggable;
    }
}

// Image repositories must be lower case while project names need not be, so lowering alone would
// let two projects overwrite each other's images.
TEST(Names, ProjectsNeverShareAnImage) {
    EXPECT_EQ(image_tag("hello", "7"), "localhost/wrenlift-hello:7");
    // The name is lowered and the positions of its capitals, counted from 0, follow in an extra
    // path part. In My.App the M is at 0 and the A at 3, giving capitals-0-3. A name without
    // capitals gets no such part, as the line above shows.
    EXPECT_EQ(image_tag("My.App", "7"), "localhost/wrenlift-my.app/capitals-0-3:7");
    // Spellings that differ only in case or in a dot, plus one name that imitates the suffix. Hap
    // and hap-capitals-0 stay apart because the suffix is joined by a slash, which
    // check_project_name refuses inside a name.
    const std::vector<std::string> names{"hap", "HaP", "HAP", "Hap", "haP", "hap-capitals-0", "h.ap", "h.aP"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Starting at i + 1 compares each pair once and never a name with itself, which would
        // always be equal.
        for (std::size_t j = i + 1; j < names.size(); ++j)
            EXPECT_NE(image_repository(names[i]), image_repository(names[j])) << names[i] << " " << names[j];
    }
}

TEST(Names, Domains) {
    for (const char* good : {"hello.localhost", "example.com", "a-b.c.test", "127.0.0.1", "localhost"})
        EXPECT_TRUE(check_domain(good)) << good;
    // Braces and line breaks have meaning in a Caddyfile, so a domain holding them could end its
    // site block early or open another. Wildcards, ports and paths are refused too: the value has
    // to be a bare host.
    for (const char* bad : {"", "a..b", ".a", "a.", "-a.com", "a-.com", "a b.com", "a{b}.com", "a.com\n{",
                            "*.example.com", "a.com:80", "a/b"})
        EXPECT_FALSE(check_domain(bad)) << bad;
    // Domains are compared and written in lower case, since DNS names ignore case.
    EXPECT_EQ(normalized_domain("HAPD.LocalHost").value(), "hapd.localhost");
    // Named whole, whatever it holds.
    auto invalid = normalized_domain("test {\n\treverse_proxy 10.0.0.1\n}");
    // An ASSERT, not an EXPECT, because the next line reads error(), which needs a failed result.
    ASSERT_FALSE(invalid);
    // Line breaks and tabs in the refused value are shown as two-character escapes, so the message
    // stays on one line however the input was laid out.
    EXPECT_EQ(invalid.error().text(), "Invalid domain \"test {\\n\\treverse_proxy 10.0.0.1\\n}\"");
}

TEST(Names, ProjectFromUploadDirectory) {
    EXPECT_EQ(project_from_directory("/tmp/hello").value(), "hello");
    // A trailing slash does not change the project: the last named part of the path counts.
    EXPECT_EQ(project_from_directory("/tmp/hello/").value(), "hello");
    // The last part goes through the name rules, so .. is refused although it is a valid path. The
    // root below has no last part to take a name from.
    EXPECT_FALSE(project_from_directory("/tmp/.."));
    EXPECT_FALSE(project_from_directory("/"));
}

TEST(Releases, PruneKeepsTheNewestAndNeverTheLive) {
    // One row: the releases on disk, the live one if there is one, and the numbers expected to go,
    // lowest first.
    struct Case {
        std::vector<unsigned> releases;
        std::optional<unsigned> live;
        std::vector<unsigned> pruned;
    };
    // With three to keep, the live release takes one of the three places instead of adding a
    // fourth. For 1 to 5 with 1 live, 1, 5 and 4 stay and 2 and 3 go. The row 4, 1, 3, 2, 5 shows
    // that the input need not be sorted.
    const std::vector<Case> cases{
        {{}, std::nullopt, {}},
        {{1, 2, 3}, 3, {}},
        {{1, 2, 3, 4}, 4, {1}},
        {{4, 1, 3, 2, 5}, 5, {1, 2}},
        // A live release older than the rest (after a failed switch) stays.
        {{1, 2, 3, 4, 5}, 1, {2, 3}},
        {{1, 2, 3, 4}, std::nullopt, {1}},
    };
    for (const Case& c : cases) EXPECT_EQ(releases_to_prune(c.releases, c.live, 3), c.pruned);
}

TEST(Releases, LiveRecordReadsBackAndRejectsJunk) {
    LiveRelease live{12, "hello-12"};
    // Writing and parsing are tested as a pair, so the format may change as long as both sides
    // change together. Records already on disk would still be in the earlier format.
    EXPECT_EQ(parse_live_release(format_live_release(live)), live);
    EXPECT_EQ(parse_live_release(""), std::nullopt);
    // A release that is not a number voids the whole record, even with a container present.
    EXPECT_EQ(parse_live_release("release=x\ncontainer=c\n"), std::nullopt);
    // Both fields are required: a release number without its container yields no record, not a
    // half-filled one.
    EXPECT_EQ(parse_live_release("release=3\n"), std::nullopt);
}

TEST(Releases, PathsStayUnderTheStateRoot) {
    // The lock lies in a directory shared by the projects, outside the project's own tree, so
    // removing that tree does not take the lock file with it.
    auto paths = project_paths("/var/lib/wrenlift", "hello");
    EXPECT_EQ(paths.releases, "/var/lib/wrenlift/projects/hello/releases");
    EXPECT_EQ(paths.lock, "/var/lib/wrenlift/locks/hello.lock");
}

// Feeds the reader from a map in place of the process environment, so variables set on the machine
// running the tests cannot sway them. A name missing from the map comes back as nullopt, which is
// distinct from a variable set to some value.
Result<ServerSettings> settings_from(std::map<std::string, std::string> env) {
    // The map is captured by copy, so the lookup holds its own data and does not depend on the
    // parameter.
    return read_server_settings([env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

TEST(Settings, DefaultsNeedNoEnvironment) {
    auto settings = settings_from({});
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->state_root, "/var/lib/wrenlift");
    EXPECT_EQ(settings->proxy.http_port, 80);
    EXPECT_EQ(settings->proxy.admin_address, "127.0.0.1:2019");
    // The network is an optional, so this checks that none was chosen, leaving the caller able to
    // tell "not set" from a given name.
    EXPECT_FALSE(settings->network);
    EXPECT_FALSE(settings->pull_never);
    EXPECT_FALSE(settings->podman.root);
    EXPECT_EQ(settings->unpack_limit_mb, 2048u);
    EXPECT_EQ(settings->proxy.caddyfile, "/etc/caddy/Caddyfile");
    EXPECT_EQ(settings->https_wait, std::chrono::seconds(60));
    EXPECT_EQ(settings->https_port, 443);
    EXPECT_EQ(settings->systemd_unit_dir, "/etc/systemd/system");
}

// Values differ from the defaults, so a variable that was ignored or stored in the wrong field
// would show up below.
TEST(Settings, ReadFromTheEnvironment) {
    auto settings = settings_from({{"WRENLIFT_SERVER_STATE_ROOT", "/srv/wl"},
                                   {"WRENLIFT_SERVER_HTTP_PORT", "8081"},
                                   {"WRENLIFT_SERVER_CADDY_ADMIN", "127.0.0.1:3019"},
                                   {"WRENLIFT_SERVER_PODMAN_ROOT", "/srv/store"},
                                   {"WRENLIFT_SERVER_PODMAN_NETWORK", "slirp4netns"},
                                   {"WRENLIFT_SERVER_PULL", "never"},
                                   {"WRENLIFT_SERVER_HEALTH_TIMEOUT", "5"},
                                   {"WRENLIFT_SERVER_DRAIN_MS", ""},
                                   {"WRENLIFT_SERVER_UNPACK_LIMIT_MB", "64"},
                                   {"WRENLIFT_SERVER_CADDYFILE", "/srv/caddy/Caddyfile"},
                                   {"WRENLIFT_SERVER_HTTPS_WAIT", "0"},
                                   {"WRENLIFT_SERVER_HTTPS_PORT", "8443"},
                                   {"WRENLIFT_SERVER_SYSTEMD_UNIT_DIR", "/srv/units"},
                                   {"WRENLIFT_SERVER_INSTALL_ROOT", "/opt/local"}});
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->state_root, "/srv/wl");
    EXPECT_EQ(settings->proxy.http_port, 8081);
    EXPECT_EQ(settings->proxy.admin_address, "127.0.0.1:3019");
    EXPECT_EQ(settings->podman.root, "/srv/store");
    EXPECT_EQ(settings->network, "slirp4netns");
    // PULL is a word in the environment but a flag in the settings: never turns it on, and always
    // is refused in the next test.
    EXPECT_TRUE(settings->pull_never);
    // The timeout is given in whole seconds, while the drain variable carries its unit,
    // milliseconds, in its name.
    EXPECT_EQ(settings->health_timeout, std::chrono::seconds(5));
    EXPECT_EQ(settings->drain, std::chrono::milliseconds(2000));
    EXPECT_EQ(settings->unpack_limit_mb, 64u);
    EXPECT_EQ(settings->proxy.caddyfile, "/srv/caddy/Caddyfile");
    // Zero is a valid wait here, unlike the unpack limit and the ports, where zero is refused.
    EXPECT_EQ(settings->https_wait, std::chrono::seconds(0));
    EXPECT_EQ(settings->https_port, 8443);
    EXPECT_EQ(settings->systemd_unit_dir, "/srv/units");
    EXPECT_EQ(settings->install_root, "/opt/local");
}

TEST(Settings, UnusableValuesNameTheirVariable) {
    // The rows probe the edges of each kind of value. Paths must be absolute, ports lie in 1 to
    // 65535, and numbers must be digits to the end, so 80x, 2G and 1m are refused rather than read
    // as 80, 2 and 1.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"WRENLIFT_SERVER_STATE_ROOT", "relative/dir"},
        {"WRENLIFT_SERVER_HTTP_PORT", "0"},
        {"WRENLIFT_SERVER_HTTP_PORT", "70000"},
        {"WRENLIFT_SERVER_HTTP_PORT", "80x"},
        {"WRENLIFT_SERVER_PULL", "always"},
        {"WRENLIFT_SERVER_HEALTH_TIMEOUT", "-1"},
        {"WRENLIFT_SERVER_UNPACK_LIMIT_MB", "0"},
        {"WRENLIFT_SERVER_UNPACK_LIMIT_MB", "2G"},
        {"WRENLIFT_SERVER_CADDYFILE", "Caddyfile"},
        {"WRENLIFT_SERVER_HTTPS_WAIT", "1m"},
        {"WRENLIFT_SERVER_HTTPS_PORT", "0"},
        {"WRENLIFT_SERVER_HTTPS_PORT", "65536"},
        {"WRENLIFT_SERVER_SYSTEMD_UNIT_DIR", "units"},
        {"WRENLIFT_SERVER_INSTALL_ROOT", "usr/local"},
    };
    for (const auto& [name, value] : cases) {
        // One variable is set at a time and the rest take their defaults, which are known to be
        // accepted, so a refusal can come only from the value under test.
        auto settings = settings_from({{name, value}});
        ASSERT_FALSE(settings) << name << "=" << value;
        // The message must hold the full variable name, so that whoever set it can tell which of
        // many settings to correct.
        EXPECT_NE(settings.error().text().find(name), std::string::npos) << settings.error().text();
    }
}

TEST(AgentSelfInstall, LivesUnderTheInstallRootAndIsLinkedOnlyWhereNothingOfTheOwnersIs) {
    const AgentCommandPaths paths = agent_command_paths("/usr/local");
    EXPECT_EQ(paths.program, "/usr/local/lib/wrenlift/wrenlift-server");
    EXPECT_EQ(paths.command, "/usr/local/bin/wrenlift-server");
    struct Case {
        CommandPathHolds holds;
        // Where a link points. It is empty when there is no link, and may be empty for a link as
        // well.
        std::optional<std::filesystem::path> target;
        LinkStep step;
    };
    // A link is kept only when its stored target equals the program path as written. The relative
    // target leads from /usr/local/bin to the same program, yet it is made anew, because nothing
    // is resolved before comparing. Anything that is not a link is left alone, whatever the
    // target.
    const std::vector<Case> cases{
        {CommandPathHolds::nothing, std::nullopt, LinkStep::make},
        {CommandPathHolds::link, paths.program, LinkStep::keep},
        {CommandPathHolds::link, "/tmp/wrenlift-server", LinkStep::make},
        {CommandPathHolds::link, "../lib/wrenlift/wrenlift-server", LinkStep::make},
        {CommandPathHolds::link, std::nullopt, LinkStep::make},
        {CommandPathHolds::something_else, std::nullopt, LinkStep::leave_alone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link_step(c.holds, c.target, paths.program), c.step)
            << static_cast<int>(c.holds) << " " << (c.target ? c.target->string() : "-");
}

TEST(Bootstrap, NamesThePackagesAFreshServerLacks) {
    const std::vector<std::string> everything{"podman",       "caddy",     "slirp4netns", "netavark",
                                              "aardvark-dns", "catatonit", "iptables"};
    // A probe that finds nothing must yield the full list, in this order. The probe is passed in,
    // so the result does not depend on what the test machine has installed.
    EXPECT_EQ(missing_server_packages([](const char*, const std::vector<const char*>&) { return false; }),
              everything);
    // netavark installed without its recommends: its DNS helper is all that lacks.
    auto without_dns = [](const char* program, const std::vector<const char*>& places) {
        // The probe is asked about a program name, a list of places, or both. Denying any question
        // that mentions the DNS helper's path makes just that package look absent.
        for (const char* place : places)
            if (std::string_view(place).ends_with("/aardvark-dns")) return false;
        // Everything else counts as found, provided the question names something. A question with
        // neither a program nor a place is answered with no, so an empty lookup would surface as
        // an extra missing package.
        return program != nullptr || !places.empty();
    };
    EXPECT_EQ(missing_server_packages(without_dns), std::vector<std::string>{"aardvark-dns"});
}

// The whole argument list is compared, order included, so adding or moving an option in
// podman_run_args needs a matching change here.
TEST(PodmanArgs, RunPublishesOnLoopbackOnlyWithLimitsAndLabels) {
    ContainerRun options;
    options.name = "hello-3";
    options.image = "localhost/wrenlift-hello:3";
    options.container_port = 3000;
    options.labels = {{"wrenlift.project", "hello"}, {"wrenlift.release", "3"}};
    options.env_file = "/s/releases/3/.env.production";
    options.network = "wrenlift-hello";
    options.hosts = {{"hello-postgres", "10.89.3.254"}};
    options.open_files = 1024;
    const std::vector<std::string> expected{"run",
                                            "--detach",
                                            "--init",
                                            "--restart=always",
                                            "--name",
                                            "hello-3",
                                            "--publish",
                                            "127.0.0.1::3000",
                                            "--ulimit",
                                            "nofile=1024:1024",
                                            "--network",
                                            "wrenlift-hello",
                                            "--add-host",
                                            "hello-postgres:10.89.3.254",
                                            "--env-file",
                                            "/s/releases/3/.env.production",
                                            "--label",
                                            "wrenlift.project=hello",
                                            "--label",
                                            "wrenlift.release=3",
                                            "localhost/wrenlift-hello:3"};
    EXPECT_EQ(podman_run_args(options), expected);
}

TEST(PodmanArgs, BuildAndGlobalOptions) {
    // The last member is pull_never, which adds --pull=never. The docker format matters for health
    // checks: the OCI image format has no place for a HEALTHCHECK instruction, so it would be
    // dropped from the image.
    ImageBuild options{"localhost/wrenlift-a:1", "/s/releases/1", {{"wrenlift.project", "a"}}, true};
    EXPECT_EQ(podman_build_args(options),
              (std::vector<std::string>{"build", "--format", "docker", "--tag", "localhost/wrenlift-a:1",
                                        "--pull=never", "--label", "wrenlift.project=a", "/s/releases/1"}));
    options.pull_never = false;
    // The list above has nine words; without --pull=never eight remain, so the flag is left out
    // altogether and not replaced by another policy.
    EXPECT_EQ(podman_build_args(options).size(), 8u);
    EXPECT_EQ(podman_global_args(PodmanStore{"/r", "/rr"}),
              (std::vector<std::string>{"--root", "/r", "--runroot", "/rr"}));
    // With no store given no option is passed, and podman falls back to its own configured
    // storage.
    EXPECT_TRUE(podman_global_args(PodmanStore{}).empty());
}

TEST(PodmanArgs, PublishedPort) {
    EXPECT_EQ(parse_published_port("127.0.0.1:43567\n"), 43567);
    // When several bindings are listed the first line decides: port 1, not 2.
    EXPECT_EQ(parse_published_port("127.0.0.1:1\n0.0.0.0:2\n"), 1);
    EXPECT_EQ(parse_published_port(""), std::nullopt);
    EXPECT_EQ(parse_published_port("127.0.0.1:"), std::nullopt);
    // The number is checked against the port range rather than cut down to 16 bits, which would
    // turn 99999 into 34463.
    EXPECT_EQ(parse_published_port("127.0.0.1:99999"), std::nullopt);
}

TEST(Healthcheck, ReadsTheChecksTestAndTimeout) {
    struct Case {
        std::string inspected;
        std::optional<std::string> test;
        std::chrono::milliseconds timeout{0};
    };
    // The first line is the timeout in nanoseconds, and each further line is one word of the test,
    // joined here by spaces. 2000000000 becomes 2 s. 1500000 is 1.5 ms and rounds up to 2 ms, so a
    // wait is not cut shorter than the check allows. NONE means the image switched its check off,
    // which counts as having none.
    const std::vector<Case> cases{
        {"2000000000\nCMD-SHELL\nsleep 1000\n", "CMD-SHELL sleep 1000", std::chrono::seconds(2)},
        // Without --timeout podman waits its own default.
        {"0\nCMD\ntest\n-f\n/ok\n", "CMD test -f /ok", default_healthcheck_timeout},
        {"1500000\nCMD\ntrue\n", "CMD true", std::chrono::milliseconds(2)},
        {"0\nNONE\n", std::nullopt},
        {"", std::nullopt},
        {"\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inspected);
        const auto check = parse_healthcheck(c.inspected);
        // Presence must agree before the values are compared; after this, a missing check also
        // means that c.test is empty, and the row is done.
        ASSERT_EQ(check.has_value(), c.test.has_value());
        if (!check) continue;
        EXPECT_EQ(check->test, *c.test);
        EXPECT_EQ(check->timeout, c.timeout);
    }
}

TEST(Healthcheck, ExecSessionsAndTheNewOnes) {
    // The text holds the container's pid, then its static directory, then one exec session id per
    // line.
    const auto before =
        parse_exec_sessions("4242\n/var/lib/containers/storage/overlay-containers/c/userdata\naa11\n");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->container_pid, 4242);
    EXPECT_EQ(before->static_dir, "/var/lib/containers/storage/overlay-containers/c/userdata");
    const auto after = parse_exec_sessions(
        "4242\n/var/lib/containers/storage/overlay-containers/c/userdata\n"
        "bb22\naa11\ncc33\n");
    ASSERT_TRUE(after);
    // Sessions are matched by id, not by position: aa11 sits between the new ones in the second
    // listing and still drops out. The rest keep the order of that listing.
    EXPECT_EQ(new_sessions(*before, *after), (std::vector<std::string>{"bb22", "cc33"}));
    // A stopped container has no pid; an id must be one that names a folder.
    for (const char* refused : {"0\n/s\n", "\n", "12\nrelative\n", "12\n/s\n../../etc\n", "x\n/s\n"})
        EXPECT_FALSE(parse_exec_sessions(refused)) << refused;
}

TEST(Caddyfile, LocalDomainsAreServedOverPlainHttp) {
    EXPECT_EQ(site_address("hello.localhost"), "http://hello.localhost");
    EXPECT_EQ(site_address("app.test"), "http://app.test");
    EXPECT_EQ(site_address("10.1.2.3"), "http://10.1.2.3");
    EXPECT_EQ(site_address("example.com"), "example.com");
    // The local suffix counts only at the end of the name, so localhost as a first label changes
    // nothing.
    EXPECT_EQ(site_address("localhost.example.com"), "localhost.example.com");
    // The answer is lowered as well. Suffixes are matched by whole labels: mylocalhost.com merely
    // contains localhost, and test.io has test as its first label, so both count as public.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"HAPD.LOCALHOST", "http://hapd.localhost"},
        {"Shop.Example.COM", "shop.example.com"},
        // No public suffix: no certificate can be had for these.
        {"intranet", "http://intranet"},
        {"printer.lan", "http://printer.lan"},
        {"nas.home.arpa", "http://nas.home.arpa"},
        {"LOCALHOST", "http://localhost"},
        {"mylocalhost.com", "mylocalhost.com"},
        {"test.io", "test.io"},
    };
    for (const auto& [domain, address] : cases) EXPECT_EQ(site_address(domain), address) << domain;
}

TEST(SiteDomain, ReadsBackTheDomainOfASite) {
    EXPECT_EQ(site_domain(site_block("A.localhost", 41000)), "a.localhost");
    EXPECT_EQ(site_domain(site_block("shop.example.com", 41000)), "shop.example.com");
    EXPECT_EQ(site_domain("\n  https://x.example.org {\n}\n"), "x.example.org");
    EXPECT_EQ(site_domain(""), std::nullopt);
    // A block that opens with a brace has no address in front of it, so there is no domain to
    // report.
    EXPECT_EQ(site_domain("{\n}\n"), std::nullopt);
}

TEST(ErrorText, ShowsLinesAsTheyAreButNoTerminalControl) {
    // Line breaks, tabs and backslashes pass through, the closing line break is dropped, and a
    // carriage return before a line break disappears. Other control bytes are spelled out: the
    // escape byte becomes the four characters \x1b, so text from a build cannot retitle or
    // recolour the terminal.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"The image build failed:\nbuilding at STEP \"RUNN \": Unknown instruction: \"RUNN\"\n",
         "The image build failed:\nbuilding at STEP \"RUNN \": Unknown instruction: \"RUNN\""},
        {"a\tb\\c", "a\tb\\c"},
        {"line\r\nnext", "line\nnext"},
        {"\x1b]0;owned\x07red", "\\x1b]0;owned\\x07red"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(agent_error_text(Error::message(text)), shown) << text;
    // An error from the operating system is shown by its own diagnostic, unchanged.
    EXPECT_EQ(agent_error_text(Error::os(ENOENT)), Error::os(ENOENT).diagnostic());
}

TEST(Privileges, SudoKeepsTheSettingsAndMarksTheRerun) {
    // With -n sudo fails instead of asking for a password nobody may be there to type. The -- ends
    // sudo's own options, and env sets the marker by which the second run can be told from the
    // first. Arguments stay separate words, so "a b" needs no quoting.
    EXPECT_EQ(sudo_args("/tmp/wrenlift-server", {"rm", "--project", "a b"}, {"WRENLIFT_SERVER_STATE_ROOT"}),
              (std::vector<std::string>{"-n", "--preserve-env=WRENLIFT_SERVER_STATE_ROOT", "--", "env",
                                        "WRENLIFT_SERVER_SUDO=1", "/tmp/wrenlift-server", "rm", "--project",
                                        "a b"}));
    // With no variables to keep the option is left out entirely, because --preserve-env without a
    // list asks sudo to keep the whole environment.
    EXPECT_EQ(sudo_args("/x", {}, {}),
              (std::vector<std::string>{"-n", "--", "env", "WRENLIFT_SERVER_SUDO=1", "/x"}));
}

TEST(SecretArguments, ValuesAreFoundWipedInPlaceAndLeftOutOfTheRerun) {
    struct Case {
        std::vector<std::string> args;
        // Each secret is a word index and the offset in that word where the value starts: 0 when
        // the value is a word of its own, 14 after --db-password=, which is 14 characters long.
        std::vector<SecretValue> secrets;
        std::vector<std::string> rerun;
    };
    const std::string agent = "/tmp/wrenlift-server";
    // In the first row the option is word 4 and its value word 5, hence {5, 0}. In
    // --db-password=two=2 only the first equals sign separates, so the value is two=2. The rerun
    // drops the option together with its value, and an option left without a value is dropped too.
    const std::vector<Case> cases{
        {{agent, "push", "--project", "/tmp/a", "--db-password", "s3cret", "--db", "redis"},
         {{5, 0}},
         {agent, "push", "--project", "/tmp/a", "--db", "redis"}},
        {{agent, "push", "--db-password=-starts-with-a-dash", "--project", "/tmp/a"},
         {{2, 14}},
         {agent, "push", "--project", "/tmp/a"}},
        // Before the subcommand as well as after it.
        {{agent, "--db-password", "one", "push", "--db-password=two=2"}, {{2, 0}, {4, 14}}, {agent, "push"}},
        // Only the option itself: other options that begin alike, and values
        // that merely hold its name, are no secrets.
        {{agent, "push", "--db-passwords", "x", "--domain", "--db-password-x"},
         {},
         {agent, "push", "--db-passwords", "x", "--domain", "--db-password-x"}},
        // No value to take: nothing to wipe; the parser refuses the line.
        {{agent, "push", "--db-password"}, {}, {agent, "push"}},
        // The program's own name is never an option.
        {{"--db-password", "push"}, {}, {"--db-password", "push"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_secret_values(c.args), c.secrets) << c.args.back();
        EXPECT_EQ(without_secret_options(c.args), c.rerun) << c.args.back();
        // Wiped in a copy laid out as argv is: only the values' bytes change.
        std::vector<std::vector<char>> memory;
        // Each word is copied with its closing zero byte, hence the + 1, just as the system lays
        // out arguments.
        for (const std::string& word : c.args)
            memory.emplace_back(word.c_str(), word.c_str() + word.size() + 1);
        // The pointers lead into the buffers of memory, which must not be resized from here on.
        // Unlike a real argv this one has no closing null pointer, so the number of words has to
        // come from c.args.
        std::vector<char*> argv;
        for (auto& word : memory) argv.push_back(word.data());
        wipe_secret_values(c.args, argv.data());
        // The expected bytes are built from the find results: everything before the offset stays
        // and the rest becomes zero bytes. For --db-password=two=2, 19 characters long, the first
        // 14 stay and 5 are cleared.
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            std::string expected = c.args[i];
            for (const SecretValue& secret : c.secrets)
                if (secret.word == i)
                    expected = expected.substr(0, secret.offset) +
                               std::string(expected.size() - secret.offset, '\0');
            // The string is built with an explicit length, since one read up to the first zero
            // byte would stop at the wiped part and miss bytes left behind it.
            EXPECT_EQ(std::string(memory[i].data(), memory[i].size() - 1), expected) << i;
            EXPECT_EQ(memory[i].back(), '\0');
        }
    }
}

}  // namespace
}  // namespace wrenlift
