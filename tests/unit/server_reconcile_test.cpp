// Which of a project's containers and releases the agent keeps after an
// interrupted deployment, whose containers it may touch, and how it reads
// back its own routes and podman's container list.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/container/podman_args.hpp"
#include "server/deploy/container_names.hpp"
#include "server/deploy/reconcile.hpp"
#include "server/proxy/caddyfile.hpp"
#include "server/proxy/site_route.hpp"

namespace wrenlift {
namespace {

// Feeds literal findings, container lists and site texts to the planning, naming and parsing
// functions and compares what comes back. The reconcile cases build their entries with this
// helper, which fixes the project to "app" and gives each container one host port. That port links
// a container to a route, and its name and release link it to the recorded live release. The name
// and list tests spell out their entries instead, because they vary the project and the number of
// ports.
ContainerEntry container(std::string name, std::string release, std::uint16_t port) {
    return ContainerEntry{std::move(name), "app", std::move(release), {port}};
}

TEST(Reconcile, TheRouteDecidesWhichReleaseIsLive) {
    struct Case {
        const char* what;
        ProjectFindings found;
        // Empty when neither the route nor the record leads to a container that is present.
        std::optional<LiveRelease> live;
        std::vector<std::string> removed_containers;
        // Where a release is live, these are the numbers above it: 2 over live 1, 4 over live 3, 6
        // over live 5. With nothing live, a record of release 2 still leaves 1 and 2 out of this
        // list.
        std::vector<unsigned> unserved;
        std::vector<unsigned> pruned;
    };
    // Shared by two cases. In the second the record still says release 1, and the route to port
    // 40002 wins over it.
    const SiteRoute to_2{"app.localhost", 40002};
    const std::vector<Case> cases{
        {"nothing there", {}, std::nullopt, {}, {}, {}},
        {"in agreement",
         {{container("app-2", "2", 40002)}, to_2, LiveRelease{2, "app-2"}, {1, 2}, {1, 2}},
         LiveRelease{2, "app-2"},
         {},
         {},
         {}},
        {"killed while the new container was checked",
         {{container("app-1", "1", 40001), container("app-2", "2", 40002)},
          SiteRoute{"app.localhost", 40001},
          LiveRelease{1, "app-1"},
          {1, 2},
          {1, 2}},
         LiveRelease{1, "app-1"},
         {"app-2"},
         {2},
         {}},
        {"killed after the switch, before the record",
         {{container("app-1", "1", 40001), container("app-2", "2", 40002)},
          to_2,
          LiveRelease{1, "app-1"},
          {1, 2},
          {1, 2}},
         LiveRelease{2, "app-2"},
         {"app-1"},
         {},
         {}},
        {"no route: the record, while its container exists",
         {{container("web-3", "3", 40003), container("web-4", "4", 40004)},
          std::nullopt,
          LiveRelease{3, "web-3"},
          {1, 2, 3, 4},
          {2, 3, 4}},
         LiveRelease{3, "web-3"},
         {"web-4"},
         {4},
         {}},
        {"killed building the first release",
         {{}, std::nullopt, std::nullopt, {1}, {}},
         std::nullopt,
         {},
         {1},
         {}},
        {"the recorded container is gone",
         {{}, std::nullopt, LiveRelease{2, "app-2"}, {1, 2}, {2}},
         std::nullopt,
         {},
         {},
         {}},
        {"a route to a port no container of the project publishes",
         {{container("app-2", "2", 40002)},
          SiteRoute{"app.localhost", 49999},
          LiveRelease{2, "app-2"},
          {2},
          {2}},
         LiveRelease{2, "app-2"},
         {},
         {},
         {}},
        {"more than are kept, newest first, the live one always",
         {{container("app-5", "5", 40005)},
          SiteRoute{"app.localhost", 40005},
          std::nullopt,
          {1, 2, 3, 4, 5, 6},
          {1, 2, 3, 4, 5, 6}},
         LiveRelease{5, "app-5"},
         {},
         {6},
         {1, 2}},
    };
    for (const Case& c : cases) {
        // With 3 to keep, the last case has live release 5. Release 6 is reported as unserved and
        // is not pruned, 5, 4 and 3 stay, and 1 and 2 are pruned.
        ReconcilePlan plan = plan_reconcile(c.found, 3);
        EXPECT_EQ(plan.live, c.live) << c.what;
        EXPECT_EQ(plan.containers_to_remove, c.removed_containers) << c.what;
        EXPECT_EQ(plan.unserved_releases, c.unserved) << c.what;
        EXPECT_EQ(plan.pruned_releases, c.pruned) << c.what;
    }
}

TEST(ContainerNames, OnlyThisProjectsOwnContainersMayHoldItsNames) {
    EXPECT_TRUE(is_release_container_name("web-12", "web"));
    EXPECT_TRUE(is_release_container_name("web", "web"));
    // A matching name is the base alone, or the base, a hyphen and digits to the end. So
    // "web-prod-1" is not a name of "web", although it starts with "web-".
    for (const char* other : {"web-", "web-1a", "webx-1", "we-1", "web-prod-1", "web1"})
        EXPECT_FALSE(is_release_container_name(other, "web")) << other;

    const std::vector<ContainerEntry> containers{
        {"web-1", "shop", "1", {40001}},
        {"db", "", "", {}},
        {"api-2", "blog", "2", {40002}},
    };
    // api-2 already belongs to blog, so it does not stand in blog's own way.
    EXPECT_TRUE(check_container_base_free(containers, "api", "blog"));
    EXPECT_TRUE(check_container_base_free(containers, "web-prod", "blog"));
    auto taken = check_container_base_free(containers, "web", "blog");
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().text().find("web-1 belongs to the project shop"), std::string::npos)
        << taken.error().text();
    // db carries no project label, so the refusal has other words than the one that names an
    // owning project.
    auto owners = check_container_base_free(containers, "db", "blog");
    ASSERT_FALSE(owners);
    EXPECT_NE(owners.error().text().find("db is not one of wrenlift's deployments"), std::string::npos)
        << owners.error().text();
}

TEST(ContainerNames, PodmansListIsReadWithLabelsAndHostPorts) {
    const std::string listed =
        "web-1\tshop\t1\t127.0.0.1:40001->8080/tcp\n"
        "db\t\t\t\n"
        "multi-3\tblog\t3\t127.0.0.1:40003->3000/tcp, 127.0.0.1:40004->9000/tcp\n"
        "old\t<no value>\t<no value>\t\n";
    const std::vector<ContainerEntry> expected{
        {"web-1", "shop", "1", {40001}},
        {"db", "", "", {}},
        {"multi-3", "blog", "3", {40003, 40004}},
        {"old", "", "", {}},
    };
    EXPECT_EQ(parse_container_list(listed), expected);
}

TEST(SiteRoute, ReadsBackTheSitesTheAgentWrites) {
    // The scheme that site_block puts before a .localhost domain is dropped again on reading. The
    // parentheses around the expected value keep the comma in its braces from splitting the
    // macro's arguments.
    EXPECT_EQ(parse_site_route(site_block("app.localhost", 41234)), (SiteRoute{"app.localhost", 41234}));
    EXPECT_EQ(parse_site_route(site_block("example.com", 80)), (SiteRoute{"example.com", 80}));
    EXPECT_EQ(parse_site_route("# comment\n\nhttps://a.test {\n  reverse_proxy   127.0.0.1:9\n}\n"),
              (SiteRoute{"a.test", 9}));
    // A site that proxies nowhere still gives a route, with the domain and no port. Text without a
    // site gives no route at all.
    EXPECT_EQ(parse_site_route("a.test {\n\trespond 404\n}\n"), (SiteRoute{"a.test", std::nullopt}));
    EXPECT_FALSE(parse_site_route(""));
    EXPECT_FALSE(parse_site_route("# only a comment\n"));
}

}  // namespace
}  // namespace wrenlift
