#include <gtest/gtest.h>
TEST(RingStress, Placeholder) {}
