// The agent's precompiled set plus the test framework, for the test programs.
#include "precompiled.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
