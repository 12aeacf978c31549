#include "lumo/strips.hpp"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { SUCCEED(); }
