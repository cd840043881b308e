// TIME arithmetic and comparison: the field-wise 32-bit sum and difference,
// the two-step normalisation with its strict bounds, and the sign of the
// wrapped difference. Values at the ends of the 32-bit range (a forced PT or
// NOW can put a TOF's deadline there) wrap like every other 32-bit step.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "iec.h"

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

struct NormalizeCase {
    plc_timespec in;
    plc_timespec out;
};

TEST(TimeArithmetic, NormalisationRunsEachStepOnceWithStrictBounds) {
    const NormalizeCase cases[] = {
        {{1, -1}, {0, 999'999'999}},
        {{-1, 1}, {0, -999'999'999}},
        {{0, -1'000'000'001}, {-1, -1}},
        {{2, 1'500'000'000}, {3, 500'000'000}},
        {{0, 1'000'000'000}, {0, 1'000'000'000}},
        {{0, -1'000'000'000}, {0, -1'000'000'000}},
        {{0, 2'000'000'000}, {1, 1'000'000'000}},
        {{-3, -5}, {-3, -5}},
        // The seconds step wraps at the ends of the range.
        {{kMax, 1'500'000'000}, {kMin, 500'000'000}},
        {{kMin, -1'500'000'000}, {kMax, -500'000'000}},
    };
    for (const NormalizeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "{" << c.in.tv_sec << ", " << c.in.tv_nsec << "}");
        const plc_timespec got = iec::normalize(c.in);
        EXPECT_EQ(got.tv_sec, c.out.tv_sec);
        EXPECT_EQ(got.tv_nsec, c.out.tv_nsec);
    }
}

struct SumCase {
    plc_timespec a;
    plc_timespec b;
    plc_timespec sum;
    plc_timespec difference;
};

TEST(TimeArithmetic, SumAndDifferenceWrapAt32Bits) {
    const SumCase cases[] = {
        {{3, 0}, {1, 0}, {4, 0}, {2, 0}},
        {{1, 500'000'000}, {0, 700'000'000}, {2, 200'000'000}, {0, 800'000'000}},
        {{0, 0}, {1, 0}, {1, 0}, {-1, 0}},
        // A deadline past the largest TIME: the nanoseconds carry into
        // seconds that wrap to the smallest.
        {{kMax, 999'999'999}, {0, 500'000'000}, {kMin, 499'999'999}, {kMax, 499'999'999}},
        {{kMax, 0}, {1, 0}, {kMin, 0}, {kMax - 1, 0}},
        // A difference below the smallest TIME borrows from seconds that wrap
        // to the largest.
        {{kMin, -600'000'000}, {0, 500'000'000}, {kMin, -100'000'000}, {kMax, -100'000'000}},
    };
    for (const SumCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "{" << c.a.tv_sec << ", " << c.a.tv_nsec << "} and {" << c.b.tv_sec
                                        << ", " << c.b.tv_nsec << "}");
        const plc_timespec sum = iec::time_add(c.a, c.b);
        EXPECT_EQ(sum.tv_sec, c.sum.tv_sec);
        EXPECT_EQ(sum.tv_nsec, c.sum.tv_nsec);
        const plc_timespec difference = iec::time_sub(c.a, c.b);
        EXPECT_EQ(difference.tv_sec, c.difference.tv_sec);
        EXPECT_EQ(difference.tv_nsec, c.difference.tv_nsec);
    }
}

TEST(TimeArithmetic, ComparisonUsesTheSignOfTheWrappedDifference) {
    struct Case {
        plc_timespec a;
        plc_timespec b;
        bool le;
    };
    const Case cases[] = {
        {{0, 1'000'000'000}, {1, 0}, true},  // the seconds decide when they differ
        {{1, 0}, {0, 1'000'000'000}, false},
        {{1, 5}, {1, 5}, true},
        {{1, 6}, {1, 5}, false},
        {{kMax, 0}, {kMin, 0}, true},  // one second on, across the wrap
        {{kMin, 0}, {kMax, 0}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "{" << c.a.tv_sec << ", " << c.a.tv_nsec << "} <= {" << c.b.tv_sec << ", "
                                        << c.b.tv_nsec << "}");
        EXPECT_EQ(iec::time_le(c.a, c.b), c.le);
    }
}

}  // namespace
