/*
 * Checks how errors travel through results: passed on as they are, wrapped in a context, or built
 * from an errno. Small helper functions fail on request, and the tests then look at the outermost
 * message, the joined chain, the root cause and the kind. A table at the end holds three ways of
 * reading an errno to the same kind.
 */
#include <palavo/base/error.h>
#include <palavo/base/os_error.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace palavo;

namespace {

Result<int> parse_positive(int value)
{
    // Zero is refused too, which the context test relies on.
    if (value <= 0)
        return err(ErrorKind::invalid_argument, "value {} is not positive", value);
    return value;
}

Result<int> doubled(int value)
{
    // On an error the macro returns from this function at once, so the doubling sees positive
    // values only.
    auto v = TRY(parse_positive(value));
    return v * 2;
}

Result<int> doubled_with_context(int value)
{
    auto v = TRY_CONTEXT(parse_positive(value), "double {}", value);
    return v * 2;
}

Result<void> nothing(bool fail)
{
    if (fail)
        return err("failed");
    return {};
}

Result<int> uses_void(bool fail)
{
    // A result without a value can be tried as a bare statement; a failure still leaves the
    // function here.
    TRY(nothing(fail));
    return 1;
}

} // namespace

TEST(Error, TryPropagatesAndContextChainsOutermostFirst)
{
    EXPECT_EQ(doubled(4).value(), 8);
    EXPECT_EQ(doubled(-1).error().message(), "value -1 is not positive");
    auto failed = doubled_with_context(0);
    ASSERT_FALSE(failed);
    // The chain reads from the outside in, joined by a colon, while `message` gives just the
    // outermost link and `root_cause` the innermost. The kind set at the root is still found
    // through the added context.
    EXPECT_EQ(failed.error().to_string(), "double 0: value 0 is not positive");
    EXPECT_EQ(failed.error().message(), "double 0");
    EXPECT_EQ(failed.error().root_cause(), "value 0 is not positive");
    EXPECT_TRUE(failed.error().is(ErrorKind::invalid_argument));
    EXPECT_EQ(uses_void(false).value(), 1);
    EXPECT_FALSE(uses_void(true));
}

TEST(Error, FromErrnoNamesTheCallAndKeepsTheKind)
{
    auto error = Error::from_errno("open /x", ENOENT);
    EXPECT_EQ(error.message(), "open /x: No such file or directory");
    EXPECT_TRUE(error.is_not_found());
    EXPECT_EQ(error.os_error(), ENOENT);
    EXPECT_EQ(fmt::format("{}", with_context<int>(std::unexpected(error), "load").error()),
        "load: open /x: No such file or directory");
}

TEST(Error, EveryAreaReadsAnErrnoAsTheSameKind)
{
    struct Case {
        int error_number;
        ErrorKind kind;
    };
    // Several numbers share a kind: a path through something that is no folder (ENOTDIR) counts as
    // not found, like ENOENT.
    for (auto [error_number, kind] : {
             Case { ENOENT, ErrorKind::not_found },
             Case { ENOTDIR, ErrorKind::not_found },
             Case { EEXIST, ErrorKind::already_exists },
             Case { EACCES, ErrorKind::permission_denied },
             Case { EPERM, ErrorKind::permission_denied },
             Case { ELOOP, ErrorKind::permission_denied },
             Case { EFBIG, ErrorKind::too_large },
             Case { ENOSPC, ErrorKind::io },
             Case { EWOULDBLOCK, ErrorKind::unavailable },
             Case { EINVAL, ErrorKind::invalid_argument },
             Case { ETIMEDOUT, ErrorKind::timeout },
             Case { EIO, ErrorKind::io },
         }) {
        EXPECT_EQ(error_kind_for_errno(error_number), kind) << error_number;
        EXPECT_EQ(Error::from_errno("x", error_number).kind(), kind) << error_number;
        // Here the system's text is a link of its own under the context, whereas `from_errno` puts
        // both into one message.
        auto chained = os_error(error_number, "open x");
        EXPECT_EQ(chained.kind(), kind) << error_number;
        EXPECT_EQ(chained.os_error(), error_number);
        EXPECT_EQ(chained.message(), "open x");
        EXPECT_EQ(chained.root_cause(), std::strerror(error_number));
    }
}
