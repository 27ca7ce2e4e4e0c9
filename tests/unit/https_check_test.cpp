// What a push says about HTTPS for a public domain, and how it asks.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_addresses.hpp"
#include "server/deploy/https_check.hpp"

namespace wrenlift {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(HttpsCheck, OnlyPublicDomainsAreServedOverHttps) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"app.example.com", true}, {"shop.co.uk", true},   {"app.localhost", false}, {"app.test", false},
        {"db.internal", false},    {"app.example", false}, {"10.0.0.7", false},      {"intranet", false},
    };
    for (const auto& [domain, https] : cases) EXPECT_EQ(is_served_over_https(domain), https) << domain;
}

TEST(HttpsCheck, ProbeGoesToThisServerOnTheGivenPortOnly) {
    const auto args = https_probe_args("app.example.com", 8443, std::chrono::seconds(5));
    EXPECT_EQ(args.front(), "--disable");  // curl reads it only as the first argument
    EXPECT_EQ(args.back(), "https://app.example.com:8443/");
    auto resolve = std::find(args.begin(), args.end(), "--resolve");
    ASSERT_NE(resolve, args.end());
    EXPECT_EQ(*(resolve + 1), "app.example.com:8443:127.0.0.1");
    auto noproxy = std::find(args.begin(), args.end(), "--noproxy");
    ASSERT_NE(noproxy, args.end());
    EXPECT_EQ(*(noproxy + 1), "*");
    EXPECT_EQ(https_probe_args("app.example.com", 443, std::chrono::seconds(5)).back(),
              "https://app.example.com/");
}

TEST(HttpsCheck, WarningExplainsFromTheDomainsDns) {
    struct Case {
        std::vector<std::string> resolved;
        std::vector<std::string> server;
        std::vector<std::string> said;
        std::vector<std::string> not_said;
    };
    const std::vector<Case> cases{
        // Pointing elsewhere: both sides named, the server by its public address.
        {{"192.0.2.10"},
         {"127.0.0.1", "198.51.100.4", "::1"},
         {"app.example.com resolves to 192.0.2.10, this server is 198.51.100.4"},
         {"127.0.0.1", "ports 80 and 443"}},
        {{"192.0.2.10", "2001:db8::1"},
         {"127.0.0.1"},
         {"resolves to 192.0.2.10, 2001:db8::1, this server is 127.0.0.1"},
         {}},
        // No record at all.
        {{}, {"198.51.100.4"}, {"app.example.com has no A or AAAA record"}, {"resolves to"}},
        // Pointing here: then the ports are what may keep the authority out.
        {{"198.51.100.4"},
         {"127.0.0.1", "198.51.100.4"},
         {"resolves to this server (198.51.100.4)", "ports 80 and 443"},
         {"this server is"}},
    };
    for (const Case& c : cases) {
        const std::string text =
            https_not_ready_warning(HttpsFacts{"app.example.com", std::chrono::seconds(60),
                                               "curl: (35) handshake failure", c.resolved, c.server});
        EXPECT_TRUE(text.starts_with("Warning: ")) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        for (const std::string& part :
             {std::string("https://app.example.com/"), std::string("60 s"),
              std::string("(35) handshake failure"), std::string("keeps trying"), std::string("is live")})
            EXPECT_TRUE(contains(text, part)) << part << " in " << text;
        for (const std::string& part : c.said) EXPECT_TRUE(contains(text, part)) << part << " in " << text;
        for (const std::string& part : c.not_said)
            EXPECT_FALSE(contains(text, part)) << part << " in " << text;
    }
}

TEST(HostAddresses, NumericNamesAndLoopbackNeedNoResolver) {
    EXPECT_EQ(platform::resolved_addresses("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(platform::resolved_addresses("::1"), std::vector<std::string>{"::1"});
    const auto own = platform::interface_addresses();
    EXPECT_NE(std::find(own.begin(), own.end(), "127.0.0.1"), own.end());
}

}  // namespace
}  // namespace wrenlift
