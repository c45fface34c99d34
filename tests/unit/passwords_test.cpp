/*
 * Tests password storage. hash_password returns an argon2id encoded string with a fresh salt, and
 * verify_password reports whether a password matches a stored value and whether that value should
 * be rehashed. A stored value that is not in hash form is compared as legacy plain text and
 * flagged for upgrade when it matches; an empty stored value never matches.
 */
#include <gtest/gtest.h>

#include "auth/passwords.hpp"

namespace {

TEST(Passwords, HashIsSaltedArgon2idThatVerifies) {
    auto first = auth::hash_password("秘密 pass");
    auto second = auth::hash_password("秘密 pass");
    EXPECT_EQ(first.rfind("$argon2id$", 0), 0u) << first;
    EXPECT_NE(first, second);  // fresh salt each time
    // The encoded hash never contains the password text.
    EXPECT_EQ(first.find("秘密"), std::string::npos);

    auto good = auth::verify_password("秘密 pass", first);
    EXPECT_TRUE(good.matches);
    EXPECT_FALSE(good.needs_upgrade);
    EXPECT_FALSE(auth::verify_password("秘密 pas", first).matches);
    EXPECT_FALSE(auth::verify_password("", first).matches);
}

TEST(Passwords, PlainLegacyValueMatchesAndNeedsUpgrade) {
    auto check = auth::verify_password("123456", "123456");
    EXPECT_TRUE(check.matches);
    EXPECT_TRUE(check.needs_upgrade);
    auto wrong = auth::verify_password("1234567", "123456");
    EXPECT_FALSE(wrong.matches);
    // needs_upgrade is set only when the password matches.
    EXPECT_FALSE(wrong.needs_upgrade);
}

TEST(Passwords, EmptyOrBrokenStoredValueMatchesNothing) {
    EXPECT_FALSE(auth::verify_password("", "").matches);
    EXPECT_FALSE(auth::verify_password("x", "").matches);
    // A value in the hash form that is damaged is never compared as plain text.
    EXPECT_FALSE(auth::verify_password("$argon2id$broken", "$argon2id$broken").matches);
}

TEST(Passwords, EmptyPasswordCanBeHashed) {
    auto hash = auth::hash_password("");
    EXPECT_TRUE(auth::verify_password("", hash).matches);
    EXPECT_FALSE(auth::verify_password(" ", hash).matches);
}

}  // namespace
