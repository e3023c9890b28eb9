// End-to-end runs of the real package runner (being written).
#include <gtest/gtest.h>
