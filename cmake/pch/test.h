// The product's heavy headers and the test framework, compiled once for every test binary.
#pragma once

#include "product.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
