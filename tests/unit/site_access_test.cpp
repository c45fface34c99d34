/*
 * Table test for sites::check_site_access. The function takes the optional logged-in caller and
 * the optional "teacher" value of a request, and either refuses with a status and message or
 * returns the site to act on. Each row lists the expected status (0 for allowed), message and
 * target. For allowed rows the test also checks that root_mode() holds exactly when the target is
 * empty.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sites/access_gate.hpp"

namespace {

using sites::Caller;

TEST(SiteAccessGate, Table) {
    struct Case {
        const char* name;
        std::optional<Caller> caller;
        std::optional<std::string> teacher;  // "teacher" key of the request
        int status;                          // 0: allowed
        const char* message;
        const char* target;
    };
    const Case cases[] = {
        {"nobody", std::nullopt, std::nullopt, 401, "未登录", ""},
        {"nobody names a teacher", std::nullopt, "teach", 401, "未登录", ""},
        {"own site by default", Caller{"teach", false}, std::nullopt, 0, "", "teach"},
        {"own site by name", Caller{"teach", false}, "teach", 0, "", "teach"},
        {"teacher, root", Caller{"teach", false}, "", 403, "无权操作根目录", ""},
        {"teacher, another site", Caller{"teach", false}, "other", 403, "无权操作其他教师目录", ""},
        {"teacher, prefix sibling", Caller{"teach", false}, "teacher", 403, "无权操作其他教师目录", ""},
        {"admin, root", Caller{"admin", true}, "", 0, "", ""},
        {"admin, another site", Caller{"admin", true}, "teach", 0, "", "teach"},
        {"admin, own by default", Caller{"admin", true}, std::nullopt, 0, "", "admin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows cover these rules. No caller gives 401 whatever teacher is named. A non-admin
        // may name only their own exact name: "teacher" is refused for "teach", so there is no
        // prefix match. For a non-admin an empty name means the root and is refused. An admin may
        // name any site or the root. An omitted name falls back to the caller's own site.
        auto result = sites::check_site_access(c.caller, c.teacher);
        if (c.status == 0) {
            ASSERT_TRUE(result);
            EXPECT_EQ(result.access.target_teacher, c.target);
            // The only row with an empty target is an admin passing "", so that is the only
            // allowed case in root mode.
            EXPECT_EQ(result.access.root_mode(), std::string(c.target).empty());
        } else {
            EXPECT_FALSE(result);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.message, c.message);
        }
    }
}

}  // namespace
