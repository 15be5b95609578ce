#include <gtest/gtest.h>
#include "velunith/Base.hpp"
TEST(Placeholder, Builds) { SUCCEED(); }
