/*
 * Tests the authorization calls: creating an authorization, asking it for the right to bless a
 * privileged helper under different flags, and checking with AuthorizationHoldsRight whether the
 * right stayed. AskBlessRight builds a one-item rights set for that right and passes it to
 * AuthorizationCopyRights. RunAsNobody forks a child that changes to uid and gid 65534 before it
 * runs a check, and reports the check's result through the child's exit status. Two tests need
 * root: one to be granted the right, and one to be able to drop privileges. The cancel test steers
 * the outcome through the ZANDREL_AUTHORIZATION_REFUSE environment variable and clears it at the
 * end.
 */
#include "platform/Security.h"
#include "platform/Security_internal.h"
#include "platform/ServiceManagement.h"
#include "support/RequireRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace Zandrel::Test
{
namespace
{
// Runs the body in a child process that has become the user nobody; its exit status.
template <typename Body>
int RunAsNobody(Body body)
{
    const pid_t pid = fork();
    // The child exits with the body's return value, or with 99 if either id change fails. setgid
    // runs first because once setuid has dropped root the process could no longer change its
    // group.
    if (pid == 0)
        _exit(setgid(65534) == 0 && setuid(65534) == 0 ? body() : 99);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that did not exit normally gives -1, which no exit status in 0 to 255 can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

OSStatus AskBlessRight(AuthorizationRef authorization, AuthorizationFlags flags)
{
    // The item carries no value, so its length is 0 and its pointer null, and the rights set
    // counts exactly this one item.
    AuthorizationItem right{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
    AuthorizationRights rights{1, &right};
    // No environment and no output rights are passed, so the status is the only result. The flags
    // decide whether the user may be asked and whether granted rights are added to the
    // authorization.
    return AuthorizationCopyRights(authorization, &rights, nullptr, flags, nullptr);
}

TEST(AuthorizationTest, GrantsTheBlessRightToAnAdministrator)
{
    ZANDREL_REQUIRE_ROOT("only an administrator is granted the right");
    AuthorizationRef authorization = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization),
              errAuthorizationSuccess);
    // Without interaction allowed the right is refused even to root, and the refused request adds
    // nothing to the authorization.
    EXPECT_EQ(AskBlessRight(authorization, kAuthorizationFlagDefaults), errAuthorizationDenied);
    EXPECT_FALSE(AuthorizationHoldsRight(authorization, kSMRightBlessPrivilegedHelper));

    // With interaction and extending, the right is granted and kept, so the later request with
    // default flags succeeds without asking again.
    EXPECT_EQ(
        AskBlessRight(authorization, kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights),
        errAuthorizationSuccess);
    EXPECT_TRUE(AuthorizationHoldsRight(authorization, kSMRightBlessPrivilegedHelper));
    EXPECT_EQ(AskBlessRight(authorization, kAuthorizationFlagDefaults), errAuthorizationSuccess);
    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
}

TEST(AuthorizationTest, RefusesWhenTheUserCancels)
{
    setenv("ZANDREL_AUTHORIZATION_REFUSE", "1", 1);
    AuthorizationRef authorization = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization),
              errAuthorizationSuccess);
    EXPECT_EQ(
        AskBlessRight(authorization, kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights),
        errAuthorizationCanceled);
    EXPECT_FALSE(AuthorizationHoldsRight(authorization, kSMRightBlessPrivilegedHelper));
    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    unsetenv("ZANDREL_AUTHORIZATION_REFUSE");
}

TEST(AuthorizationTest, NeverGrantsAnOrdinaryUser)
{
    ZANDREL_REQUIRE_ROOT("the test becomes the user nobody");
    // The lambda's return becomes the child's exit status: 1 when creation fails, 0 when every
    // expectation holds and 2 otherwise. Status 0 is therefore the only pass.
    const int status = RunAsNobody(
        []
        {
            AuthorizationRef authorization = nullptr;
            if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != 0)
                return 1;
            const OSStatus interactive = AskBlessRight(authorization, kAuthorizationFlagInteractionAllowed |
                                                                          kAuthorizationFlagExtendRights);
            // Without interaction allowed, an ordinary user gets
            // errAuthorizationInteractionNotAllowed rather than a denial, as the final comparison
            // requires.
            const OSStatus silent = AskBlessRight(authorization, kAuthorizationFlagExtendRights);
            const bool holds = AuthorizationHoldsRight(authorization, kSMRightBlessPrivilegedHelper);
            AuthorizationFree(authorization, kAuthorizationFlagDefaults);
            return interactive == errAuthorizationDenied && silent == errAuthorizationInteractionNotAllowed &&
                           !holds
                       ? 0
                       : 2;
        });
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace Zandrel::Test
