// The descriptor owner: each descriptor is closed exactly once, by its last
// owner.
#ifndef _WIN32

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/posix/unique_fd.h"

namespace wendaro::platform::posix {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A fresh descriptor of the null device.
int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWhateverHappensToIt) {
    {
        UniqueFd empty;
        EXPECT_FALSE(empty);
        EXPECT_EQ(empty.get(), -1);
    }
    int a = openNull(), b = openNull();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        UniqueFd first(a);
        EXPECT_TRUE(first);
        UniqueFd moved(std::move(first));
        EXPECT_FALSE(first);  // a moved-from owner is empty
        EXPECT_EQ(moved.get(), a);
        UniqueFd other(b);
        other = std::move(moved);  // b is closed, a changes owner
        EXPECT_FALSE(isOpen(b));
        EXPECT_TRUE(isOpen(a));
        EXPECT_EQ(other.get(), a);
    }
    EXPECT_FALSE(isOpen(a));

    int c = openNull(), d = openNull();
    UniqueFd owner(c);
    owner.reset(d);
    EXPECT_FALSE(isOpen(c));
    EXPECT_TRUE(isOpen(d));
    owner.reset();
    EXPECT_FALSE(isOpen(d));
    EXPECT_FALSE(owner);
}

}  // namespace
}  // namespace wendaro::platform::posix

#endif  // _WIN32
