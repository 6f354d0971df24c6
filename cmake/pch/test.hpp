// The library headers of cmake/pch/lib.hpp and GoogleTest, precompiled once
// for the test programs.
#pragma once

#include "lib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
