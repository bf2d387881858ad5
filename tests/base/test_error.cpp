#include <gtest/gtest.h>

#include "base/error.h"

namespace ovr {
namespace {

TEST(Trace, NamesTheStepsTheThrowSiteAndTheMessage) {
    std::exception_ptr caught;
    try {
        with_context("set-up: load the cloud", [] {
            with_context("reading cloud.ply",
                         [] { throw Error("cloud.ply: byte 12: bad header"); });
        });
    } catch (...) {
        caught = std::current_exception();
    }
    const std::string trace = format_trace(caught);
    EXPECT_NE(
        trace.find(
            "in set-up: load the cloud\n  in reading cloud.ply\n  at tests/base/test_error.cpp:"),
        std::string::npos)
        << trace;
    EXPECT_NE(trace.find("\novr::Error: cloud.ply: byte 12: bad header"), std::string::npos)
        << trace;
    EXPECT_EQ(error_message(caught), "cloud.ply: byte 12: bad header");

    try {
        throw std::out_of_range("plain");
    } catch (...) {
        EXPECT_NE(format_trace(std::current_exception()).find("std::out_of_range: plain"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace ovr
